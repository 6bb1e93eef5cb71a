/*
 * Builds the surroundings of an end-to-end run: a pool double served inside the test process, a
 * config.yaml, and the service program started as a child with its own folders and environment.
 * The constructor only queues the pool's coroutine; it advances while the test's thread runs io_,
 * so a test waits through run_until to keep the pool answering. The plots are made on first use
 * and then shared by the whole test program. Environment variables can select another program and
 * the Windows form of paths.
 */
#include "e2e/e2e_fixture.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/asio/detached.hpp>

#include "ruvo/plotting/create_plots.hpp"
#include "support/pool_double/test_keys.hpp"

namespace quorvex::test {

namespace asio = boost::asio;

bool testing_windows_program() {
  const char* windows = std::getenv("QUORVEX_E2E_WINDOWS_PATHS");
  return windows != nullptr && *windows != '\0';
}

std::string reported_path(const std::filesystem::path& file) {
  std::string text = file.string();
  if (!testing_windows_program()) return text;
  // For example "/tmp/a.plot" becomes "Z:\tmp\a.plot".
  for (char& c : text)
    if (c == '/') c = '\\';
  return "Z:" + text;
}

const TestPlots& shared_test_plots() {
  // A static local is initialized once, even with several threads calling. If making the plots
  // throws, it stays unset and the next call tries again.
  static const std::unique_ptr<TestPlots> plots = [] {
    auto made = std::make_unique<TestPlots>();
    for (int index = 0; index < 2; ++index) {
      ruvo::plotting::Params params;
      params.size = 18;
      params.num = 1;
      params.buffer = 64;
      params.num_threads = 2;
      params.buckets = 16;
      params.tmp_dir = made->folder.path() / "tmp";
      params.final_dir = made->folder.path() / "plots";
      params.stripe_size = 4096;
      const ruvo::plotting::PlotKeys keys{test_farmer_secret_key().get_g1(), test_pool_secret_key().get_g1(),
                                          std::nullopt};
      // Takes the plotter's output, which would otherwise mix with the test's.
      std::ostringstream quiet;
      const auto result = ruvo::plotting::create_plots(
          params, keys, std::vector<qvrx_rs::PrivateKey>{test_plot_master_key(index)}, &quiet);
      for (const auto& [id, path] : result.created_plots) made->files.push_back(path);
    }
    return made;
  }();
  return *plots;
}

HarvesterFixture::HarvesterFixture() {
  tls_.write_files(work_.path());
  PoolDouble::Options options;
  options.farmer_public_keys = {test_farmer_secret_key().get_g1()};
  options.pool_public_keys = {test_pool_secret_key().get_g1()};
  options.farmer_secret_key = test_farmer_secret_key();
  for (int index = 0; index < kTestPlotKeyCount; ++index) options.plot_master_keys.push_back(test_plot_master_key(index));
  pool_ = std::make_unique<PoolDouble>(io_, tls_, options);
  asio::co_spawn(io_, pool_->serve(), asio::detached);
}

HarvesterFixture::~HarvesterFixture() {
  // The coroutine started in the constructor still uses pool_, so after the stop the loop runs for
  // up to 100 ms to let it finish before the members are destroyed.
  pool_->stop();
  io_.run_for(std::chrono::milliseconds(100));
}

void HarvesterFixture::write_config(bool with_plot_folder) {
  std::filesystem::create_directories(root());
  std::ofstream config(root() / "config.yaml");
  if (with_plot_folder) {
    // The plots are asked for only in this branch, so a test without a plot folder does not have
    // to wait for them to be made.
    config << "directories:\n- " << (shared_test_plots().folder.path() / "plots").string() << "\n";
  } else {
    config << "directories: []\n";
  }
  config << "recursive_scan: false\n";
}

void HarvesterFixture::write_config(const std::vector<std::string>& folders) {
  std::filesystem::create_directories(root());
  std::ofstream config(root() / "config.yaml", std::ios::binary);
  config << "directories:\n";
  for (const std::string& folder : folders) config << "- " << folder << "\n";
}

std::unique_ptr<ChildProcess> HarvesterFixture::start(std::vector<std::string> args,
                                                      std::optional<std::string> standard_input,
                                                      std::filesystem::path working_folder) {
  ChildProcess::Spec spec;
  // QUORVEX_E2E_DAEMON runs another build of the program (the Windows one under wine).
  const char* other_program = std::getenv("QUORVEX_E2E_DAEMON");
  spec.program = other_program != nullptr && *other_program != '\0' ? other_program : QUORVEX_DAEMON_PATH;
  spec.args = std::move(args);
  spec.env_set["APPDATA"] = appdata().string();
  spec.env_unset = {"RUVO_INSTRUMENT_QUORVEX"};
  // The default is the folder into which the constructor wrote the TLS files.
  spec.working_folder = working_folder.empty() ? work_.path() : working_folder;
  spec.standard_input = std::move(standard_input);
  // Each start gets its own folder, run-1, run-2 and so on, so a second child does not overwrite
  // the first one's output.
  spec.output_folder = outputs_.path() / ("run-" + std::to_string(++started_));
  return std::make_unique<ChildProcess>(std::move(spec));
}

std::unique_ptr<ChildProcess> HarvesterFixture::start_harvester(std::string token, std::string log_mode,
                                                                std::optional<std::string> standard_input) {
  return start({"127.0.0.1", std::to_string(pool_->port()), kUserNameBase64, std::move(token), std::move(log_mode)},
               std::move(standard_input));
}

bool HarvesterFixture::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    // A context that ran out of work stays stopped, and run_for would then return at once; restart
    // makes the next slice run again.
    io_.restart();
    io_.run_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace quorvex::test
