#pragma once
// For this package's tests only: two small real plots (k = 18) made once per
// test program with create_plots and shared by every test that reads them:
// one of the public-key form and one of the pool-contract form, both for the
// same farmer key. Tests that need a plot in a folder of their own link or
// copy the files (place_plot).

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "qvrx_rs/bls/bls.hpp"
#include "ruvo/plotting/create_plots.hpp"
#include "ruvo/plotting/plotting_test_support.hpp"
#include "ruvo/util/bech32m.hpp"
#include "support/test_paths.hpp"

namespace ruvo::plotting::test {

struct SharedPlot {
  std::filesystem::path path;  // in the shared final folder
  qvrx_rs::bytes32 plot_id;
  qvrx_rs::PrivateKey master_sk;
};

struct SharedPlots {
  qvrx_rs::PrivateKey farmer_sk = test_key(11);
  qvrx_rs::PrivateKey pool_sk = test_key(12);
  qvrx_rs::G1Element farmer_pk = farmer_sk.get_g1();
  qvrx_rs::G1Element pool_pk = pool_sk.get_g1();
  qvrx_rs::bytes32 contract_puzzle_hash = qvrx_rs::bytes32::from_hexstr(std::string(64, 'c'));
  std::string contract_address = util::encode_puzzle_hash(contract_puzzle_hash, "qvx");
  quorvex::test::TempDir dir;
  SharedPlot pk_plot;
  SharedPlot contract_plot;
  // What the first create_plots call printed and logged.
  std::string progress_output;
  std::vector<LogLine> log_lines;
};

inline Params small_plot_params(const std::filesystem::path& tmp, const std::filesystem::path& final_dir) {
  Params params;
  params.size = 18;
  params.num = 1;
  params.buffer = 64;
  params.num_threads = 2;
  params.buckets = 16;
  params.tmp_dir = tmp;
  params.final_dir = final_dir;
  params.stripe_size = 4096;
  return params;
}

inline const SharedPlots& shared_plots() {
  static const std::unique_ptr<SharedPlots> plots = [] {
    auto p = std::make_unique<SharedPlots>();
    const std::filesystem::path final_dir = p->dir.path() / "final";
    {
      // The plot-mode shape: the destination does not exist yet and is also
      // the second temporary folder.
      LogCapture log("ruvo.plotting.create_plots");
      std::ostringstream output;
      Params params = small_plot_params(p->dir.path() / "tmp", final_dir);
      params.tmp2_dir = final_dir;
      p->pk_plot.master_sk = test_key(13);
      const auto result = create_plots(params, PlotKeys{p->farmer_pk, p->pool_pk, std::nullopt},
                                       std::vector{p->pk_plot.master_sk}, &output);
      p->pk_plot.plot_id = result.created_plots.begin()->first;
      p->pk_plot.path = result.created_plots.begin()->second;
      p->progress_output = output.str();
      p->log_lines = log.lines();
    }
    std::ostringstream quiet;
    Params params = small_plot_params(p->dir.path() / "tmp", final_dir);
    p->contract_plot.master_sk = test_key(14);
    const auto result = create_plots(params, PlotKeys{p->farmer_pk, std::nullopt, p->contract_address},
                                     std::vector{p->contract_plot.master_sk}, &quiet);
    p->contract_plot.plot_id = result.created_plots.begin()->first;
    p->contract_plot.path = result.created_plots.begin()->second;
    return p;
  }();
  return *plots;
}

// Puts the plot file into `folder` under its own name (a hard link where the
// file system allows, else a copy) and returns the new path.
inline std::filesystem::path place_plot(const SharedPlot& plot, const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const std::filesystem::path target = folder / plot.path.filename();
  std::error_code error;
  std::filesystem::create_hard_link(plot.path, target, error);
  if (error) std::filesystem::copy_file(plot.path, target);
  return target;
}

}  // namespace ruvo::plotting::test
