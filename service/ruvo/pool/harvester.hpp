#pragma once
// Harvester: the long-lived node of the service in harvester mode. It owns
// the plot manager (the plot table and its refresh thread), the lookup pool
// (the worker threads on which quality and proof lookups run) and the
// plot-list sender, keeps the network constants and links to the pool client.
// The harvester API (harvester_api.hpp) reaches all of these through it.
//
// The node starts nothing by itself: the pool's harvester handshake starts
// the plot refresh and the sender; each closed pool connection
// (on_disconnect) and the end of the lifetime scope stop them again.
//
// Use by the service object:
//   Harvester harvester(root_path, config, constants);      // settings read once, here
//   harvester.set_server(pool_client);                      // right after the pool client is made
//   pool client's OnDisconnect -> harvester.on_disconnect(connection)
//   const std::function<awaitable<void>()> body = [&]() -> awaitable<void> {
//     harvester.set_shut_down(false);
//     ... start the pool client, connect, run until told to stop, close_all, await_closed ...
//   };
//   co_await harvester.manage(body);                         // the whole service runs inside
// (manage_enter / manage_exit are the same scope in two halves.) The body is
// a named variable on purpose: g++ 12 destroys a lambda or aggregate
// temporary made inside a co_await expression twice.
//
// Threads: construction, manage, on_connect, on_disconnect, the plot-folder
// and settings operations and get_plots run on the event loop thread.
// _plot_refresh_callback runs on the plot manager's refresh thread.
// shut_down() and the lookup pool may be used from any thread. The node has
// no lock of its own; the plot table is guarded by the plot manager's lock.
//
// Blocking: on_disconnect waits for the refresh thread to end, on a lookup
// thread, without holding up the event loop. manage_exit (at shutdown) waits
// for every lookup already handed to the pool and for the refresh thread on
// the event loop thread, as the refresh thread and the lookups never wait
// for the loop.
//
// Nothing here logs a secret: plot memos (which hold a plot's master secret
// key) and derived secret keys never reach a log line.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "base/logger.hpp"
#include "qvrx_rs/sized_ints.hpp"
#include "ruvo/plotting/plot_records.hpp"
#include "ruvo/pool/harvester_protocol.hpp"
#include "ruvo/protocols/node_type.hpp"
#include "ruvo/types/consensus_constants.hpp"

namespace boost::asio {
class thread_pool;
}

namespace ruvo::plotting {
class PlotManager;
}

namespace ruvo::plot_sync {
class Sender;
}

namespace ruvo::server {
class HarvesterServer;
class WSRuvoConnection2;
}  // namespace ruvo::server

namespace ruvo::pool {

// The settings the node reads from its settings map, with their defaults.
struct HarvesterSettings {
  plotting::PlotsRefreshParameter plots_refresh_parameter{};
  std::size_t num_threads = 0;  // lookup threads, at least 1
  bool parallel_read = true;
  int parallel_decompressor_count = plotting::DEFAULT_PARALLEL_DECOMPRESSOR_COUNT;
  int decompressor_thread_count = plotting::DEFAULT_DECOMPRESSOR_THREAD_COUNT;  // 0: half the logical CPUs
  bool disable_cpu_affinity = plotting::DEFAULT_DISABLE_CPU_AFFINITY;
  int max_compression_level_allowed = plotting::DEFAULT_MAX_COMPRESSION_LEVEL_ALLOWED;
  bool use_gpu_harvesting = plotting::DEFAULT_USE_GPU_HARVESTING;
  int gpu_index = plotting::DEFAULT_GPU_INDEX;
  bool enforce_gpu_index = plotting::DEFAULT_ENFORCE_GPU_INDEX;
  int decompressor_timeout = plotting::DEFAULT_DECOMPRESSOR_TIMEOUT;

