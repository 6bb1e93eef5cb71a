/*
 * Joins a plot manager, a plot-list sender and a pool of lookup threads into one harvester and
 * governs the order in which they start and end. Refresh events pass from the manager's thread
 * through _plot_refresh_callback into the sender, which reads plots back through an adapter.
 * Lookups and slow waits run on the pool, and a waiting coroutine resumes on its own executor.
 * Since the refresh thread calls the sender, that thread must have ended before the sender's
 * closing is awaited or the sender is destroyed. Folder and plot changes are made first and
 * followed by a refresh request.
 */
#include "ruvo/pool/harvester.hpp"

#include <cstdio>
#include <exception>
#include <string>
#include <typeinfo>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/core/demangle.hpp>

#include "base/error_kinds.hpp"
#include "ruvo/plot_sync/plot_source.hpp"
#include "ruvo/plot_sync/pool_sync_connection.hpp"
#include "ruvo/plot_sync/sender.hpp"
#include "ruvo/plotting/manager.hpp"
#include "ruvo/plotting/plot_directories.hpp"
#include "ruvo/plotting/thread_name.hpp"
#include "ruvo/server/harvester_server.hpp"
#include "ruvo/server/pool_ws_connection.hpp"
#include "ruvo/util/cpu.hpp"
#include "ruvo/util/streamable.hpp"
#include "ruvo/util/task_referencer.hpp"
#include "ruvo/util/thread_priority.hpp"

namespace ruvo::pool {

namespace fs = std::filesystem;

// ---- Settings -----------------------------------------------------------------

namespace {

// Reads one optional setting; a missing or null value gives the fallback. T is usually deduced
// from the fallback, so the type of the default decides whether a boolean or a whole number is
// demanded. There is no conversion between them: 1 is refused for a boolean, and true or 2.0 for a
// number.
template <class T>
T setting(const nlohmann::json& config, const char* key, T fallback) {
  const auto it = config.find(key);
  if (it == config.end() || it->is_null()) return fallback;
  try {
    if constexpr (std::is_same_v<T, bool>) {
      // The empty message goes no further than the handler below, which replaces it with one
      // naming the key and the value.
      if (!it->is_boolean()) throw ruvo::ValueError("");
      return it->template get<bool>();
    } else {
      if (!it->is_number_integer()) throw ruvo::ValueError("");
      return it->template get<T>();
    }
  } catch (const std::exception&) {
    throw ruvo::ValueError(std::string("harvester setting ") + key + " has an unusable value: " + it->dump());
  }
}

}  // namespace

HarvesterSettings HarvesterSettings::from_config(const nlohmann::json& config) {
  // find() on a JSON value that is not an object reports nothing found, so without this check a
  // list would be blamed for a missing num_threads.
  if (!config.is_object()) throw ruvo::ValueError("harvester settings must be a map");
  HarvesterSettings settings;
  if (const auto it = config.find("plots_refresh_parameter"); it != config.end())
    settings.plots_refresh_parameter = util::from_json_dict<plotting::PlotsRefreshParameter>(*it);
  const auto threads = config.find("num_threads");
  // The one setting without a default. A null value passes this test, becomes 0 through setting()
  // and fails the range check below.
  if (threads == config.end()) throw ruvo::KeyError("num_threads");
  const auto num_threads = setting<std::int64_t>(config, "num_threads", 0);
  // Checked while still signed: a negative count cast to size_t would become a huge number of
  // threads.
  if (num_threads < 1 || num_threads > 1024)
    throw ruvo::ValueError("harvester setting num_threads must be between 1 and 1024, not " +
                           std::to_string(num_threads));
  settings.num_threads = static_cast<std::size_t>(num_threads);
  settings.parallel_read = setting(config, "parallel_read", true);
  settings.parallel_decompressor_count =
      setting(config, "parallel_decompressor_count", plotting::DEFAULT_PARALLEL_DECOMPRESSOR_COUNT);
  settings.decompressor_thread_count =
      setting(config, "decompressor_thread_count", plotting::DEFAULT_DECOMPRESSOR_THREAD_COUNT);
  settings.disable_cpu_affinity = setting(config, "disable_cpu_affinity", plotting::DEFAULT_DISABLE_CPU_AFFINITY);
  settings.max_compression_level_allowed =
      setting(config, "max_compression_level_allowed", plotting::DEFAULT_MAX_COMPRESSION_LEVEL_ALLOWED);
  settings.use_gpu_harvesting = setting(config, "use_gpu_harvesting", plotting::DEFAULT_USE_GPU_HARVESTING);
  settings.gpu_index = setting(config, "gpu_index", plotting::DEFAULT_GPU_INDEX);
  settings.enforce_gpu_index = setting(config, "enforce_gpu_index", plotting::DEFAULT_ENFORCE_GPU_INDEX);
  settings.decompressor_timeout = setting(config, "decompressor_timeout", plotting::DEFAULT_DECOMPRESSOR_TIMEOUT);
  return settings;
}

// ---- The plot manager as the sender's plot source -------------------------------

class Harvester::PlotSourceAdapter final : public plot_sync::PlotSource {
 public:
  // Keeps a reference, so the manager must outlive the adapter, and the adapter in turn the sender
  // built on it.
  explicit PlotSourceAdapter(plotting::PlotManager& manager) : manager_(manager) {}

