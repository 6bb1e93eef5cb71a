// Plotting benchmark: makes one plot and prints wall time, peak memory (the
// process's resident set, and the most bytes the program held allocated at
// once) and the plot's size per table-7 entry; with --floor also the single-thread floor of
// the plot's computing (see usage()). The folders it makes for the run are
// removed at the end.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <atomic>
#include <new>

#include "qvrxpos/construction.hpp"
#include "qvrxpos/disk_plotter.hpp"
#include "qvrxpos/disk_prover.hpp"
#include "qvrxpos/file_io.hpp"
#include "qvrxpos/plot_format.hpp"

// Bytes held allocated through operator new, and the most held at once:
// beside the resident set, which also counts the program's code and what
// the C library keeps free for reuse, this is what the buffer setting bounds.
namespace heap {

std::atomic<std::uint64_t> held{0}, peak{0};

void* counted(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  const std::uint64_t size = malloc_usable_size(p);
  const std::uint64_t now = held.fetch_add(size, std::memory_order_relaxed) + size;
  std::uint64_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
  return p;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  held.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

void* aligned(std::size_t size, std::align_val_t alignment) {
  const auto a = std::max<std::size_t>(std::size_t(alignment), sizeof(void*));
  return counted(std::aligned_alloc(a, (size + a - 1) / a * a));
}

// The peak from now on.
void restart() { peak.store(held.load()); }

}  // namespace heap

void* operator new(std::size_t size) { return heap::counted(std::malloc(std::max<std::size_t>(size, 1))); }
void* operator new[](std::size_t size) { return heap::counted(std::malloc(std::max<std::size_t>(size, 1))); }
void* operator new(std::size_t size, std::align_val_t a) { return heap::aligned(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return heap::aligned(size, a); }
void operator delete(void* p) noexcept { heap::release(p); }
void operator delete[](void* p) noexcept { heap::release(p); }
void operator delete(void* p, std::size_t) noexcept { heap::release(p); }
void operator delete[](void* p, std::size_t) noexcept { heap::release(p); }
void operator delete(void* p, std::align_val_t) noexcept { heap::release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { heap::release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { heap::release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { heap::release(p); }

namespace {

std::uint64_t arg(int argc, char** argv, const std::string& name, std::uint64_t fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return std::strtoull(argv[i + 1], nullptr, 10);
  }
  return fallback;
}

std::string text_arg(int argc, char** argv, const std::string& name, const std::string& fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return fallback;
}

bool flag(int argc, char** argv, const std::string& name) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == name) return true;
  }
  return false;
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Per thread of this process: nanoseconds on a CPU and waiting for one (run
// queue), from Linux's schedstat; empty where that is not available.
struct ThreadTimes {
  double run = 0, queued = 0;
};
using Snapshot = std::map<int, ThreadTimes>;

Snapshot thread_times() {
  Snapshot out;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream in(entry.path() / "schedstat");
    double run = 0, queued = 0;
    if (in >> run >> queued) out[std::atoi(entry.path().filename().c_str())] = {run / 1e9, queued / 1e9};
  }
  return out;
}

// Wall time of each phase of the plotter and, per thread, its time on a CPU,
// so that one sees where the threads wait: a thread that neither runs nor
// waits for a CPU sleeps (on the other threads or on the disk).
class PhaseTimes {
 public:
  void start(const std::string& name) {
    close();
    name_ = name;
    at_ = std::chrono::steady_clock::now();
    before_ = thread_times();
  }
  void close() {
    if (name_.empty()) return;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - at_).count();
    const Snapshot after = thread_times();
    Phase p{name_, wall, 0, 0, 0, {}};
    for (const auto& [tid, t] : after) {
      const auto it = before_.find(tid);
      const ThreadTimes b = it == before_.end() ? ThreadTimes{} : it->second;
      const double run = t.run - b.run, queued = t.queued - b.queued;
      if (run < 1e-4 && queued < 1e-4) continue;  // not taking part
      p.cpu += run;
      p.queued += queued;
      p.sleeping += std::max(0.0, wall - run - queued);
      p.per_thread.push_back(run);
    }
    std::sort(p.per_thread.rbegin(), p.per_thread.rend());
    phases_.push_back(p);
    name_.clear();
  }
  void print() const {
    std::printf("  phases: wall, CPU of all threads, their waits for a CPU and sleeps, each thread's CPU / wall\n");
    for (const auto& p : phases_) {
      std::printf("    %-12s wall %6.3fs cpu %7.3fs runq %6.3fs sleep %6.3fs |", p.name.c_str(), p.wall, p.cpu,
                  p.queued, p.sleeping);
      for (double run : p.per_thread) std::printf(" %3.0f", p.wall > 0 ? 100 * run / p.wall : 0.0);
      std::printf("\n");
    }
  }

 private:
  struct Phase {
    std::string name;
    double wall, cpu, queued, sleeping;
    std::vector<double> per_thread;
  };
  std::string name_;
  std::chrono::steady_clock::time_point at_;
  Snapshot before_;
  std::vector<Phase> phases_;
};

// Largest sum of the sizes of the files in the run's folders seen while the
// plot is made, sampled every 20 ms from another thread.
class DiskPeak {
 public:
  explicit DiskPeak(std::vector<std::string> folders) : folders_(std::move(folders)) {
    std::sort(folders_.begin(), folders_.end());
    folders_.erase(std::unique(folders_.begin(), folders_.end()), folders_.end());
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~DiskPeak() { stop(); }
  std::uint64_t stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
    return peak_;
  }

 private:
  void sample() {
    std::uint64_t total = 0;
    for (const auto& folder : folders_) {
      std::error_code error;
      for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::uint64_t size = entry.file_size(error);
        if (!error) total += size;
      }
    }
    if (total > peak_) {
      peak_ = total;
      peak_at_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }
  }
  std::vector<std::string> folders_;
  std::atomic<bool> stop_{false};
  std::uint64_t peak_ = 0;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::thread thread_;

 public:
  double peak_at_ = 0;  // seconds from the start
};

void usage() {
  std::printf(
      "usage: bench_plotting [--k K] [--threads N] [--buffer MiB] [--buckets N]\n"
      "                      [--tmp DIR] [--tmp2 DIR] [--final DIR] [--keep] [--floor]\n"
      "                      [--phases] [--disk]\n"
      "  --k K        plot size (default 20)\n"
      "  --threads N  worker threads (default 2)\n"
      "  --buffer MiB memory budget (default 3389)\n"
      "  --buckets N  least bucket count (default 128)\n"
      "  --tmp DIR, --tmp2 DIR, --final DIR\n"
      "               folders (default: qvrxpos-bench in the system's temporary folder);\n"
      "               folders made for the run are removed at the end\n"
      "  --keep       keep the plot file (and its folder)\n"
      "  --floor      also time, on one thread and in memory, what any plotter must compute:\n"
      "               f1 of every x, one pair hash per entry of tables 2..7 and a sort by y\n"
      "               of each table's entries (16-byte records); prints wall / floor\n"
      "  --phases     per phase of the plotter: wall time, CPU time of all threads, their\n"
      "               time waiting for a CPU and asleep, and each thread's CPU / wall in %%\n"
      "  --disk       the largest sum of the sizes of the files in the run's folders while\n"
      "               the plot was made, against the plot's size (sampled every 20 ms)\n");
}

struct Floor {
  double f1 = 0, hashes = 0, sorts = 0;
  double total() const { return f1 + hashes + sorts; }
};

// Single-thread seconds of f1 over [0, 2^k), one combine per entry of tables
// 2..7 and a std::sort by y of each table's entries, sized like the plot's
// tables. Filling the sort input is not counted.
Floor floor_seconds(const qvrxpos::PlotId& id, int k, const qvrxpos::PlotStats& stats) {
  using clock = std::chrono::steady_clock;
  auto since = [](clock::time_point start) { return std::chrono::duration<double>(clock::now() - start).count(); };
  Floor floor;
  std::uint64_t sink = 0;
  auto start = clock::now();
  const qvrxpos::F1 f1(id, k);
  const std::uint64_t n = std::uint64_t(1) << k;
  std::vector<std::uint64_t> ys(1 << 16);
  for (std::uint64_t x = 0; x < n; x += ys.size()) {
    const std::size_t count = std::size_t(std::min<std::uint64_t>(ys.size(), n - x));
    f1.range(x, count, ys.data());
    sink += ys[0];
  }
  floor.f1 = since(start);
  start = clock::now();
  std::uint64_t meta_left[qvrxpos::kMetaWords] = {1, 2, 3, 4}, meta_right[qvrxpos::kMetaWords] = {5, 6, 7, 8};
  std::uint64_t meta_out[qvrxpos::kMetaWords];
  for (int t = 1; t <= 6; ++t) {
    for (std::uint64_t i = 0; i < stats.table_sizes[t + 1]; ++i) {
      meta_left[0] = i;
      sink += qvrxpos::combine(k, t, i, meta_left, meta_right, meta_out);
    }
  }
  floor.hashes = since(start);
  struct Record {
    std::uint64_t y, rest;
  };
  std::mt19937_64 random(1);
  std::vector<Record> records;
  for (int t = 1; t <= 7; ++t) {
    records.resize(stats.table_sizes[t]);
    for (auto& r : records) r = {random() >> (64 - k - qvrxpos::kExtraBits), random()};
    start = clock::now();
    std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.y < b.y; });
    floor.sorts += since(start);
    sink += records.empty() ? 0 : records[0].rest;
  }
  if (sink == 42) std::printf(" ");  // keeps the work
  return floor;
}

}  // namespace