  // Reads a settings map such as {"plots_refresh_parameter": {...},
  // "num_threads": 30, "parallel_read": true}. "num_threads" is required
  // (ruvo::KeyError "num_threads"); a count below 1 or a value of the wrong
  // kind: ruvo::ValueError; a bad "plots_refresh_parameter": the record's
  // error. A decompressor thread count of 0 is kept here (the node replaces
  // it).
  static HarvesterSettings from_config(const nlohmann::json& config);
};

// What the pool's plot-list request is answered from (see get_plots).
struct PlotListing {
  std::vector<Plot> plots;
  std::vector<std::string> failed_to_open_filenames;
  std::vector<std::string> no_key_filenames;
};

// The harvester-section settings that update_harvester_config writes; absent
// ones are left alone.
struct HarvesterConfigOptions {
  std::optional<bool> use_gpu_harvesting;
  std::optional<int> gpu_index;
  std::optional<bool> enforce_gpu_index;
  std::optional<bool> disable_cpu_affinity;
  std::optional<int> parallel_decompressor_count;
  std::optional<int> decompressor_thread_count;
  std::optional<bool> recursive_plot_scan;
  std::optional<qvrx_rs::uint32> refresh_parameter_interval_seconds;
};

class Harvester {
 public:
  // A state-change event: its name and optional data.
  using StateChangedCallback =
      std::function<void(const std::string& change, const std::optional<nlohmann::ordered_json>& change_data)>;

  // Builds the plot manager (nothing scanned, no thread started), the lookup
  // pool of `num_threads` threads named "harvester-<n>", sets up the
  // decompressor and builds the plot-list sender. The calling thread, the
  // event loop's, is made quick to get a processor when it wakes, and the
  // lookup threads give way to it (util::make_current_thread_responsive,
  // make_current_thread_worker): thirty lookups busy on fewer cores must not
  // keep the loop waiting for one. Fails with the errors of
  // HarvesterSettings::from_config, and with the decompressor set-up's error
  // (logged "<type> <text> while configuring decompressor." first).
  Harvester(std::filesystem::path root_path, const nlohmann::json& config, types::ConsensusConstants constants);
  // Stops the lookup pool (lookups in progress end, queued ones are dropped)
  // and the refresh thread if manage_exit did not. Never waits for the event
  // loop; destroy the node before its event loop, since a lookup in progress
  // hands its result to the loop.
  ~Harvester();
  Harvester(const Harvester&) = delete;
  Harvester& operator=(const Harvester&) = delete;

  // ---- Lifetime scope -----------------------------------------------------

  // Runs `body` inside the node's lifetime scope: manage_enter, body, then
  // manage_exit whether the body ended normally or by an error; the body's
  // error is thrown again afterwards.
  boost::asio::awaitable<void> manage(std::function<boost::asio::awaitable<void>()> body);
  // Records the running event loop. Nothing else starts.
  boost::asio::awaitable<void> manage_enter();
  // In order: marks the node shut down, lets the lookup pool finish what was
  // handed to it and stops it (blocking), stops the plot manager's refreshing
  // (blocking), empties the plot table, stops the sender and awaits its end.
  // An error of a step ends the exit there and propagates. Once only; a
  // second call does nothing.
  boost::asio::awaitable<void> manage_exit();

  // True from the first step of manage_exit on. Lookups that start after it
  // return no proofs. Any thread.
  bool shut_down() const noexcept { return shut_down_.load(); }
  void set_shut_down(bool value) noexcept { shut_down_.store(value); }

  // ---- Pool client --------------------------------------------------------

  // The linked pool client; ruvo::RuntimeError "server not assigned" before
  // set_server.
  server::HarvesterServer& server() const;
  void set_server(std::shared_ptr<server::HarvesterServer> server);

  // "add_connection" state change; the connection is not used.
  boost::asio::awaitable<void> on_connect(std::shared_ptr<server::WSRuvoConnection2> connection);
  // A pool connection has closed: logs "peer disconnected <peer>", reports
  // "close_connection", stops the sender (its closing runs later as a task of
  // its own) and stops the plot refresh; completes once the refresh thread
  // has ended (waited for on a lookup thread).
  boost::asio::awaitable<void> on_disconnect(std::shared_ptr<server::WSRuvoConnection2> connection);

  // The connection entries of the pool client's connections (of
  // `request_node_type` only, when given); ruvo::RuntimeError "server not
  // assigned" before set_server. Defined in harvester_rpc.cpp.
  nlohmann::ordered_json get_connections(std::optional<protocols::NodeType> request_node_type = std::nullopt) const;

  // ---- State changes ------------------------------------------------------
  void _set_state_changed_callback(StateChangedCallback callback);
  // Calls the callback when one is set; nothing otherwise.
  void state_changed(const std::string& change, const std::optional<nlohmann::ordered_json>& change_data = {});

