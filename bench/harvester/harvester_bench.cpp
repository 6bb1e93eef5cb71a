// Harvester benchmark: the time from a signage point's arrival at the handler
// to its farming_info, with 1 to 100 000 plots and filter prefix bits 0 and
// 9; the plot refresh cold and from the plot cache; the plot list request;
// the longest stall of the event loop while each of these runs; and the
// memory that each loaded plot takes.
//
// The plots are one real k=18 plot and copies of it whose header carries
// another plot id (so the plot filter treats each copy as a plot of its
// own); the copies answer lookups like the original, though their proofs
// would not verify (the lookup drops them: proofs/sp counts only the
// original's). Every quality is made to qualify (difficulty 1, huge sub-slot
// iterations), so each passing plot also has its full proofs read: the
// costly case. A k=18 plot takes about 4 MB, so from 10 000 plots on only
// the copies that pass the filter of one of the benchmark's signage points
// hold the plot's data; the others are the header and a hole of the plot's
// length (sparse files), which loading and listing never read. Those counts
// run the filter bits 9, 0 with qualities only (every plot's lookup, most of
// them on holes, gives the event loop one result per plot to handle), and
// 255 bits (lookups "none": no plot passes, the time is the filter pass
// alone). QUORVEX_BENCH_MAX_PLOTS leaves out the
// larger counts. Files go to a fresh folder under the temporary
// folder (QUORVEX_BENCH_DIR overrides), removed at the end; the largest
// folder takes about 5 GB.
//
// Memory per plot: the growth of the heap in use (mallinfo2) and of the
// resident set from before the harvester is made to the loaded table,
// divided by the plot count (the lookup threads' stacks included, and the
// plot-list sync queued for a pool, which this benchmark never connects:
// about 450 B of each plot's figure); the resident set also after
// malloc_trim, without the free pages the loading's transient buffers left
// behind.
//
// A main with figures (not Google Benchmark): every figure needs a plot
// table that takes seconds to build.

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/logger.hpp"
#include "qvrx_rs/bls/bls.hpp"
#include "qvrxpos/disk_plotter.hpp"
#include "qvrxpos/plot_format.hpp"
#include "ruvo/consensus/default_constants.hpp"
#include "ruvo/plotting/manager.hpp"
#include "ruvo/plotting/plot_memo.hpp"
#include "ruvo/pool/harvester.hpp"
#include "ruvo/pool/harvester_api.hpp"
#include "ruvo/protocols/farmer_protocol.hpp"
#include "ruvo/types/blockchain_format/proof_of_space.hpp"
#include "ruvo/wallet/derive_keys.hpp"
#include "thread_times.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

qvrx_rs::PrivateKey key_from_seed(std::uint8_t seed) { return qvrx_rs::AugSchemeMPL::key_gen(ruvo::Bytes(32, seed)); }

struct Keys {
  qvrx_rs::PrivateKey master = key_from_seed(1);
  qvrx_rs::G1Element farmer_pk = ruvo::wallet::master_sk_to_farmer_sk(master).get_g1();
  qvrx_rs::G1Element pool_pk = ruvo::wallet::master_sk_to_pool_sk(master).get_g1();
};

// One real k=18 plot of the keys, in `folder`.
fs::path make_plot(const Keys& keys, const fs::path& folder) {
  const auto plot_master = key_from_seed(2);
  const auto local_pk = ruvo::wallet::master_sk_to_local_sk(plot_master).get_g1();
  const auto plot_pk = ruvo::types::blockchain_format::generate_plot_public_key(local_pk, keys.farmer_pk);
  const auto plot_id = ruvo::types::blockchain_format::calculate_plot_id_pk(keys.pool_pk, plot_pk);
  const auto memo = ruvo::plotting::stream_plot_info_pk(keys.pool_pk, keys.farmer_pk, plot_master);
  const std::string name = "quorvex-" + plot_id.hex() + ".planet";
  std::ostringstream quiet;
  qvrxpos::PlotterOptions options;
  options.output = &quiet;
  qvrxpos::DiskPlotter().create_plot_disk(folder.string(), folder.string(), folder.string(), name, 18, memo,
                                          plot_id.array(), 256, 16, 65536, 4, false, options);
  return folder / name;
}

