// Plotting benchmark: makes one plot and prints wall time, peak memory and the
// plot's size per table-7 entry.
//   bench_plotting [--k K] [--threads N] [--buffer MiB] [--buckets N]
//                  [--tmp DIR] [--tmp2 DIR] [--final DIR] [--keep]

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include "qvrxpos/disk_plotter.hpp"
#include "qvrxpos/disk_prover.hpp"
#include "qvrxpos/file_io.hpp"
#include "qvrxpos/plot_format.hpp"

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

}  // namespace

int main(int argc, char** argv) {
  const int k = int(arg(argc, argv, "--k", 20));
  const auto threads = std::uint32_t(arg(argc, argv, "--threads", 2));
  const auto buffer = std::uint32_t(arg(argc, argv, "--buffer", 3389));
  const auto buckets = std::uint32_t(arg(argc, argv, "--buckets", 128));
  const std::string base = (std::filesystem::temp_directory_path() / "qvrxpos-bench").string();
  const std::string tmp = text_arg(argc, argv, "--tmp", base);
  const std::string tmp2 = text_arg(argc, argv, "--tmp2", tmp);
  const std::string final_dir = text_arg(argc, argv, "--final", tmp);
  for (const auto& d : {tmp, tmp2, final_dir}) std::filesystem::create_directories(d);

  qvrxpos::PlotId id{};
  for (int i = 0; i < 32; ++i) id[i] = std::uint8_t(i * 7 + k);
  const std::string filename = "bench-k" + std::to_string(k) + ".planet";
  std::filesystem::remove(std::filesystem::path(final_dir) / filename);
  std::ostringstream progress;
  qvrxpos::PlotterOptions options;
  options.output = &progress;
  const auto start = std::chrono::steady_clock::now();
  std::string steps;
  options.on_step = [&](const std::string& step) {
    const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char text[64];
    std::snprintf(text, sizeof text, " %s@%.2fs", step.c_str(), at);
    steps += text;
  };
  qvrxpos::DiskPlotter().create_plot_disk(tmp, tmp2, final_dir, filename, k, {}, id, buffer,
                                          buckets, 65536, threads, false, options);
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
  std::printf("k=%d threads=%u buffer=%uMiB wall=%.2fs peak_rss=%.1fMiB file=%llu bytes "
              "bytes_per_root=%.3f data_bytes_per_root=%.3f vs_minimum=%.3f\n",
              k, threads, buffer, seconds, double(usage.ru_maxrss) / 1024.0,
              static_cast<unsigned long long>(size), double(size) / roots,
              double(header.data_end) / roots, double(header.data_end) * 8 / minimum_bits);
  std::printf("  steps:%s\n", steps.c_str());
  for (int i = 0; i < 7; ++i) {
    const auto& t = header.tables[i];
    std::printf("  S%d entries=%llu park_bytes=%zu rice=%d bits_per_entry=%.3f overflow=%llu\n",
                i + 1, static_cast<unsigned long long>(t.entries), t.park.park_bytes(), t.park.rice,
                t.entries ? double(t.parks() * t.park.park_bytes() * 8) / double(t.entries) : 0.0,
                static_cast<unsigned long long>(t.overflow_count));
  }
  if (!flag(argc, argv, "--keep")) std::filesystem::remove(path);
  return 0;
}