  // ---- Plot folders and settings in config.yaml -----------------------------
  // Thin passes to the plot-folder functions of the plotting package with the
  // node's root folder; their errors propagate (and no refresh is triggered).
  // They change config.yaml only, never the running node's settings.
  bool add_plot_directory(const std::string& str_path);  // then trigger_refresh
  std::vector<std::string> get_plot_directories() const;
  bool remove_plot_directory(const std::string& str_path);  // then trigger_refresh
  YAML::Node get_harvester_config() const;
  // A given refresh interval is written with the running plot manager's
  // other three refresh values.
  bool update_harvester_config(const HarvesterConfigOptions& options);

  // ---- Plots ----------------------------------------------------------------
  // Under the plot lock: one Plot per loaded plot in table order (plots of
  // the contract form, which have no pool public key, are left out), and the
  // texts of the failed and key-less plot files as they stand. Reads no file.
  PlotListing get_plots() const;
  // Deletes the plot file (a missing file is no failure), triggers a refresh
  // (which drops it from the table) and reports "plots". Errors of the
  // deletion propagate before the rest.
  bool delete_plot(const std::string& str_path);

  // The plot manager's refresh callback (refresh thread): logs the event and
  // hands it to the sender (sync_start, process_batch or sync_done).
  void _plot_refresh_callback(plotting::PlotRefreshEvents event, const plotting::PlotRefreshResult& update_result);

  // ---- For the API ----------------------------------------------------------
  const Logger& log() const noexcept { return log_; }
  const std::filesystem::path& root_path() const noexcept { return root_path_; }
  plotting::PlotManager& plot_manager() noexcept { return *plot_manager_; }
  const plotting::PlotManager& plot_manager() const noexcept { return *plot_manager_; }
  plot_sync::Sender& plot_sync_sender() noexcept { return *plot_sync_sender_; }
  const types::ConsensusConstants& constants() const noexcept { return constants_; }
  const HarvesterSettings& settings() const noexcept { return settings_; }
  bool parallel_read() const noexcept { return settings_.parallel_read; }
  plotting::HarvestingMode mode() const noexcept { return mode_; }
  // The event loop recorded by manage_enter, if entered.
  const std::optional<boost::asio::any_io_executor>& event_loop() const noexcept { return event_loop_; }

  // Hands `job` to the lookup pool; it runs on one of the "harvester-"
  // threads. False (the job is dropped unrun) once the pool has stopped
  // taking work. A job must never wait for the event loop; what it throws is
  // logged and goes no further.
  bool post_lookup(std::function<void()> job);
  // Runs `work` on one of the "harvester-" threads and resumes the caller on
  // its own executor when it is done; an error of `work` is thrown here.
  // The way for the handlers to do what grows with the plot count (the plot
  // lock included) without holding up the event loop. Once the pool has
  // stopped taking work, `work` runs on the caller's thread.
  // A cancellation of the caller does not end the wait: `work` may use the
  // caller's frame, so the caller resumes once `work` is done and sees the
  // cancellation at its next wait.
  boost::asio::awaitable<void> run_on_lookup_pool(std::function<void()> work);
  std::size_t lookup_thread_count() const noexcept { return lookup_threads_.size(); }

  // For tests: called on the lookup thread before each `work` of
  // run_on_lookup_pool, so that a test can hold a handler there. Set it
  // before any lookup; it must not throw.
  void set_lookup_work_hook(std::function<void()> hook) { lookup_work_hook_ = std::move(hook); }

 private:
  class PlotSourceAdapter;

  void stop_lookup_pool(bool finish_queued = true) noexcept;
  // Runs one job of the lookup pool; whatever it throws is logged there.
  void run_job(const std::function<void()>& job) const noexcept;

  Logger log_;
  std::filesystem::path root_path_;
  HarvesterSettings settings_;
  std::unique_ptr<plotting::PlotManager> plot_manager_;
  std::atomic<bool> shut_down_{false};
  std::unique_ptr<boost::asio::thread_pool> executor_;
  std::vector<std::thread> lookup_threads_;
  std::atomic<bool> executor_stopped_{false};
  std::shared_ptr<server::HarvesterServer> server_;
  types::ConsensusConstants constants_;
  StateChangedCallback state_changed_callback_;
  plotting::HarvestingMode mode_ = plotting::HarvestingMode::CPU;
  std::unique_ptr<PlotSourceAdapter> plot_source_;
  std::unique_ptr<plot_sync::Sender> plot_sync_sender_;
  std::optional<boost::asio::any_io_executor> event_loop_;
  bool exited_ = false;
  std::function<void()> lookup_work_hook_;
};

}  // namespace ruvo::pool
