/*
 * Keeps a table of farmable plots in step with the plot files on disk. A background thread waits
 * until a refresh is due, lists the files, drops plots whose files are gone and passes the rest in
 * batches to worker threads, which take each new file from the cache or open it, check it and
 * return a table entry. A callback hears of the start, the batches and the end. lock_ guards the
 * table, files_mutex_ the records by file name, keys_mutex_ the key lists and wake_mutex_ the
 * signals to the thread; lock_ is taken before files_mutex_ where both are held.
 */
#include "ruvo/plotting/manager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <iterator>
#include <unordered_set>

#include "base/error_kinds.hpp"
#include "qvrxpos/decompressor_context_queue.hpp"
#include "qvrxpos/disk_prover.hpp"
#include "ruvo/consensus/pos_quality.hpp"
#include "ruvo/plotting/plot_directories.hpp"
#include "ruvo/plotting/thread_name.hpp"
#include "ruvo/util/batches.hpp"
#include "ruvo/util/cpu.hpp"
#include "ruvo/util/default_root.hpp"
#include "ruvo/util/file_stamp.hpp"
#include "ruvo/util/log_exceptions.hpp"
#include "ruvo/util/path_identity.hpp"
#include "base/path_text.hpp"
#include "ruvo/util/pyrepr.hpp"

