#pragma once
// PlotManager: the harvester's plot table (every plot file being farmed,
// keyed by its path) and the refresh thread that keeps it in step with the
// plot folders of config.yaml.
//
// A refresh pass, on the refresh thread: lists the plot files (a missing
// config.yaml means no plot folders yet, logged once), drops the plots whose
// files have gone, loads the found files in sorted batches of
// refresh_parameter.batch_size on a batch pool of threads ("plot-process-N")
// through the plot cache (file_manager.dat in the root folder), reports each
// step to the refresh callback, prunes and saves the cache. Passes follow
// each other interval_seconds apart, or at once after trigger_refresh().
// Every error of a pass (a bad config.yaml, a failing callback, anything) is
// logged and answered by reset(); the thread goes on until
// stop_refreshing().
//
// Which files become plots: a file that fails to open is retried only after
// retry_invalid_seconds; a file whose farmer public key is not among the
// farmer keys, or whose pool public key is not among the pool keys, is left
// out (no_key_filenames); a plot of the pool-contract form (112-byte memo)
// is never farmed (one warning per file); a second copy of a loaded file
// name in another folder is a duplicate (get_duplicates); uncompressed plots
// of k >= 30 smaller than expected are taken for files being copied.
//
// The refresh callback runs on the refresh thread, never under the plot
// lock, with the events:
//   started          once per pass; result.remaining = files found
//   batch_processed  after each batch while refreshing is enabled; the
//                    batch's newly loaded plots, processed = batch length,
//                    remaining = files after this batch, duration
//   done             once after the last batch while refreshing is still
//                    enabled; all newly loaded plots, the removed paths,
//                    processed total, remaining 0, duration total
// An error it throws is handled like any error of the pass.
//
// Threads and locks:
// - The plot lock (lock()/unlock(), so std::lock_guard/std::scoped_lock over
//   the manager work; or with_plots) guards plots(). It is held only to read
//   the table or to merge a batch into it, never while plot files are
//   opened, so readers on the event loop wait at most for a merge. It is
//   not recursive: under it, read plots() directly and call no other
//   member that takes it (plot_infos, reset).
// - Every other member may be called from any thread; the bookkeeping
//   getters return copies.
// - stop_refreshing() blocks until the refresh thread has ended (at most
//   the batch being loaded); the destructor stops refreshing.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/logger.hpp"
#include "qvrx_rs/bls/g1_element.hpp"
#include "ruvo/plotting/cache.hpp"
#include "ruvo/plotting/path_keyed_table.hpp"
#include "ruvo/plotting/plot_discovery.hpp"
#include "ruvo/plotting/plot_records.hpp"
#include "ruvo/plotting/wall_clock.hpp"
#include "ruvo/util/ordered_map.hpp"

namespace ruvo::plotting {

// Receives the refresh events (see above) on the refresh thread.
using PlotRefreshCallback = std::function<void(PlotRefreshEvents event, const PlotRefreshResult& result)>;

// The key of a loaded plot: the path text its prover reports for its file.
struct PlotInfoPath {
  std::string_view operator()(const PlotInfo& info) const noexcept { return info.prover.get_filename(); }
};

// The loaded plots in the order they were loaded, found by their file's
// path text (prover.get_filename()).
using PlotTable = PathKeyedTable<PlotInfo, PlotInfoPath>;

class PlotManager {
 public:
  // Sets everything up and does nothing else: reads no file, starts no
  // thread. The cache is "file_manager.dat" in root_path made absolute and
  // resolved (its folder is made if missing). match_str, when set, loads
  // only files whose path contains it; open_no_key_filenames loads plots
  // whatever their keys. `clock` gives the wall time (tests move it).
  PlotManager(std::filesystem::path root_path, PlotRefreshCallback refresh_callback,
              std::optional<std::string> match_str = std::nullopt, bool open_no_key_filenames = false,
              PlotsRefreshParameter refresh_parameter = {}, WallClock clock = system_wall_time);
  ~PlotManager();
  PlotManager(const PlotManager&) = delete;
  PlotManager& operator=(const PlotManager&) = delete;