// The signage points of one figure: round r of `rounds`.
ruvo::pool::NewSignagePointHarvester signage_point(int r, int prefix_bits, bool full_proofs) {
  return ruvo::pool::NewSignagePointHarvester{
      qvrx_rs::bytes32(ruvo::Bytes(32, static_cast<std::uint8_t>(r + 1))),
      qvrx_rs::uint64(1),
      // Huge sub-slot iterations: every quality qualifies; 64: none does.
      qvrx_rs::uint64(full_proofs ? std::uint64_t{1} << 63 : 64),
      qvrx_rs::uint8(0),
      qvrx_rs::bytes32(ruvo::Bytes(32, static_cast<std::uint8_t>(200 - r))),
      std::nullopt,
      qvrx_rs::uint8(prefix_bits)};
}

// True when the plot id passes the filter of one of the first `rounds`
// signage points at `prefix_bits`.
bool passes_some_round(const qvrx_rs::bytes32& plot_id, int prefix_bits, int rounds) {
  for (int r = 0; r < rounds; ++r) {
    const auto sp = signage_point(r, prefix_bits, true);
    if (ruvo::types::blockchain_format::passes_plot_filter(prefix_bits, plot_id, sp.challenge_hash, sp.sp_hash))
      return true;
  }
  return false;
}

// Copies of `original` into `folder` until it holds `count` plot files, each
// with a plot id of its own in the header. With `sparse_rounds` > 0 only the
// copies that pass the filter (bits 9) of one of that many rounds get the
// plot's data; the others are the header and a hole.
void fill_folder(const fs::path& original, const fs::path& folder, std::size_t count, int sparse_rounds) {
  std::ifstream in(original, std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const ruvo::ByteView bytes(reinterpret_cast<const std::uint8_t*>(whole.data()), whole.size());
  const std::size_t header_size = qvrxpos::header_length(bytes.first(qvrxpos::kHeaderPrefixBytes));
  qvrxpos::PlotHeader header = qvrxpos::parse_header(bytes.first(header_size), bytes.size());
  std::size_t existing = 0;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".planet") ++existing;
  for (std::size_t i = existing; i < count; ++i) {
    for (int b = 0; b < 8; ++b) header.id[b] = static_cast<std::uint8_t>((i + 1) >> (8 * b));
    const ruvo::Bytes new_header = qvrxpos::serialize_header(header);
    if (new_header.size() != header_size) throw std::runtime_error("header size changed");
    const fs::path path = folder / ("copy-" + std::to_string(i) + ".planet");
    const bool with_data = sparse_rounds == 0 || passes_some_round(qvrx_rs::bytes32(header.id), 9, sparse_rounds);
    {
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(new_header.data()), static_cast<std::streamsize>(new_header.size()));
      if (with_data)
        out.write(whole.data() + header_size, static_cast<std::streamsize>(whole.size() - header_size));
    }
    if (!with_data) fs::resize_file(path, whole.size());
  }
}

void write_config(const fs::path& root, const fs::path& plot_folder) {
  std::ofstream out(root / "config.yaml");
  out << "directories:\n- " << plot_folder.string() << "\n";
}

nlohmann::json service_config() {
  return {{"plots_refresh_parameter",
           {{"interval_seconds", 120}, {"retry_invalid_seconds", 1200}, {"batch_size", 300},
            {"batch_sleep_milliseconds", 1}}},
          {"num_threads", 30},
          {"parallel_read", true}};
}