int main(int argc, char** argv) {
  if (flag(argc, argv, "--help") || flag(argc, argv, "-h")) {
    usage();
    return 0;
  }
  const int k = int(arg(argc, argv, "--k", 20));
  const auto threads = std::uint32_t(arg(argc, argv, "--threads", 2));
  const auto buffer = std::uint32_t(arg(argc, argv, "--buffer", 3389));
  const auto buckets = std::uint32_t(arg(argc, argv, "--buckets", 128));
  const std::string base = (std::filesystem::temp_directory_path() / "qvrxpos-bench").string();
  const std::string tmp = text_arg(argc, argv, "--tmp", base);
  const std::string tmp2 = text_arg(argc, argv, "--tmp2", tmp);
  const std::string final_dir = text_arg(argc, argv, "--final", tmp);
  // Folders made here are removed at the end, deepest first and only when
  // empty (another benchmark may share the default folder); folders that
  // were there before are left alone.
  std::vector<std::filesystem::path> made;
  for (const auto& d : {tmp, tmp2, final_dir}) {
    for (std::filesystem::path p = std::filesystem::absolute(d).lexically_normal();
         !p.empty() && !std::filesystem::exists(p) && p != p.parent_path(); p = p.parent_path()) {
      if (std::find(made.begin(), made.end(), p) == made.end()) made.push_back(p);
    }
    std::filesystem::create_directories(d);
  }
  std::sort(made.begin(), made.end(), [](const auto& a, const auto& b) { return a.native().size() > b.native().size(); });
  const bool keep = flag(argc, argv, "--keep");

  qvrxpos::PlotId id{};
  for (int i = 0; i < 32; ++i) id[i] = std::uint8_t(i * 7 + k);
  const std::string filename = "bench-k" + std::to_string(k) + ".planet";
  std::filesystem::remove(std::filesystem::path(final_dir) / filename);
  std::ostringstream progress;
  qvrxpos::PlotterOptions options;
  options.output = &progress;
  qvrxpos::PlotStats stats;
  options.stats = &stats;
  std::optional<DiskPeak> disk;
  if (flag(argc, argv, "--disk")) disk.emplace(std::vector<std::string>{tmp, tmp2, final_dir});
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = cpu_seconds();
  std::string steps;
  // Each step's start in wall time and in the process's CPU time (user and
  // system, all threads): on a busy machine the CPU time still shows the work.
  options.on_step = [&](const std::string& step) {
    const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char text[96];
    std::snprintf(text, sizeof text, " %s@%.2fs(cpu %.2fs)", step.c_str(), at, cpu_seconds() - cpu_start);
    steps += text;
  };
  PhaseTimes phases;
  options.on_phase = [&](const std::string& name) { phases.start(name); };
  heap::restart();
  qvrxpos::DiskPlotter().create_plot_disk(tmp, tmp2, final_dir, filename, k, {}, id, buffer,
                                          buckets, 65536, threads, false, options);
  phases.close();
  const std::uint64_t heap_peak = heap::peak.load();
  const std::uint64_t disk_peak = disk ? disk->stop() : 0;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const std::string path = (std::filesystem::path(final_dir) / filename).string();
  const std::uint64_t size = std::filesystem::file_size(path);
  qvrxpos::DiskProver prover(path);
  // Sizes per stored table from the header.
  const qvrxpos::File file = qvrxpos::File::open_read(path);
  std::vector<std::uint8_t> head(qvrxpos::kMaxHeaderBytes);
  head.resize(file.read_some_at(head.data(), head.size(), 0));
  const qvrxpos::PlotHeader header = qvrxpos::parse_header(head, size);
  const double roots = double(header.tables[6].entries);
  double minimum_bits = 0;
  for (int i = 0; i < 7; ++i) minimum_bits += double(header.tables[i].entries) * (k + 2);
  std::printf("k=%d threads=%u buffer=%uMiB wall=%.2fs peak_rss=%.1fMiB peak_heap=%.1fMiB file=%llu bytes "
              "bytes_per_root=%.3f data_bytes_per_root=%.3f vs_minimum=%.3f\n",
              k, threads, buffer, seconds, double(usage.ru_maxrss) / 1024.0, double(heap_peak) / (1 << 20),
              static_cast<unsigned long long>(size), double(size) / roots,
              double(header.data_end) / roots, double(header.data_end) * 8 / minimum_bits);
  std::printf("  steps:%s end@%.2fs(cpu %.2fs)\n", steps.c_str(), seconds, cpu_seconds() - cpu_start);
  if (flag(argc, argv, "--phases")) phases.print();
  if (disk) {
    std::printf("  peak_disk=%llu bytes (%.3f x the plot) at %.2fs\n", static_cast<unsigned long long>(disk_peak),
                double(disk_peak) / double(size), disk->peak_at_);
  }
  for (int i = 0; i < 7; ++i) {
    const auto& t = header.tables[i];
    std::printf("  S%d entries=%llu park_bytes=%zu rice=%d bits_per_entry=%.3f overflow=%llu\n",
                i + 1, static_cast<unsigned long long>(t.entries), t.park.park_bytes(), t.park.rice,
                t.entries ? double(t.parks() * t.park.park_bytes() * 8) / double(t.entries) : 0.0,
                static_cast<unsigned long long>(t.overflow_count));
  }
  if (flag(argc, argv, "--floor")) {
    const Floor floor = floor_seconds(id, k, stats);
    std::printf("  floor(1 thread)=%.2fs (f1 %.2fs, hashes %.2fs, sorts %.2fs) wall/floor=%.3f\n", floor.total(),
                floor.f1, floor.hashes, floor.sorts, seconds / floor.total());
  }
  if (!keep) {
    std::filesystem::remove(path);
    std::error_code error;
    for (const auto& folder : made) std::filesystem::remove(folder, error);
  }
  return 0;
}
