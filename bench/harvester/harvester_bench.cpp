// Harvester benchmark: the time from a signage point's arrival at the handler
// to its farming_info, with 1, 100 and 1000 plots and filter prefix bits 0
// and 9; and the plot refresh of 1000 plot files, cold and from the plot
// cache.
//
// The plots are one real k=18 plot and copies of it whose header carries
// another plot id (so the plot filter treats each copy as a plot of its
// own); the copies answer lookups like the original, though their proofs
// would not verify. Every quality is made to qualify (difficulty 1, huge
// sub-slot iterations), so each passing plot also has its full proofs read:
// the costly case. Files go to a fresh folder under the temporary folder
// (QUORVEX_BENCH_DIR overrides), removed at the end; 1000 copies of a k=18
// plot take about 4 GB.
//
// A main with figures (not Google Benchmark): every figure needs a plot
// table that takes seconds to build.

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
#include <unistd.h>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/logger.hpp"
#include "qvrx_rs/bls/bls.hpp"
#include "qvrxpos/disk_plotter.hpp"
#include "qvrxpos/plot_format.hpp"
#include "ruvo/consensus/default_constants.hpp"
#include "ruvo/types/blockchain_format/proof_of_space.hpp"
#include "ruvo/plotting/manager.hpp"
#include "ruvo/plotting/plot_memo.hpp"
#include "ruvo/pool/harvester.hpp"
#include "ruvo/pool/harvester_api.hpp"
#include "ruvo/protocols/farmer_protocol.hpp"
#include "ruvo/wallet/derive_keys.hpp"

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

// Copies of `original` into `folder` until it holds `count` plot files, each
// with a plot id of its own in the header.
void fill_folder(const fs::path& original, const fs::path& folder, std::size_t count) {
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
    std::ofstream out(folder / ("copy-" + std::to_string(i) + ".planet"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(new_header.data()), static_cast<std::streamsize>(new_header.size()));
    out.write(whole.data() + header_size, static_cast<std::streamsize>(whole.size() - header_size));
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

// Starts the refresh and waits until the table holds `count` plots; seconds.
double load_plots(ruvo::pool::Harvester& harvester, const Keys& keys, std::size_t count) {
  auto& manager = harvester.plot_manager();
  manager.set_public_keys({keys.farmer_pk}, {keys.pool_pk});
  const auto start = Clock::now();
  manager.start_refreshing(5);
  while (manager.plot_count() < count) {
    if (seconds_since(start) > 600) throw std::runtime_error("plots did not load");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double took = seconds_since(start);
  manager.stop_refreshing();
  return took;
}

struct Figures {
  double mean = 0, median = 0, max = 0;
  double passed = 0, proofs = 0;
};

// Runs `rounds` signage points one after another; times each from the call to
// the farming_info.
Figures time_signage_points(asio::io_context& io, ruvo::pool::HarvesterAPI& api, int prefix_bits, int rounds,
                            bool full_proofs) {
  std::vector<double> times;
  double passed = 0, proofs = 0;
  for (int r = 0; r < rounds; ++r) {
    ruvo::pool::NewSignagePointHarvester sp{
        qvrx_rs::bytes32(ruvo::Bytes(32, static_cast<std::uint8_t>(r + 1))),
        qvrx_rs::uint64(1),
        // Huge sub-slot iterations: every quality qualifies; 64: none does.
        qvrx_rs::uint64(full_proofs ? std::uint64_t{1} << 63 : 64),
        qvrx_rs::uint8(0),
        qvrx_rs::bytes32(ruvo::Bytes(32, static_cast<std::uint8_t>(200 - r))),
        std::nullopt,
        qvrx_rs::uint8(prefix_bits)};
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
    io.restart();
    while (!done) io.run_one();
    proofs += static_cast<double>(sent_proofs);
    times.push_back(std::chrono::duration<double, std::milli>(farming_info - start).count());
  }
  Figures f;
  std::sort(times.begin(), times.end());
  f.mean = std::accumulate(times.begin(), times.end(), 0.0) / static_cast<double>(times.size());
  f.median = times[times.size() / 2];
  f.max = times.back();
  f.passed = passed / rounds;
  f.proofs = proofs / rounds;
  return f;
}

}  // namespace

int main() {
  ruvo::set_root_level(spdlog::level::err);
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
              "proof; qualities: no quality qualifies, so only qualities are read\n");
  std::printf("%6s %5s %10s %7s %9s %9s %9s %9s\n", "plots", "bits", "lookups", "rounds", "mean", "median", "max",
              "proofs/sp");
  for (const std::size_t count : {std::size_t{1}, std::size_t{100}, std::size_t{1000}}) {
    const fs::path folder = base / ("plots-" + std::to_string(count));
    fs::create_directories(folder);
    fs::copy_file(original, folder / original.filename(), fs::copy_options::overwrite_existing);
    fill_folder(original, folder, count);
    const fs::path root = base / ("root-" + std::to_string(count));
    fs::create_directories(root);
    write_config(root, folder);

    asio::io_context io;
    ruvo::pool::Harvester harvester(root, service_config(), ruvo::consensus::DEFAULT_CONSTANTS());
    ruvo::pool::HarvesterAPI api(harvester);
    const double cold = load_plots(harvester, keys, count);
    for (const int bits : {0, 9}) {
      for (const bool full_proofs : {true, false}) {
        const int rounds = bits == 9 ? 200 : (count >= 1000 ? 10 : 40);
        const Figures f = time_signage_points(io, api, bits, rounds, full_proofs);
        std::printf("%6zu %5d %10s %7d %9.3f %9.3f %9.3f %9.2f\n", count, bits, full_proofs ? "proofs" : "qualities",
                    rounds, f.mean, f.median, f.max, f.proofs);
      }
    }

    if (count == 1000) {
      // The refresh: cold above (no cache file), now from the cache the first
      // pass saved.
      harvester.plot_manager().reset();
      ruvo::pool::Harvester cached(root, service_config(), ruvo::consensus::DEFAULT_CONSTANTS());
      const double warm = load_plots(cached, keys, count);
      std::printf("\nplot refresh of %zu plot files: cold %.3f s, from the cache %.3f s\n", count, cold, warm);
    }
    fs::remove_all(folder);
  }
  fs::remove_all(base);
  return 0;
}
