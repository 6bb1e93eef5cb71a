#pragma once
// For this library's tests only: one k=18 plot of the reference plot id, made
// once per test program and shared by every test that only reads it.

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "qvrxpos/disk_plotter.hpp"
#include "qvrxpos/test_vectors.hpp"
#include "support/test_paths.hpp"

namespace qvrxpos::test {

struct TestPlot {
  quorvex::test::TempDir tmp, tmp2, final_dir;
  std::string filename = "quorvex-test.planet";
  std::string path;
  PlotId id{};
  int k = 18;
  ruvo::Bytes memo;
  std::string output;
  PlotStats stats;
};

inline ruvo::Bytes test_memo() {
  ruvo::Bytes memo(128);
  for (std::size_t i = 0; i < memo.size(); ++i) memo[i] = std::uint8_t(i * 13 + 1);
  return memo;
}

// Makes a plot of the reference id with the given settings into `plot`.
inline void make_plot(TestPlot& plot, std::uint32_t buffer_mib, std::uint32_t buckets,
                      std::uint32_t threads, double slack = 8.0) {
  plot.id = to_array(from_hex(load_vectors()["plot_id"]));
  plot.memo = test_memo();
  std::ostringstream output;
  PlotterOptions options;
  options.output = &output;
  options.stats = &plot.stats;
  options.park_slack_sigmas = slack;
  DiskPlotter().create_plot_disk(plot.tmp.path().string(), plot.tmp2.path().string(),
                                 plot.final_dir.path().string(), plot.filename, plot.k, plot.memo,
                                 plot.id, buffer_mib, buckets, 4096, threads, false, options);
  plot.output = output.str();
  plot.path = (plot.final_dir.path() / plot.filename).string();
}

inline const TestPlot& shared_plot() {
  static const std::unique_ptr<TestPlot> plot = [] {
    auto p = std::make_unique<TestPlot>();
    make_plot(*p, 64, 16, 2);
    return p;
  }();
  return *plot;
}

}  // namespace qvrxpos::test