  // ---- The plot table ----------------------------------------------------
  void lock() const { lock_.lock(); }
  void unlock() const { lock_.unlock(); }
  // Only while holding the plot lock.
  const PlotTable& plots() const noexcept { return plots_; }
  // Calls f(plots()) under the plot lock and returns its result.
  template <class F>
  auto with_plots(F&& f) const {
    std::lock_guard guard(lock_);
    return std::forward<F>(f)(plots_);
  }
  // Under the plot lock: a copy of the loaded plots, in table order.
  std::vector<PlotInfo> plot_infos() const;
  // The number of loaded plots, without the plot lock (kept with every
  // change of the table), so the event loop may ask at any time.
  std::size_t plot_count() const;

  // ---- Set-up and keys ---------------------------------------------------
  // Sets up the process's decompressor (a level above 7 is logged and taken
  // as 7) and keeps the level and context count that decide which
  // compressed plots are farmed. GPU when the decompressor took up the GPU.
  // Negative counts: ruvo::ValueError; errors of the decompressor propagate
  // (the kept values are then unchanged).
  HarvestingMode configure_decompressor(int context_count, int thread_count, bool disable_cpu_affinity,
                                        int max_compression_level_allowed, bool use_gpu_harvesting, int gpu_index,
                                        bool enforce_gpu_index, int decompressor_timeout);
  // Replaces both key lists (each as a whole).
  void set_public_keys(std::vector<qvrx_rs::G1Element> farmer_public_keys,
                       std::vector<qvrx_rs::G1Element> pool_public_keys);
  // Both key lists hold at least one key.
  bool public_keys_available() const;
  std::vector<qvrx_rs::G1Element> farmer_public_keys() const;
  std::vector<qvrx_rs::G1Element> pool_public_keys() const;
  void set_refresh_callback(PlotRefreshCallback callback);

  // ---- Refreshing --------------------------------------------------------
  // Enables refreshing; when no refresh thread is running, starts one that
  // reads the cache file (the first thread only) and then checks every
  // sleep_interval_ms whether a pass is due (a trigger or a stop is seen at
  // once). Returns at once: nothing here grows with the cache or the table.
  void start_refreshing(int sleep_interval_ms = 1000);
  // Disables refreshing and waits for the refresh thread to end: a waiting
  // thread ends at once, a pass after its current batch (the files of the
  // batch not yet begun are skipped; the pass still prunes and saves the
  // cache). Called from the refresh thread itself it only disables.
  void stop_refreshing();
  // The next pass starts at once (within sleep_interval_ms at the latest).
  void trigger_refresh();
  // More than interval_seconds since the end of the last pass.
  bool needs_refresh() const;
  // True from construction or reset() until the end of the next pass.
  bool initial_refresh() const noexcept { return initial_.load(); }
  // Under the plot lock: empties the table and the file bookkeeping, makes
  // the next pass an initial one, and sets the last refresh time to now (so
  // the next pass comes interval_seconds later unless triggered). Keys,
  // cache, thread and settings stay.
  void reset();

  // ---- Bookkeeping (copies) ----------------------------------------------
  // Files that failed to open, with the wall time (whole seconds) of the failure.
  util::OrderedMap<std::filesystem::path, std::int64_t> failed_to_open_filenames() const;
  // Files whose keys are not the harvester's.
  std::vector<std::filesystem::path> no_key_filenames() const;
  // Each further copy (its folder joined with the file name) of a loaded
  // file name, never the loaded copy.
  std::vector<std::filesystem::path> get_duplicates() const;

