// make_test_plot: makes one small plot for the test keys (test_keys.hpp), so
// that the pool double can farm it.
//
//   make_test_plot <final folder> [--k K] [--index N] [--tmp FOLDER]
//
// k is 18 unless given; index picks the plot's master key (0 by default).
// Prints the plotter's progress lines and, last, the plot file's path.

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "ruvo/plotting/create_plots.hpp"
#include "ruvo/util/command_line.hpp"
#include "base/path_text.hpp"
#include "support/pool_double/test_keys.hpp"

int main(int argc, char** raw_argv) {
  // Folder names in UTF-8 on Windows too.
  const std::vector<std::string> argv = ruvo::util::utf8_arguments(argc, raw_argv);
  if (argc < 2) {
    std::cerr << "usage: make_test_plot <final folder> [--k K] [--index N] [--tmp FOLDER]\n";
    return 2;
  }
  const std::filesystem::path final_dir = ruvo::util::path_from_utf8(argv[1]);
  int k = 18;
  int index = 0;
  std::filesystem::path tmp_dir = final_dir / ".plotting";
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--k") {
      k = std::stoi(argv[i + 1]);
    } else if (arg == "--index") {
      index = std::stoi(argv[i + 1]);
    } else if (arg == "--tmp") {
      tmp_dir = ruvo::util::path_from_utf8(argv[i + 1]);
    } else {
      std::cerr << "make_test_plot: unknown option " << arg << "\n";
      return 2;
    }
  }
  try {
    ruvo::plotting::Params params;
    params.size = k;
    params.num = 1;
    params.buffer = 64;
    params.num_threads = 2;
    params.buckets = 16;
    params.tmp_dir = tmp_dir;
    params.final_dir = final_dir;
    params.stripe_size = 4096;
    const ruvo::plotting::PlotKeys keys{quorvex::test::test_farmer_secret_key().get_g1(),
                                        quorvex::test::test_pool_secret_key().get_g1(), std::nullopt};
    const auto result = ruvo::plotting::create_plots(
        params, keys, std::vector<qvrx_rs::PrivateKey>{quorvex::test::test_plot_master_key(index)}, &std::cout);
    for (const auto& [id, path] : result.created_plots) std::cout << ruvo::util::path_to_utf8(path) << std::endl;
    for (const auto& [id, path] : result.existing_plots) std::cout << ruvo::util::path_to_utf8(path) << std::endl;
  } catch (const std::exception& error) {
    std::cerr << "make_test_plot: " << error.what() << std::endl;
    return 1;
  }
  return 0;
}