  std::vector<plotting::PlotInfo> plots() const override { return manager_.plot_infos(); }
  // At least 1 whatever is configured: 300 stays 300, and 0 becomes 1.
  std::int64_t refresh_batch_size() const override {
    const auto size = static_cast<std::int64_t>(manager_.refresh_parameter().batch_size.value());
    return size < 1 ? 1 : size;
  }
  bool initial_refresh() const override { return manager_.initial_refresh(); }
  // Passes on the paths alone; the value the manager stores beside each path is dropped.
  std::vector<fs::path> failed_to_open_filenames() const override {
    std::vector<fs::path> paths;
    for (const auto& [path, when] : manager_.failed_to_open_filenames()) paths.push_back(path);
    return paths;
  }
  std::vector<fs::path> no_key_filenames() const override { return manager_.no_key_filenames(); }
  std::vector<fs::path> get_duplicates() const override { return manager_.get_duplicates(); }

 private:
  plotting::PlotManager& manager_;
};

// ---- Construction -----------------------------------------------------------------

Harvester::Harvester(fs::path root_path, const nlohmann::json& config, types::ConsensusConstants constants)
    : log_(ruvo::get_logger("ruvo.pool.harvester")),
      root_path_(std::move(root_path)),
      settings_(HarvesterSettings::from_config(config)),
      constants_(std::move(constants)) {
  log_->info("Using plots_refresh_parameter: {}", util::to_text(settings_.plots_refresh_parameter));
  if (!util::make_current_thread_responsive())
    log_->debug("The event loop thread keeps its scheduling: the platform refused a shorter time slice");
  // The callback captures `this` and uses plot_sync_sender_, which is still null at this point, so
  // no refresh event may arrive before the constructor has made the sender.
  plot_manager_ = std::make_unique<plotting::PlotManager>(
      root_path_,
      [this](plotting::PlotRefreshEvents event, const plotting::PlotRefreshResult& result) {
        _plot_refresh_callback(event, result);
      },
      std::nullopt, false, settings_.plots_refresh_parameter);

  // Half the logical CPUs when no decompressor thread count is set.
  const int cpu_count = util::available_logical_cores();
  int thread_count = settings_.decompressor_thread_count;
  // Integer division: 16 logical cores give 8 threads, 7 give 3.
  if (thread_count == 0) thread_count = cpu_count / 2;
  try {
    mode_ = plot_manager_->configure_decompressor(
        settings_.parallel_decompressor_count, thread_count, settings_.disable_cpu_affinity,
        settings_.max_compression_level_allowed, settings_.use_gpu_harvesting, settings_.gpu_index,
        settings_.enforce_gpu_index, settings_.decompressor_timeout);
  } catch (const std::exception& error) {
    // Logged for the context and then rethrown: a harvester whose decompressor cannot be
    // configured is not constructed.
    log_->error("{} {} while configuring decompressor.", boost::core::demangle(typeid(error).name()), error.what());
    throw;
  }
  plot_source_ = std::make_unique<PlotSourceAdapter>(*plot_manager_);
  // Needs mode_, which configure_decompressor has just returned, and the adapter made above.
  plot_sync_sender_ = std::make_unique<plot_sync::Sender>(*plot_source_, mode_);

  // The lookup pool comes last, so that no failure above leaves its threads
  // running. Threads of our own are attached to the pool, so each can carry
  // its name.
  executor_ = std::make_unique<boost::asio::thread_pool>(0);
  lookup_threads_.reserve(settings_.num_threads);
  for (std::size_t i = 0; i < settings_.num_threads; ++i) {
    // attach() keeps the thread running pool jobs until the pool is stopped or waited for, so the
    // name and priority set before it hold for every job.
    lookup_threads_.emplace_back([this, i] {
      plotting::set_current_thread_name("harvester-" + std::to_string(i));
      (void)util::make_current_thread_worker();
      executor_->attach();
    });
  }
}

// After manage_exit the pool is already stopped and the first call returns at once; this covers a
// harvester destroyed without it.
Harvester::~Harvester() {
  stop_lookup_pool(/*finish_queued=*/false);
  // The refresh thread calls into the sender: end it before the sender goes.
  if (plot_manager_) plot_manager_->stop_refreshing();
}

// The exchange lets one caller through; later calls return immediately. The flag is set before the
// pool winds down, so post_lookup and run_on_lookup_pool stop queueing from then on. Must not be
// called from a lookup thread, which would try to join itself.
void Harvester::stop_lookup_pool(bool finish_queued) noexcept {
  if (!executor_ || executor_stopped_.exchange(true)) return;
  if (finish_queued) {
    // The attached threads run out the work they were given, then return.
    executor_->wait();
  } else {
    // Lookups in progress end; queued ones are dropped unrun.
    executor_->stop();
  }
  for (auto& thread : lookup_threads_)
    if (thread.joinable()) thread.join();
}

void Harvester::run_job(const std::function<void()>& job) const noexcept {
  // An exception that left a job would end the process: the pool's threads
  // end it on any exception of a job.
  try {
    job();
  } catch (const std::exception& error) {
    // Logging can throw as well, and an exception leaving this noexcept function would end the
    // process.
    try {
      log_->error("A lookup job failed: {} {}", boost::core::demangle(typeid(error).name()), error.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      log_->error("A lookup job failed with an error of an unknown kind");
    } catch (...) {
    }
  }
}

// False means the pool has stopped and the job will not run. True means it was queued, though a
// stop that drops queued work may still discard it. An exception from the job is logged by run_job
// and does not reach the caller.
bool Harvester::post_lookup(std::function<void()> job) {
  if (executor_stopped_.load()) return false;
  boost::asio::post(*executor_, [this, job = std::move(job)] { run_job(job); });
  return true;
}

// Runs `work` on a lookup thread while the calling coroutine is suspended, then resumes it on its
// own executor and rethrows what `work` threw. The caller's event loop stays free in the meantime.
boost::asio::awaitable<void> Harvester::run_on_lookup_pool(std::function<void()> work) {
  // With the pool gone the work still has to happen, so it runs right here and blocks the caller's
  // thread.
  if (executor_stopped_.load()) {
    work();
    co_return;
  }
  // A plain completion, not a coroutine spawned on the pool: the caller's
  // cancellation (its connection closing) must not reach the pool, where it
  // would fail the spawned coroutine's last step outside its own error
  // handling. No cancellation handler is installed, so a cancelled caller
  // still waits for `work`, which may use the caller's frame, and sees the
  // cancellation at its next wait.
  std::exception_ptr failure;
  // Capturing by reference is sound because `work` and `failure` live in this coroutine's frame,
  // which stays suspended until the handler is posted.
  const auto initiation = [this, &work, &failure](auto handler) {
    // Tracked work keeps the caller's event loop from running out of work and returning while the
    // pool is busy.
    auto caller = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                      boost::asio::execution::outstanding_work.tracked);
    const std::function<void()> job = [this, &work, &failure] {
      if (lookup_work_hook_) lookup_work_hook_();
      try {
        work();
      } catch (...) {
        // Stored rather than left to run_job, which would log it and let the caller go on as if
        // the work had succeeded.
        failure = std::current_exception();
      }
    };
    boost::asio::post(*executor_, [this, job, caller = std::move(caller), handler = std::move(handler)]() mutable {
      run_job(job);
      // The last step: once the handler is posted the caller may resume and end its frame, so
      // nothing after this may touch `work` or `failure`.
      boost::asio::post(caller, std::move(handler));
    });
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(initiation,
                                                                                      boost::asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
}

// ---- Lifetime scope ---------------------------------------------------------------

boost::asio::awaitable<void> Harvester::manage(std::function<boost::asio::awaitable<void>()> body) {
  co_await manage_enter();
  std::exception_ptr failure;
  try {
    co_await body();
  } catch (...) {
    // co_await is not allowed inside a catch handler, so the error is kept until manage_exit has
    // finished. If manage_exit throws, its error takes the place of this one.
    failure = std::current_exception();
  }
  co_await manage_exit();
  if (failure) std::rethrow_exception(failure);
}

boost::asio::awaitable<void> Harvester::manage_enter() {
  event_loop_ = co_await boost::asio::this_coro::executor;
  co_return;
}

// Takes effect once; a second call returns without waiting for the first. Stopping the pool joins
// its threads and so blocks the calling thread. The refresh thread is ended before the manager is
// reset and the sender stopped, because its callback uses both.
boost::asio::awaitable<void> Harvester::manage_exit() {
  if (exited_) co_return;
  exited_ = true;
  shut_down_.store(true);
  stop_lookup_pool();
  plot_manager_->stop_refreshing();
  plot_manager_->reset();
  plot_sync_sender_->stop();
  co_await plot_sync_sender_->await_closed();
}

// ---- Pool client ------------------------------------------------------------------

server::HarvesterServer& Harvester::server() const {
  // Also thrown after set_server was given a null pointer.
  if (!server_) throw ruvo::RuntimeError("server not assigned");
  return *server_;
}

void Harvester::set_server(std::shared_ptr<server::HarvesterServer> server) { server_ = std::move(server); }

boost::asio::awaitable<void> Harvester::on_connect(std::shared_ptr<server::WSRuvoConnection2> /*connection*/) {
  state_changed("add_connection");
  co_return;
}

// Stops plot syncing for the lost peer but leaves the lookup pool running, so the harvester can
// serve a later connection. A null connection is logged as "None".
boost::asio::awaitable<void> Harvester::on_disconnect(std::shared_ptr<server::WSRuvoConnection2> connection) {
  log_->info("peer disconnected {}", connection ? connection->get_peer_logging().repr() : std::string("None"));
  state_changed("close_connection");
  plot_sync_sender_->stop();
  // The refresh thread ends after its current batch and the pass's closing
  // steps (the cache saved, its size growing with the plots): waited for on
  // a lookup thread, so the event loop goes on meanwhile.
  const std::function<void()> stop_refreshing = [this] { plot_manager_->stop_refreshing(); };
  // If shutdown has already stopped the pool, this runs in place, so the refresh thread is ended
  // in that case too.
  co_await run_on_lookup_pool(stop_refreshing);
  // The sender's closing runs after this returns, as a task of its own, and
  // so after the refresh thread, which calls into the sender, has ended.
  auto executor = co_await boost::asio::this_coro::executor;
  util::create_referenced_task(
      executor,
      [](plot_sync::Sender* sender, Logger log) -> boost::asio::awaitable<void> {
        try {
          co_await sender->await_closed();
        } catch (const std::exception& error) {
          log->error("Closing the plot-list sender failed: {}", error.what());
        }
      }(plot_sync_sender_.get(), log_),
      "plot_sync_sender.await_closed", true);
}

// ---- State changes ------------------------------------------------------------------

void Harvester::_set_state_changed_callback(StateChangedCallback callback) {
  state_changed_callback_ = std::move(callback);
}

void Harvester::state_changed(const std::string& change, const std::optional<nlohmann::ordered_json>& change_data) {
  // Runs on the thread that reports the change, before state_changed returns; without a callback
  // the change is dropped.
  if (state_changed_callback_) state_changed_callback_(change, change_data);
}

// ---- Plot folders and settings ------------------------------------------------------

bool Harvester::add_plot_directory(const std::string& str_path) {
  plotting::add_plot_directory(root_path_, str_path);
  plot_manager_->trigger_refresh();
  return true;
}

std::vector<std::string> Harvester::get_plot_directories() const {
  return plotting::get_plot_directories(root_path_);
}

bool Harvester::remove_plot_directory(const std::string& str_path) {
  plotting::remove_plot_directory(root_path_, str_path);
  plot_manager_->trigger_refresh();
  return true;
}

// Looked up through the root folder at each call, so it can differ from settings_, which was
// filled at construction.
YAML::Node Harvester::get_harvester_config() const { return plotting::get_harvester_config(root_path_); }

// Writes the given options to the configuration under the root folder. settings_, the decompressor
// and the running plot manager are left as they are.
bool Harvester::update_harvester_config(const HarvesterConfigOptions& options) {
  plotting::HarvesterConfigUpdate update;
  update.use_gpu_harvesting = options.use_gpu_harvesting;
  update.gpu_index = options.gpu_index;
  update.enforce_gpu_index = options.enforce_gpu_index;
  update.disable_cpu_affinity = options.disable_cpu_affinity;
  update.parallel_decompressor_count = options.parallel_decompressor_count;
  update.decompressor_thread_count = options.decompressor_thread_count;
  update.recursive_plot_scan = options.recursive_plot_scan;
  if (options.refresh_parameter_interval_seconds) {
    // The refresh parameter is written as a whole, so the manager's current one is the base: a new
    // interval of 60 keeps, say, a batch size of 300.
    plotting::PlotsRefreshParameter parameter = plot_manager_->refresh_parameter();
    parameter.interval_seconds = *options.refresh_parameter_interval_seconds;
    update.refresh_parameter = parameter;
  }
  plotting::update_harvester_config(root_path_, update);
  return true;
}

// ---- Plots ------------------------------------------------------------------------

PlotListing Harvester::get_plots() const {
  PlotListing listing;
  // The manager itself is the lockable object. The guard lasts until the function returns, so the
  // two file lists below are read and copied under it as well.
  std::lock_guard guard(*plot_manager_);
  for (const plotting::PlotInfo& info : plot_manager_->plots()) {
    // The pool's plot record has no form for a plot without a pool public key.
    if (!info.pool_public_key) continue;
    const auto compression_level = info.prover.get_compression_level();
    listing.plots.push_back(Plot{
        info.prover.get_filename(),
        qvrx_rs::uint8(static_cast<std::int64_t>(info.prover.get_size())),
        qvrx_rs::bytes32(info.prover.get_id()),
        *info.pool_public_key,
        info.plot_public_key,
        qvrx_rs::uint64(info.file_size),
        // Truncation toward zero; the plot manager reports a file dated
        // before 1970 as 0, and this listing must not fail on one plot.
        qvrx_rs::uint64(info.time_modified > 0 ? static_cast<std::uint64_t>(info.time_modified) : 0),
        qvrx_rs::uint8(static_cast<std::int64_t>(compression_level)),
    });
  }
  const auto failed = plot_manager_->failed_to_open_filenames();
  const auto no_key = plot_manager_->no_key_filenames();
  log_->debug("get_plots response: plots: {}, failed_to_open: {}, no_key: {}", listing.plots.size(), failed.size(),
              no_key.size());
  for (const auto& [path, when] : failed) listing.failed_to_open_filenames.push_back(path.string());
  for (const auto& path : no_key) listing.no_key_filenames.push_back(path.string());
  return listing;
}

// Removes the file first, so that the refresh and the listeners told of "plots" come after the
// change. An exception from the removal skips both.
bool Harvester::delete_plot(const std::string& str_path) {
  plotting::remove_plot(fs::path(str_path));
  plot_manager_->trigger_refresh();
  state_changed("plots");
  return true;
}

// ---- Refresh events -----------------------------------------------------------------

void Harvester::_plot_refresh_callback(plotting::PlotRefreshEvents event,
                                       const plotting::PlotRefreshResult& update_result) {
  // A pass can have many batches, so those are logged at debug level; the start and the end stay
  // visible at info.
  const auto level =
      event == plotting::PlotRefreshEvents::batch_processed ? spdlog::level::debug : spdlog::level::info;
  // The callback never runs under the plot lock.
  const std::size_t total_plots = plot_manager_->plot_count();
  log_->log(level,
            "_plot_refresh_callback: event {}, loaded {}, removed {}, processed {}, remaining {}, duration: {:.2f} "
            "seconds, total plots: {}",
            plotting::to_string(event), update_result.loaded.size(), update_result.removed.size(),
            update_result.processed, update_result.remaining, update_result.duration, total_plots);
  switch (event) {
    case plotting::PlotRefreshEvents::started:
      plot_sync_sender_->sync_start(update_result.remaining, plot_manager_->initial_refresh());
      break;
    case plotting::PlotRefreshEvents::batch_processed:
      plot_sync_sender_->process_batch(update_result.loaded, update_result.remaining);
      break;
    case plotting::PlotRefreshEvents::done:
      plot_sync_sender_->sync_done(update_result.removed, update_result.duration);
      break;
  }
}

}  // namespace ruvo::pool
