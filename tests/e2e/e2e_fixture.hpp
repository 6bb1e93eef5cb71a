#pragma once
// What the end-to-end tests share: the real service program (its path comes
// from the build), two small plots made once per test program with
// create_plots for the test keys, a temporary root folder (APPDATA) with a
// config.yaml naming the plot folder, a working folder holding the pool's
// CA file, and the pool double on loopback driven by the test's thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "e2e/child_process.hpp"
#include "support/pool_double/pool_double.hpp"
#include "support/test_paths.hpp"
#include "support/tls_fixture.hpp"

namespace quorvex::test {

// The test plots: made once per test program.
struct TestPlots {
  TempDir folder;
  std::vector<std::filesystem::path> files;
};
const TestPlots& shared_test_plots();

// A plot file's name as the service program reports it: the path itself, or
// with QUORVEX_E2E_WINDOWS_PATHS set (the Windows program under wine) the
// Windows form of the path on wine's drive Z: ("Z:\\tmp\\...").
std::string reported_path(const std::filesystem::path& file);

// Whether the program under test is the Windows one under wine
// (QUORVEX_E2E_WINDOWS_PATHS set).
bool testing_windows_program();

// The plotter's first line: "ID: " and the new plot's id in 64 lowercase hex
// digits.
inline bool is_plot_id_line(std::string_view line) {
  constexpr std::string_view prefix = "ID: ";
  if (line.size() != prefix.size() + 64 || !line.starts_with(prefix)) return false;
  for (char c : line.substr(prefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// "member" as the service program expects the user name.
inline constexpr const char* kUserNameBase64 = "bWVtYmVy";

class HarvesterFixture {
 public:
  HarvesterFixture();
  ~HarvesterFixture();

  // config.yaml in the root folder with the plot folder (or none).
  void write_config(bool with_plot_folder = true);
  // config.yaml in the root folder listing `folders` (UTF-8 text), in order.
  void write_config(const std::vector<std::string>& folders);
  // The folder given as APPDATA from now on (instead of a temporary one);
  // the caller keeps it.
  void use_appdata(std::filesystem::path folder) { appdata_override_ = std::move(folder); }

  // Starts the service program with `args`, APPDATA set to the test's folder
  // and the working folder holding ca.crt.
  std::unique_ptr<ChildProcess> start(std::vector<std::string> args,
                                      std::optional<std::string> standard_input = std::nullopt,
                                      std::filesystem::path working_folder = {});
  // Harvester mode against the pool double: host, port, user name, token and
  // log mode 10 (DEBUG to standard error) unless another is given.
  std::unique_ptr<ChildProcess> start_harvester(std::string token = "api-key-of-member", std::string log_mode = "10",
                                                std::optional<std::string> standard_input = std::nullopt);

  // Runs the pool double's loop until `done` holds or `limit` passes.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
  // Runs `operation` on the loop to its end (at most `limit`).
  template <class T>
  std::optional<T> run_operation(boost::asio::awaitable<T> operation, std::chrono::milliseconds limit);

  PoolDouble& pool() { return *pool_; }
  const std::filesystem::path& appdata() const { return appdata_override_ ? *appdata_override_ : appdata_.path(); }
  std::filesystem::path root() const { return appdata() / "Quorvex"; }
  const std::filesystem::path& working_folder() const { return work_.path(); }

 private:
  boost::asio::io_context io_;
  TlsFixture tls_;
  TempDir appdata_;
  std::optional<std::filesystem::path> appdata_override_;
  TempDir work_;
  TempDir outputs_;
  int started_ = 0;
  std::unique_ptr<PoolDouble> pool_;
};

}  // namespace quorvex::test

#include <boost/asio/co_spawn.hpp>

namespace quorvex::test {

template <class T>
std::optional<T> HarvesterFixture::run_operation(boost::asio::awaitable<T> operation, std::chrono::milliseconds limit) {
  std::optional<T> result;
  bool finished = false;
  boost::asio::co_spawn(io_, std::move(operation), [&](std::exception_ptr error, T value) {
    finished = true;
    if (!error) result = std::move(value);
  });
  run_until([&] { return finished; }, limit);
  return result;
}

}  // namespace quorvex::test