// Heap bytes in use and resident bytes of the process.
struct MemoryUse {
  double heap = 0, resident = 0;
  static MemoryUse now() {
    MemoryUse use;
    use.heap = static_cast<double>(mallinfo2().uordblks);
    std::ifstream statm("/proc/self/statm");
    double pages = 0, resident_pages = 0;
    statm >> pages >> resident_pages;
    use.resident = resident_pages * static_cast<double>(::sysconf(_SC_PAGESIZE));
    return use;
  }
};

// The longest time the event loop was held up, and how the loop thread spent
// that stretch: running, or waiting in the run queue for a processor (ms;
// the rest of the stretch it was blocked, e.g. on a lock or a page).
struct Stall {
  double held = 0, ran = 0, waited = 0;
  bool known = false;  // ran and waited measured
  void take_longer(const Stall& other) {
    if (other.held > held) *this = other;
  }
};

// Runs the io_context until `done`, with a 1 ms ticker beside the work; the
// longest gap between two ticks beyond the 1 ms is the longest the loop was
// held up.
Stall run_until(asio::io_context& io, const bool& done) {
  Stall longest;
  bool stop = false;
  // From now: work spawned before the ticker runs first, and a handler that
  // holds the loop from its very start must count too.
  const auto started = Clock::now();
  const ThreadTimes times_started = current_thread_times();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        auto last = started;
        ThreadTimes last_times = times_started;
        // At least one tick: a handler that never yields has ended before
        // the ticker first runs, and all of its time held the loop.
        do {
          timer.expires_after(std::chrono::milliseconds(1));
          co_await timer.async_wait(asio::use_awaitable);
          const auto now = Clock::now();
          const ThreadTimes now_times = current_thread_times();
          Stall gap;
          gap.held = std::chrono::duration<double, std::milli>(now - last).count() - 1.0;
          gap.known = now_times.known && last_times.known;
          gap.ran = now_times.ran_ms - last_times.ran_ms;
          gap.waited = now_times.waited_ms - last_times.waited_ms;
          longest.take_longer(gap);
          last = now;
          last_times = now_times;
        } while (!stop);
      },
      asio::detached);
  io.restart();
  while (!done) io.run_one();
  stop = true;
  while (io.run_one() > 0) {
  }
  longest.held = std::max(longest.held, 0.0);
  return longest;
}

// Starts the refresh and waits until the table holds `count` plots; seconds.
// `start_ms` is how long start_refreshing held its caller (the event loop, in
// the service).
double load_plots(ruvo::pool::Harvester& harvester, const Keys& keys, std::size_t count, double& start_ms) {
  auto& manager = harvester.plot_manager();
  manager.set_public_keys({keys.farmer_pk}, {keys.pool_pk});
  const auto start = Clock::now();
  manager.start_refreshing(5);
  start_ms = seconds_since(start) * 1000.0;
  while (manager.plot_count() < count) {
    if (seconds_since(start) > 1800) throw std::runtime_error("plots did not load");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double took = seconds_since(start);
  manager.stop_refreshing();
  return took;
}

struct Figures {
  double mean = 0, median = 0, max = 0;
  double passed = 0, proofs = 0;
  Stall stall;  // the longest event-loop stall
};

// Runs `rounds` signage points one after another; times each from the call to
// the farming_info.
Figures time_signage_points(asio::io_context& io, ruvo::pool::HarvesterAPI& api, int prefix_bits, int rounds,
                            bool full_proofs) {
  std::vector<double> times;
  Figures f;
  double passed = 0, proofs = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto sp = signage_point(r, prefix_bits, full_proofs);
    Clock::time_point start, farming_info;
    std::size_t sent_proofs = 0;
    bool done = false;
    const ruvo::pool::MessageSink sink = [&](ruvo::protocols::Message m) -> asio::awaitable<bool> {
      if (m.type.value() == ruvo::protocols::message_type_value(ruvo::protocols::ProtocolMessageTypes::farming_info)) {
        farming_info = Clock::now();
        const auto info = ruvo::util::from_bytes<ruvo::protocols::FarmingInfo>(m.data);
        passed += info.passed.value();
      } else {
        ++sent_proofs;
      }
      co_return true;
    };
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          start = Clock::now();
          co_await api.new_signage_point(sp, sink);
          done = true;
        },
        asio::detached);
    f.stall.take_longer(run_until(io, done));
    proofs += static_cast<double>(sent_proofs);
    times.push_back(std::chrono::duration<double, std::milli>(farming_info - start).count());
  }
  std::sort(times.begin(), times.end());
  f.mean = std::accumulate(times.begin(), times.end(), 0.0) / static_cast<double>(times.size());
  f.median = times[times.size() / 2];
  f.max = times.back();
  f.passed = passed / rounds;
  f.proofs = proofs / rounds;
  return f;
}