  const std::filesystem::path& root_path() const noexcept { return root_path_; }
  const PlotsRefreshParameter& refresh_parameter() const noexcept { return refresh_parameter_; }
  const std::optional<std::string>& match_str() const noexcept { return match_str_; }
  bool open_no_key_filenames() const noexcept { return open_no_key_filenames_; }
  int max_compression_level_allowed() const noexcept { return max_compression_level_allowed_.load(); }
  int context_count() const noexcept { return context_count_.load(); }
  double last_refresh_time() const noexcept { return last_refresh_time_.load(); }
  Cache& cache() noexcept { return cache_; }
  const Cache& cache() const noexcept { return cache_; }

 private:
  // One file name of the loaded plots: the loaded copy's prover (whose path
  // text ends with the file name, so no text is held twice) and the folders
  // of further copies.
  struct FilenameCopies {
    qvrxpos::DiskProver loaded;
    std::size_t filename_size = 0;
    std::set<std::string> other_folders;
    std::string_view filename() const noexcept {
      const std::string_view path = loaded.get_filename();
      return path.substr(path.size() - filename_size);
    }
  };
  struct FilenameOf {
    std::string_view operator()(const FilenameCopies& copies) const noexcept { return copies.filename(); }
  };
  // File name -> its copies, in the order the names were first loaded.
  using FilenamePaths = PathKeyedTable<FilenameCopies, FilenameOf>;
  using KeyList = std::shared_ptr<const std::vector<qvrx_rs::G1Element>>;

  void refresh_task(int sleep_interval_ms);
  void refresh_pass();
  PlotFilenames list_plot_files();
  PlotRefreshResult refresh_batch(const std::vector<std::filesystem::path>& plot_paths,
                                  const std::set<std::filesystem::path>& plot_directories);
  std::optional<PlotInfo> process_file(const std::filesystem::path& file_path, const std::optional<PlotInfo>& loaded,
                                       PlotRefreshResult& result, std::mutex& counter_lock);
  void call_refresh_callback(PlotRefreshEvents event, const PlotRefreshResult& result);
  // Waits up to `milliseconds` or until stopped; false when stopped.
  bool pause(std::int64_t milliseconds);
  double now() const { return clock_(); }

  const std::filesystem::path root_path_;
  const WallClock clock_;
  const std::optional<std::string> match_str_;
  const bool open_no_key_filenames_;
  const PlotsRefreshParameter refresh_parameter_;
  const ruvo::Logger log_;

  // The plot lock and the table it guards.
  mutable std::mutex lock_;
  PlotTable plots_;
  std::atomic<std::size_t> plot_count_{0};  // plots_.size(), set under the lock

  // The file bookkeeping; also makes the duplicate check of one file name atomic.
  mutable std::mutex files_mutex_;
  FilenamePaths plot_filename_paths_;
  util::OrderedMap<std::filesystem::path, std::int64_t> failed_to_open_filenames_;
  std::set<std::filesystem::path> no_key_filenames_;
  std::set<std::filesystem::path> contract_plot_filenames_;  // warned about once

  mutable std::mutex keys_mutex_;
  KeyList farmer_public_keys_;
  KeyList pool_public_keys_;

  mutable std::mutex callback_mutex_;
  PlotRefreshCallback refresh_callback_;

  Cache cache_;

  std::atomic<double> last_refresh_time_{0};
  std::atomic<bool> initial_{true};
  std::atomic<int> max_compression_level_allowed_{0};
  std::atomic<int> context_count_{0};

  // Refresh thread control: `wake_mutex_` orders the enabled flag, the
  // running flag and the waits, so a start never misses a thread that is
  // about to end.
  std::mutex control_mutex_;  // serialises start_refreshing / stop_refreshing
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  std::atomic<bool> refreshing_enabled_{false};
  bool thread_running_ = false;  // under wake_mutex_
  std::atomic<bool> cache_loaded_{false};
  std::thread refresh_thread_;

  bool config_missing_logged_ = false;  // refresh thread only
};

}  // namespace ruvo::plotting