namespace ruvo::plotting {

namespace fs = std::filesystem;

namespace {

constexpr double kGiB = 1073741824.0;

std::string trace_of(const std::exception& e) { return "(" + util::short_kind_name(e) + ": " + e.what() + ")"; }

// Measured on the steady clock, so that setting the system time does not distort a duration.
double steady_seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Refuses negatives before the cast, as -1 would turn into 4294967295 contexts or threads.
std::uint32_t non_negative(const char* name, int value) {
  if (value < 0) throw ruvo::ValueError(std::string(name) + " must not be negative: " + std::to_string(value));
  return static_cast<std::uint32_t>(value);
}

bool contains_key(const std::vector<qvrx_rs::G1Element>& keys, const qvrx_rs::G1Element& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Seconds since the epoch of a file's modification time (negative before
// 1970).
// The system's own stamp: std::filesystem on Windows (mingw) goes through the
// C runtime's stat, which cannot tell times before 1970.
double modification_seconds(const fs::path& path) {
  const std::optional<util::FileStamp> stamp = util::file_stamp(path);
  // The exception ends up in process_file, which records the file as failed and tries it again
  // later.
  if (!stamp) {
    throw fs::filesystem_error("cannot read the modification time", path,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  // Nanoseconds to seconds: -1500000000 gives -1.5.
  return double(stamp->mtime_ns) / 1e9;
}

std::string folder_set_text(const std::set<fs::path>& folders) {
  std::string text = "{";
  bool first = true;
  for (const fs::path& folder : folders) {
    if (!first) text += ", ";
    first = false;
    text += util::py_str(util::path_to_utf8(folder));
  }
  return text + "}";
}

// Keeps one path of each file as the platform compares paths, the first in
// `paths`' order: on Windows one file reached through two folder entries
// that differ in letter case only is one plot, not a copy of itself.
void drop_second_spellings(std::vector<fs::path>& paths) {
  std::unordered_set<std::string> seen;
  seen.reserve(paths.size());
  // Compacts in place: kept is the next free slot. If the first two of three paths share a key,
  // the third moves to slot 1 and the tail is cut off. The order stays as it was, which the binary
  // search in refresh_pass relies on.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!seen.insert(util::path_identity_key(paths[i])).second) continue;
    if (kept != i) paths[kept] = std::move(paths[i]);
    ++kept;
  }
  paths.erase(paths.begin() + static_cast<std::ptrdiff_t>(kept), paths.end());
}

// The batch pool's worker count: the usual default of a thread pool for
// blocking work, never more workers than files.
std::size_t batch_worker_count(std::size_t files) {
  // Four more than the cores, at most 32 and at most one per file: 8 cores give 12 workers for 300
  // files and 3 workers for 3 files. When the cores cannot be counted, one is assumed, which gives
  // 5.
  std::size_t workers = 4;
  try {
    workers += static_cast<std::size_t>(util::available_logical_cores());
  } catch (const std::exception&) {
    workers += 1;
  }
  return std::min({workers, std::size_t{32}, files});
}

}  // namespace

// The key lists start as empty vectors and not as null pointers, so they can be dereferenced
// before set_public_keys has been called. The cache gets the same clock as the manager, which
// keeps the times of both comparable.
PlotManager::PlotManager(fs::path root_path, PlotRefreshCallback refresh_callback,
                         std::optional<std::string> match_str, bool open_no_key_filenames,
                         PlotsRefreshParameter refresh_parameter, WallClock clock)
    : root_path_(std::move(root_path)),
      clock_(clock ? std::move(clock) : system_wall_time),
      match_str_(std::move(match_str)),
      open_no_key_filenames_(open_no_key_filenames),
      refresh_parameter_(refresh_parameter),
      log_(ruvo::get_logger("ruvo.plotting.manager")),
      farmer_public_keys_(std::make_shared<const std::vector<qvrx_rs::G1Element>>()),
      pool_public_keys_(std::make_shared<const std::vector<qvrx_rs::G1Element>>()),
      refresh_callback_(std::move(refresh_callback)),
      cache_(util::resolve_path(root_path_) / "file_manager.dat", DEFAULT_CACHE_EXPIRY_SECONDS, clock_) {}

// The refresh thread works on members of this object and has to end before they are destroyed.
PlotManager::~PlotManager() { stop_refreshing(); }

// Copies the table under the lock, so the caller holds a snapshot that later refreshes do not
// change.
std::vector<PlotInfo> PlotManager::plot_infos() const {
  std::lock_guard guard(lock_);
  std::vector<PlotInfo> out;
  out.reserve(plots_.size());
  for (const PlotInfo& info : plots_) out.push_back(info);
  return out;
}

// Reads a counter that is set under lock_ wherever the table changes, so a caller does not wait
// for the lock.
std::size_t PlotManager::plot_count() const { return plot_count_.load(); }

// Applies the decompressor settings and tells which mode came out of it; GPU is returned only when
// init reports it. The level limit and context count are stored after init has returned, so a
// negative setting or a failing init leaves the earlier values in force for process_file.
HarvestingMode PlotManager::configure_decompressor(int context_count, int thread_count, bool disable_cpu_affinity,
                                                   int max_compression_level_allowed, bool use_gpu_harvesting,
                                                   int gpu_index, bool enforce_gpu_index, int decompressor_timeout) {
  if (max_compression_level_allowed > 7) {
    log_->error(
        "Currently only compression levels up to 7 are allowed, while {} was specified.Setting "
        "max_compression_level_allowed to 7.",
        max_compression_level_allowed);
    max_compression_level_allowed = 7;
  }
  const bool gpu = qvrxpos::decompressor_context_queue.init(
      non_negative("context_count", context_count), non_negative("thread_count", thread_count), disable_cpu_affinity,
      non_negative("max_compression_level_allowed", max_compression_level_allowed), use_gpu_harvesting,
      non_negative("gpu_index", gpu_index), enforce_gpu_index, non_negative("decompressor_timeout", decompressor_timeout));
  if (!gpu && use_gpu_harvesting) {
    log_->error("GPU harvesting failed initialization. Falling back to CPU harvesting: {} decompressors count, {} threads.",
                context_count, thread_count);
  }
  max_compression_level_allowed_ = max_compression_level_allowed;
  context_count_ = context_count;
  return gpu ? HarvestingMode::GPU : HarvestingMode::CPU;
}

// The new lists are built first and then put in place together under the mutex. process_file takes
// both pointers under the same mutex, so it sees two old lists or two new ones, and the old ones
// live on until the last worker lets go of them.
void PlotManager::set_public_keys(std::vector<qvrx_rs::G1Element> farmer_public_keys,
                                  std::vector<qvrx_rs::G1Element> pool_public_keys) {
  auto farmer = std::make_shared<const std::vector<qvrx_rs::G1Element>>(std::move(farmer_public_keys));
  auto pool = std::make_shared<const std::vector<qvrx_rs::G1Element>>(std::move(pool_public_keys));
  std::lock_guard guard(keys_mutex_);
  farmer_public_keys_ = std::move(farmer);
  pool_public_keys_ = std::move(pool);
}

bool PlotManager::public_keys_available() const {
  std::lock_guard guard(keys_mutex_);
  return !farmer_public_keys_->empty() && !pool_public_keys_->empty();
}

std::vector<qvrx_rs::G1Element> PlotManager::farmer_public_keys() const {
  std::lock_guard guard(keys_mutex_);
  return *farmer_public_keys_;
}

std::vector<qvrx_rs::G1Element> PlotManager::pool_public_keys() const {
  std::lock_guard guard(keys_mutex_);
  return *pool_public_keys_;
}

void PlotManager::set_refresh_callback(PlotRefreshCallback callback) {
  std::lock_guard guard(callback_mutex_);
  refresh_callback_ = std::move(callback);
}

// Forgets the loaded plots and all records by file name, but keeps the cache, so the next pass can
// take plots from there without opening them. The refresh time is set to now, so that pass comes
// after a full interval; after a failed pass this keeps the thread from retrying in a tight loop.
void PlotManager::reset() {
  std::lock_guard guard(lock_);
  last_refresh_time_ = now();
  plots_.clear();
  plot_count_ = 0;
  {
    std::lock_guard files(files_mutex_);
    plot_filename_paths_.clear();
    failed_to_open_filenames_.clear();
    no_key_filenames_.clear();
    contract_plot_filenames_.clear();
  }
  initial_ = true;
}

util::OrderedMap<fs::path, std::int64_t> PlotManager::failed_to_open_filenames() const {
  std::lock_guard guard(files_mutex_);
  return failed_to_open_filenames_;
}

std::vector<fs::path> PlotManager::no_key_filenames() const {
  std::lock_guard guard(files_mutex_);
  return {no_key_filenames_.begin(), no_key_filenames_.end()};
}

// Lists the copies that are not loaded: for a plot loaded from /a and also found in /b and /c, the
// paths in /b and /c.
std::vector<fs::path> PlotManager::get_duplicates() const {
  std::lock_guard guard(files_mutex_);
  std::vector<fs::path> result;
  for (const FilenameCopies& copies : plot_filename_paths_) {
    for (const std::string& folder : copies.other_folders)
      result.push_back(util::path_from_utf8(folder) / util::path_from_utf8(copies.filename()));
  }
  return result;
}

// The interval must be exceeded, not just reached: with 120 seconds and a last refresh at 1000,
// 1120 is too early and 1121 is due.
bool PlotManager::needs_refresh() const {
  return now() - last_refresh_time_.load() > static_cast<double>(refresh_parameter_.interval_seconds.value());
}

void PlotManager::trigger_refresh() {
  log_->debug("trigger_refresh");
  // With 0 as the last time, a present-day clock is far past the interval. The time is set before
  // the mutex is taken, so the notify cannot fall between the thread's check of needs_refresh and
  // its wait.
  last_refresh_time_ = 0;
  std::lock_guard guard(wake_mutex_);
  wake_.notify_all();
}

void PlotManager::start_refreshing(int sleep_interval_ms) {
  std::lock_guard control(control_mutex_);
  {
    // refresh_task decides to end under this same mutex. So either it still sees the flag and
    // carries on, or it has already cleared thread_running_ and a new thread is started below.
    std::lock_guard guard(wake_mutex_);
    refreshing_enabled_ = true;
    if (thread_running_) return;  // it sees the flag at its next check
  }
  // Assigning to a std::thread that is still joinable ends the program, so a finished one is
  // joined first.
  if (refresh_thread_.joinable()) refresh_thread_.join();  // ended already
  {
    std::lock_guard guard(wake_mutex_);
    thread_running_ = true;
  }
  try {
    refresh_thread_ = std::thread([this, sleep_interval_ms] { refresh_task(sleep_interval_ms); });
  } catch (...) {
    std::lock_guard guard(wake_mutex_);
    thread_running_ = false;
    throw;
  }
}

// Clears the flag, wakes the thread from its wait or pause and joins it. wake_mutex_ is released
// before the join, because the thread needs it to leave its loop.
void PlotManager::stop_refreshing() {
  {
    std::lock_guard guard(wake_mutex_);
    refreshing_enabled_ = false;
    wake_.notify_all();
  }
  // The refresh callback runs on the refresh thread and may call this. A thread cannot join
  // itself, so the cleared flag has to be enough and the loop ends at its next check.
  if (refresh_thread_.joinable() && refresh_thread_.get_id() == std::this_thread::get_id()) return;
  std::lock_guard control(control_mutex_);
  if (refresh_thread_.joinable()) refresh_thread_.join();
}

bool PlotManager::pause(std::int64_t milliseconds) {
  std::unique_lock guard(wake_mutex_);
  // The condition looks at the flag alone, so a notify from trigger_refresh does not shorten the
  // pause, while one from stop_refreshing ends it.
  wake_.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return !refreshing_enabled_.load(); });
  return refreshing_enabled_.load();
}

void PlotManager::refresh_task(int sleep_interval_ms) {
  set_current_thread_name("plot-refresh");
  // The cache is read here, not by the caller of start_refreshing (the event
  // loop, at every login), and once only: later threads find the table in
  // memory, which this process alone writes to the file and which is
  // therefore as new as the file or newer.
  if (!cache_loaded_.exchange(true)) cache_.load();
  // At least 1 ms, as a wait of 0 would return at once and keep the loop spinning.
  const auto interval = std::chrono::milliseconds(std::max(sleep_interval_ms, 1));
  for (;;) {
    {
      // Nothing signals that the interval has run out, so the wait ends after each sleep interval
      // to look at the clock again.
      std::unique_lock guard(wake_mutex_);
      while (refreshing_enabled_.load() && !needs_refresh()) wake_.wait_for(guard, interval);
      if (!refreshing_enabled_.load()) {
        thread_running_ = false;
        return;
      }
    }
    // An error in a pass, including one thrown by the callback, does not end the thread: the table
    // is emptied and the next pass builds it anew.
    try {
      refresh_pass();
    } catch (const std::exception& e) {
      log_->error("_refresh_callback raised: {} with the traceback: {}", e.what(), trace_of(e));
      reset();
    } catch (...) {
      log_->error("_refresh_callback raised: an error of an unknown kind");
      reset();
    }
  }
}

// The callback is copied under the mutex and called without it, so it may itself call
// set_refresh_callback, and a slow one does not block that method.
void PlotManager::call_refresh_callback(PlotRefreshEvents event, const PlotRefreshResult& result) {
  PlotRefreshCallback callback;
  {
    std::lock_guard guard(callback_mutex_);
    callback = refresh_callback_;
  }
  if (callback) callback(event, result);
}

// Without a config.yaml the list is empty, and the pass then drops the loaded plots. The warning
// comes once per absence: the flag is cleared when the file is there, so a later loss is logged
// again.
PlotFilenames PlotManager::list_plot_files() {
  const fs::path config = root_path_ / "config.yaml";
  if (!detail::path_exists(config)) {
    if (!config_missing_logged_) {
      log_->warn("No config.yaml in {}: there are no plot folders to scan yet", util::path_to_utf8(root_path_));
      config_missing_logged_ = true;
    }
    return {};
  }
  config_missing_logged_ = false;
  return get_plot_filenames(root_path_);
}

// One refresh, from the file listing to the cache cleanup. Files that are gone are cleared away
// before the batches run, so a plot moved to another folder finds its name free there and is
// loaded instead of being taken for a copy.
void PlotManager::refresh_pass() {
  std::set<fs::path> plot_directories;
  // Every plot path once, sorted: the batches follow path order. The paths
  // are moved out of the listing, not copied: a path takes a few hundred
  // bytes, and copies of 10^5 of them made during each pass were left as
  // free memory between the plot table's own.
  std::vector<fs::path> plot_paths;
  {
    PlotFilenames plot_filenames = list_plot_files();
    std::size_t count = 0;
    for (const auto& [folder, paths] : plot_filenames) count += paths.size();
    plot_paths.reserve(count);
    for (auto& [folder, paths] : plot_filenames) {
      plot_directories.insert(folder);
      std::move(paths.begin(), paths.end(), std::back_inserter(plot_paths));
    }
  }
  std::sort(plot_paths.begin(), plot_paths.end());
  plot_paths.erase(std::unique(plot_paths.begin(), plot_paths.end()), plot_paths.end());
  drop_second_spellings(plot_paths);
  // Needs plot_paths sorted, so it may be used only after the steps above.
  const auto listed = [&plot_paths](const fs::path& path) {
    return std::binary_search(plot_paths.begin(), plot_paths.end(), path);
  };
  const std::int64_t total_size = static_cast<std::int64_t>(plot_paths.size());
  PlotRefreshResult total_result;

  PlotRefreshResult started;
  started.remaining = total_size;
  call_refresh_callback(PlotRefreshEvents::started, started);

  // Forget the bookkeeping of files that are gone, and drop the loaded plots
  // whose files are gone.
  std::vector<fs::path> removed_plots;
  {
    std::lock_guard files(files_mutex_);
    // Collected first and erased afterwards, as erasing inside the loop would disturb the
    // iteration.
    std::vector<fs::path> gone;
    for (const auto& [path, when] : failed_to_open_filenames_)
      if (!listed(path)) gone.push_back(path);
    for (const fs::path& path : gone) failed_to_open_filenames_.erase(path);
    std::erase_if(no_key_filenames_, [&](const fs::path& p) { return !listed(p); });
    std::erase_if(contract_plot_filenames_, [&](const fs::path& p) { return !listed(p); });
    std::vector<std::string> filenames_to_remove;
    // When the loaded file is gone, its whole entry goes, other folders included. With /a/x loaded
    // and a copy in /b/x, deleting /a/x means that /b/x is no longer skipped as a copy and is
    // loaded in the batches of this same pass.
    for (FilenameCopies& copies : plot_filename_paths_) {
      const fs::path loaded_path = util::path_from_utf8(copies.loaded.get_filename());
      const std::string filename(copies.filename());
      if (!listed(loaded_path)) {
        filenames_to_remove.push_back(filename);
        removed_plots.push_back(loaded_path);
      } else {
        std::erase_if(copies.other_folders, [&](const std::string& folder) {
          return !listed(util::path_from_utf8(folder) / util::path_from_utf8(filename));
        });
      }
    }
    for (const std::string& filename : filenames_to_remove) plot_filename_paths_.erase(filename);
  }
  // files_mutex_ has been released by now; taking lock_ while holding it would reverse the order
  // that reset uses and could deadlock.
  for (const fs::path& path : removed_plots) {
    {
      std::lock_guard guard(lock_);
      plots_.erase(util::path_to_utf8(path));
      plot_count_ = plots_.size();
    }
    total_result.removed.push_back(path);
  }

  for (const auto& batch : util::to_batches(plot_paths, refresh_parameter_.batch_size.value())) {
    PlotRefreshResult batch_result = refresh_batch(batch.entries, plot_directories);
    // After a stop the workers skip the files that are left, so the counts of this batch are
    // neither added nor reported.
    if (!refreshing_enabled_.load()) {
      log_->debug("refresh_plots: Aborted");
      break;
    }
    batch_result.remaining = batch.remaining;
    total_result.loaded.insert(total_result.loaded.end(), batch_result.loaded.begin(), batch_result.loaded.end());
    total_result.processed += batch_result.processed;
    total_result.duration += batch_result.duration;
    call_refresh_callback(PlotRefreshEvents::batch_processed, batch_result);
    if (batch.remaining == 0) break;
    log_->debug("refresh_plots: Sleep {} milliseconds", refresh_parameter_.batch_sleep_milliseconds.value());
    pause(refresh_parameter_.batch_sleep_milliseconds.value());
  }

  // A stopped pass sends no done event, but still goes through the cache cleanup below.
  if (refreshing_enabled_.load()) call_refresh_callback(PlotRefreshEvents::done, total_result);
  initial_ = false;

  log_->debug("_refresh_task: cached entries before cleanup: {}", cache_.size());
  std::vector<fs::path> remove_paths;
  const double time_now = now();
  {
    // A loaded plot has its last use renewed, so its entry does not expire while it is farmed.
    // Entries of other files stay until they expire, so a plot that comes back before then need
    // not be opened again.
    std::lock_guard guard(lock_);
    for (const auto& [path, entry] : cache_.items()) {
      const bool loaded = plots_.contains(path);
      if (!loaded && entry->expired(static_cast<double>(cache_.expiry_seconds()), time_now)) {
        remove_paths.push_back(util::path_from_utf8(path));
      } else if (loaded) {
        entry->bump_last_use(time_now);
      }
    }
  }
  cache_.remove(remove_paths);
  log_->debug("_refresh_task: cached entries removed: {}", remove_paths.size());
  if (cache_.changed()) cache_.save();

  // Set at the end, so the interval counts from the end of a pass and not from its start.
  last_refresh_time_ = now();
  log_->debug("_refresh_task: total_result.loaded {}, total_result.removed {}, total_duration {:.2f} seconds",
              total_result.loaded.size(), total_result.removed.size(), total_result.duration);
}

PlotRefreshResult PlotManager::refresh_batch(const std::vector<fs::path>& plot_paths,
                                             const std::set<fs::path>& plot_directories) {
  const auto start = std::chrono::steady_clock::now();
  PlotRefreshResult result;
  result.processed = static_cast<std::int64_t>(plot_paths.size());
  // Guards result.loaded, to which the workers append; its order is therefore the order of
  // finishing and not that of the paths.
  std::mutex counter_lock;
  log_->debug("refresh_batch: {} files in directories {}", plot_paths.size(), folder_set_text(plot_directories));
  if (match_str_)
    log_->info("Only loading plots that contain \"{}\" in the file or directory name", *match_str_);

  // The plots of this batch that are loaded already, read under the plot
  // lock; the files are then opened without it, so readers of the table are
  // never held up by plot loading.
  std::vector<std::optional<PlotInfo>> loaded(plot_paths.size());
  {
    std::lock_guard guard(lock_);
    for (std::size_t i = 0; i < plot_paths.size(); ++i) {
      const auto it = plots_.find(util::path_to_utf8(plot_paths[i]));
      if (it != plots_.end()) loaded[i] = *it;
    }
  }

  // A worker draws a file number from next and writes only the slot of that number. No two share a
  // slot, so the vector needs no lock.
  std::vector<std::optional<PlotInfo>> results(plot_paths.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr first_error;
  std::mutex error_mutex;
  const auto work = [&](std::size_t worker) {
    set_current_thread_name("plot-process-" + std::to_string(worker));
    for (;;) {
      if (failed.load()) return;
      const std::size_t i = next.fetch_add(1);
      if (i >= plot_paths.size()) return;
      try {
        results[i] = process_file(plot_paths[i], loaded[i], result, counter_lock);
      } catch (...) {
        // An exception that left a thread function would end the program, so the first one is kept
        // for the caller, and the failed flag stops the other workers before their next file.
        std::lock_guard guard(error_mutex);
        if (!first_error) first_error = std::current_exception();
        failed = true;
        return;
      }
    }
  };
  {
    std::vector<std::thread> pool;
    const std::size_t workers = batch_worker_count(plot_paths.size());
    pool.reserve(workers);
    try {
      for (std::size_t w = 0; w < workers; ++w) pool.emplace_back(work, w);
    } catch (...) {
      // The threads already started are stopped and joined before the error goes on, because
      // destroying a joinable std::thread ends the program.
      failed = true;
      for (std::thread& t : pool) t.join();
      throw;
    }
    for (std::thread& t : pool) t.join();
  }
  // Thrown before the table is touched, so a failed batch adds nothing to it.
  if (first_error) std::rethrow_exception(first_error);

  {
    std::lock_guard guard(lock_);
    // The results go in under one lock after all workers have ended. Empty slots are files that
    // were skipped or refused.
    for (std::optional<PlotInfo>& info : results)
      if (info) plots_.insert_or_assign(std::move(*info));
    plot_count_ = plots_.size();
  }

  result.duration = steady_seconds_since(start);
  log_->debug(
      "refresh_batch: loaded {}, removed {}, processed {}, remaining {}, batch_size {}, duration: {:.2f} seconds",
      result.loaded.size(), result.removed.size(), result.processed, result.remaining,
      refresh_parameter_.batch_size.value(), result.duration);
  return result;
}

// Decides on one file and returns its table entry, or nothing when it is not to be farmed. The
// checks that need no file access come first. Several workers run this at once, so files_mutex_ is
// held for short looks at the records and not while a plot is opened.
std::optional<PlotInfo> PlotManager::process_file(const fs::path& file_path, const std::optional<PlotInfo>& loaded,
                                                  PlotRefreshResult& result, std::mutex& counter_lock) {
  if (!refreshing_enabled_.load()) return std::nullopt;
  const std::string path_text = util::path_to_utf8(file_path);
  if (match_str_ && path_text.find(*match_str_) == std::string::npos) return std::nullopt;
  const double retry_seconds = static_cast<double>(refresh_parameter_.retry_invalid_seconds.value());
  {
    std::lock_guard files(files_mutex_);
    // A file that failed is left alone for the retry time: with a failure at 1000 and 1200 seconds
    // to wait, it is skipped at 2199 and tried at 2200.
    const auto failed = failed_to_open_filenames_.find(file_path);
    if (failed != failed_to_open_filenames_.end() && now() - static_cast<double>(failed->second) < retry_seconds)
      return std::nullopt;
  }
  // Already in the table: handed back as it is, without a look at the file, and not added to
  // result.loaded, which names newly loaded plots.
  if (loaded) return loaded;
  const std::string filename = util::path_to_utf8(file_path.filename());
  {
    std::lock_guard files(files_mutex_);
    // A copy recorded in an earlier pass is skipped before it is opened. The folder of the loaded
    // file is not searched here, as that one is held in the entry's loaded member.
    const auto entry = plot_filename_paths_.find(filename);
    if (entry != plot_filename_paths_.end() &&
        entry->other_folders.contains(util::path_to_utf8(file_path.parent_path()))) {
      log_->debug("Skip duplicated plot {}", path_text);
      return std::nullopt;
    }
  }

  std::optional<PlotInfo> info;
  bool cache_hit = false;
  int k = 0;
  try {
    // A file that vanished since the listing is not recorded as failed, so it has no retry time to
    // wait out if it returns.
    if (!detail::path_exists(file_path)) return std::nullopt;
    const std::uint64_t file_size = fs::file_size(file_path);
    double time_modified = modification_seconds(file_path);
    Cache::EntryPtr cache_entry = cache_.get(file_path);
    cache_hit = cache_entry != nullptr;
    if (!cache_hit) {
      qvrxpos::DiskProver prover(path_text);
      log_->debug("process_file {}", path_text);
      k = prover.get_size();
      const double expected_size =
          static_cast<double>(consensus::_expected_plot_size(k).value()) * consensus::UI_ACTUAL_SPACE_CONSTANT_FACTOR;
      const int level = prover.get_compression_level();
      // If 100 GiB are expected, a file below 98 GiB is refused. It is neither cached nor recorded
      // as failed, so the next pass looks at it afresh and takes it once it has grown to full
      // size.
      if (level == 0 && k >= 30 && static_cast<double>(file_size) < 0.98 * expected_size) {
        log_->warn("Not farming plot {}. Size is {} GiB, but expected at least: {} GiB. We assume the file is being "
                   "copied.",
                   path_text, util::py_float(static_cast<double>(file_size) / kGiB),
                   util::py_float(expected_size / kGiB));
        return std::nullopt;
      }
      cache_entry = CacheEntry::from_disk_prover(prover, now(), &cache_.shared_keys());
      // Stored ahead of the checks on level and keys, so a plot refused by those can be taken from
      // the cache in the next pass and is accepted without opening once the settings or keys allow
      // it.
      cache_.update(file_path, cache_entry);
    }
    k = cache_entry->prover.get_size();
    const int level = cache_entry->prover.get_compression_level();
    const int max_level = max_compression_level_allowed_.load();
    if (level > max_level) {
      log_->warn("Not farming plot {}. Plot compression level: {}, max compression level allowed: {}.", path_text,
                 level, max_level);
      return std::nullopt;
    }
    // Uncompressed plots, level 0, pass even with a context count of 0.
    if (level > 0 && context_count_.load() == 0) {
      log_->warn("Not farming compressed plot {}. Plot compression level: {}, because parallel_decompressor_count is "
                 "set to 0 in config.yaml. Use a non-zero value to start harvesting compressed plots.",
                 path_text, level);
      return std::nullopt;
    }
    // The pool's plot records need a pool public key: a plot made for a pool
    // contract cannot be farmed here.
    if (!cache_entry->pool_public_key) {
      std::lock_guard files(files_mutex_);
      // insert reports true for a new path only, so the warning is not repeated in every pass. The
      // mark goes when the file leaves the listing or on reset.
      if (contract_plot_filenames_.insert(file_path).second)
        log_->warn("Not farming plot {}: it is made for a pool contract, not for a pool public key.", path_text);
      return std::nullopt;
    }
    KeyList farmer_keys, pool_keys;
    {
      std::lock_guard keys(keys_mutex_);
      farmer_keys = farmer_public_keys_;
      pool_keys = pool_public_keys_;
    }
    if (!contains_key(*farmer_keys, cache_entry->farmer_public_key)) {
      log_->warn("Plot {} has a farmer public key that is not in the farmer's pk list.", path_text);
      {
        std::lock_guard files(files_mutex_);
        no_key_filenames_.insert(file_path);
      }
      if (!open_no_key_filenames_) return std::nullopt;
    }
    if (cache_entry->pool_public_key && !contains_key(*pool_keys, *cache_entry->pool_public_key)) {
      log_->warn("Plot {} has a pool public key that is not in the farmer's pool pk list.", path_text);
      {
        std::lock_guard files(files_mutex_);
        no_key_filenames_.insert(file_path);
      }
      if (!open_no_key_filenames_) return std::nullopt;
    }
    {
      std::lock_guard files(files_mutex_);
      // The file has passed the key checks, so a mark from an earlier pass goes, and so does one
      // set just above when open_no_key_filenames_ let it through.
      no_key_filenames_.erase(file_path);
      const fs::path prover_path = util::path_from_utf8(cache_entry->prover.get_filename());
      const std::string prover_name = util::path_to_utf8(prover_path.filename());
      const std::string folder = util::path_to_utf8(prover_path.parent_path());
      // The search and the insertion happen under one hold of files_mutex_. Of two workers with
      // files of the same name, the first to get here has its plot loaded and the second finds
      // that entry and becomes the copy.
      auto entry = plot_filename_paths_.find(prover_name);
      if (entry == plot_filename_paths_.end()) {
        // The table keys the name by its place at the end of the path text.
        if (!cache_entry->prover.get_filename().ends_with(prover_name))
          throw ruvo::RuntimeError("the file name is not the end of the path " + path_text);
        plot_filename_paths_.insert_or_assign(FilenameCopies{cache_entry->prover, prover_name.size(), {}});
      } else {
        // With the folder recorded, later passes skip this copy at the earlier check, so the
        // warning below is not repeated for it.
        entry->other_folders.insert(folder);
        std::vector<std::string> folders = {
            util::py_str(util::path_to_utf8(util::path_from_utf8(entry->loaded.get_filename()).parent_path()))};
        for (const std::string& other : entry->other_folders) folders.push_back(util::py_str(other));
        // The list is left open here; the closing bracket stands in the log text.
        std::string list = "[";
        for (std::size_t i = 0; i < folders.size(); ++i) list += (i ? ", " : "") + folders[i];
        log_->warn("Have multiple copies of the plot {} in {}].", prover_name, list);
        return std::nullopt;
      }
    }
    if (time_modified < 0) {
      // The pool's plot records carry the time unsigned: a file dated before
      // 1970 (a wrong clock, an odd copy tool) is farmed as of the epoch
      // instead of failing every plot list that holds it. Logged once per
      // load, as a loaded plot is not looked at again.
      log_->warn("Plot {} has a modification time before 1970 ({:.0f} s); it is reported as 0.", path_text,
                 time_modified);
      time_modified = 0;
    }
    info = PlotInfo{cache_entry->prover, cache_entry->pool_public_key, cache_entry->pool_contract_puzzle_hash,
                    cache_entry->plot_public_key, file_size, time_modified};
    cache_entry->bump_last_use(now());
    {
      std::lock_guard counter(counter_lock);
      result.loaded.push_back(*info);
    }
    std::lock_guard files(files_mutex_);
    // A retry that worked clears the record of the earlier failure.
    failed_to_open_filenames_.erase(file_path);
  } catch (const std::exception& e) {
    log_->error("Failed to open file {}. {} {}", path_text, e.what(), trace_of(e));
    // One unreadable file is recorded and skipped and does not end the batch. The time is rounded
    // down, so a failure at 1000.9 counts as 1000 and the retry can come up to a second early.
    std::lock_guard files(files_mutex_);
    failed_to_open_filenames_.insert_or_assign(file_path, static_cast<std::int64_t>(std::floor(now())));
    return std::nullopt;
  }
  log_->debug("Found plot {} of size {}, cache_hit: {}", path_text, k, util::py_bool(cache_hit));
  return info;
}

}  // namespace ruvo::plotting