// The plot list request: ms until the answer, and the longest loop stall.
std::pair<double, Stall> time_request_plots(asio::io_context& io, ruvo::pool::HarvesterAPI& api,
                                             std::size_t& listed) {
  bool done = false;
  double took = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const auto start = Clock::now();
        const ruvo::pool::RequestPlots request{};
        const ruvo::protocols::Message message = co_await api.request_plots(request);
        took = seconds_since(start) * 1000.0;
        // The plot count is the list's length prefix; decoding the records
        // here would put their point checks on the loop being measured.
        listed = 0;
        for (std::size_t i = 0; i < 4 && i < message.data.size(); ++i) listed = (listed << 8) | message.data[i];
        done = true;
      },
      asio::detached);
  const Stall stall = run_until(io, done);
  return {took, stall};
}

}  // namespace

int main() {
  ruvo::set_root_level(spdlog::level::critical);
  const fs::path base = std::getenv("QUORVEX_BENCH_DIR")
                            ? fs::path(std::getenv("QUORVEX_BENCH_DIR"))
                            : fs::temp_directory_path() / ("quorvex-harvester-bench-" + std::to_string(::getpid()));
  fs::create_directories(base / "plot");
  const Keys keys;
  auto start = Clock::now();
  const fs::path original = make_plot(keys, base / "plot");
  std::printf("k=18 plot made in %.2f s (%.1f MiB)\n", seconds_since(start),
              static_cast<double>(fs::file_size(original)) / (1024.0 * 1024.0));

  std::printf("\nsignage point to farming_info (ms), 30 lookup threads; proofs: every quality fetches its full\n"
              "proof; qualities: no quality qualifies, so only qualities are read; stall: the longest time\n"
              "the event loop was held up during the rounds (ms); ran, waited: of that stretch, the loop\n"
              "thread's time on a processor and in the run queue waiting for one (the rest it was blocked)\n");
  std::printf("%6s %5s %10s %7s %9s %9s %9s %9s %9s %8s %7s %7s\n", "plots", "bits", "lookups", "rounds", "mean",
              "median", "max", "passed", "proofs/sp", "stall", "ran", "waited");
  std::vector<std::string> refresh_lines;
  // QUORVEX_BENCH_MAX_PLOTS leaves out the larger counts.
  const std::size_t max_plots =
      std::getenv("QUORVEX_BENCH_MAX_PLOTS") ? std::stoul(std::getenv("QUORVEX_BENCH_MAX_PLOTS")) : 100000;
  for (const std::size_t count :
       {std::size_t{1}, std::size_t{100}, std::size_t{1000}, std::size_t{10000}, std::size_t{100000}}) {
    if (count > max_plots) break;
    const bool large = count >= 10000;
    const int rounds_bits9 = count >= 100000 ? 6 : (large ? 20 : 200);
    const fs::path folder = base / ("plots-" + std::to_string(count));
    fs::create_directories(folder);
    fs::copy_file(original, folder / original.filename(), fs::copy_options::overwrite_existing);
    fill_folder(original, folder, count, large ? rounds_bits9 : 0);
    const fs::path root = base / ("root-" + std::to_string(count));
    fs::create_directories(root);
    write_config(root, folder);

    asio::io_context io;
    // The baseline without the free pages the previous count left behind, so
    // that their reuse does not hide the table's own growth.
    ::malloc_trim(0);
    const MemoryUse before = MemoryUse::now();
    auto harvester =
        std::make_unique<ruvo::pool::Harvester>(root, service_config(), ruvo::consensus::DEFAULT_CONSTANTS());
    auto api = std::make_unique<ruvo::pool::HarvesterAPI>(*harvester);
    double cold_start_ms = 0;
    const double cold = load_plots(*harvester, keys, count, cold_start_ms);
    const MemoryUse loaded = MemoryUse::now();
    // What stays resident once the allocator hands back the pages that the
    // loading's transient buffers left free.
    ::malloc_trim(0);
    const MemoryUse trimmed = MemoryUse::now();
    for (const int bits : {0, 9, 255}) {
      // 255 bits: no plot passes, so the time is the filter pass alone.
      if (!large && bits == 255) continue;
      for (const bool full_proofs : {true, false}) {
        if (bits == 255 && !full_proofs) continue;
        // Every plot passes 0 bits; of the large tables' sparse copies only
        // the qualities are asked for (a hole answers with none, or fails
        // like a damaged plot): the figure is the handling of one lookup
        // result per plot.
        if (large && bits == 0 && full_proofs) continue;
        const int rounds = bits == 9 ? rounds_bits9
                                     : (bits == 255 ? 20 : (large ? (count >= 100000 ? 3 : 5) : (count >= 1000 ? 10 : 40)));
        const Figures f = time_signage_points(io, *api, bits, rounds, full_proofs);
        std::printf("%6zu %5d %10s %7d %9.3f %9.3f %9.3f %9.2f %9.2f %8.2f", count, bits,
                    bits == 255 ? "none" : (full_proofs ? "proofs" : "qualities"), rounds, f.mean, f.median, f.max, f.passed, f.proofs,
                    f.stall.held);
        if (f.stall.known)
          std::printf(" %7.2f %7.2f\n", f.stall.ran, f.stall.waited);
        else
          std::printf(" %7s %7s\n", "-", "-");
        std::fflush(stdout);
      }
    }

    if (count >= 1000) {
      std::size_t listed = 0;
      const auto [list_ms, list_stall] = time_request_plots(io, *api, listed);
      char line[512];
      std::snprintf(line, sizeof line,
                    "%6zu plots: request_plots %.1f ms (%zu listed, loop stall %.1f ms); memory per plot: heap %.0f "
                    "B, resident %.0f B (%.0f B after malloc_trim)",
                    count, list_ms, listed, list_stall.held, (loaded.heap - before.heap) / static_cast<double>(count),
                    (loaded.resident - before.resident) / static_cast<double>(count),
                    (trimmed.resident - before.resident) / static_cast<double>(count));
      refresh_lines.emplace_back(line);
      // The refresh: cold above (no cache file), now from the cache the first
      // pass saved, with a harvester made anew (a restart of the service).
      api.reset();
      harvester->plot_manager().reset();
      harvester.reset();
      ruvo::pool::Harvester cached(root, service_config(), ruvo::consensus::DEFAULT_CONSTANTS());
      double warm_start_ms = 0;
      const double warm = load_plots(cached, keys, count, warm_start_ms);
      std::snprintf(line, sizeof line,
                    "%6zu plots: refresh cold %.3f s, from the cache %.3f s; start_refreshing held its caller "
                    "%.1f ms cold, %.1f ms with the cache",
                    count, cold, warm, cold_start_ms, warm_start_ms);
      refresh_lines.emplace_back(line);
    }
    fs::remove_all(folder);
  }
  std::printf("\n");
  for (const std::string& line : refresh_lines) std::printf("%s\n", line.c_str());
  fs::remove_all(base);
  return 0;
}
