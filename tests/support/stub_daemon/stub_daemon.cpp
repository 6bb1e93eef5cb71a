// A stand-in for the service program in the user interface's tests. It
// records how it was started and prints plotter lines, then ends as told.
//
// Environment:
//   STUB_DAEMON_LOG          file that gets one line per event, appended:
//                            "start <pid> cwd=<dir> stdin=<first line> args=<a>|<b>|..."
//                            "exit <pid> signal" or "exit <pid> code=<n>"
//   STUB_DAEMON_LINES        plot mode: output lines separated by '|', printed in order
//                            (a "\r" in the text is printed as a carriage return)
//   STUB_DAEMON_LINE_DELAY_MS  pause before each line (default 0)
//   STUB_DAEMON_EXIT_CODE    exit code of plot mode, and of harvester mode with
//                            STUB_DAEMON_RUN_MS (default 0)
//   STUB_DAEMON_HOLD=1       plot mode: after the lines, wait for SIGTERM
//   STUB_DAEMON_RUN_MS       harvester mode: end by itself after this long
// Harvester mode (4 or 5 arguments) reads the first line of standard input
// (the API key when the token argument is "-") and runs until SIGTERM.
// The arguments are read as the service reads them: on Windows from the wide
// command line as UTF-8, so the log shows what the user interface passed.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "ruvo/util/command_line.hpp"
#include "stub_platform.hpp"

namespace {

std::atomic<bool> terminated{false};

void onTerminate(int) { terminated = true; }

std::string env(const char* name, const char* fallback = "") {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

void record(const std::string& line) {
  const std::string path = env("STUB_DAEMON_LOG");
  if (path.empty()) return;
  // One appended write per line: several stubs may share the log.
  std::ofstream log(path, std::ios::binary | std::ios::app);
  const std::string text = line + "\n";
  log.write(text.data(), static_cast<std::streamsize>(text.size()));
}

int finish(int code) {
  record("exit " + std::to_string(quorvex::test::stub::processId()) + (terminated ? " signal" : " code=" + std::to_string(code)));
  return terminated ? 0 : code;
}

void waitForTerminate(long maxMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
  while (!terminated && (maxMs < 0 || std::chrono::steady_clock::now() < end)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

int main(int argc, char** rawArgv) {
  quorvex::test::stub::onTerminateRequest(onTerminate);

  const std::vector<std::string> argv = ruvo::util::utf8_arguments(argc, rawArgv);
  const int args = static_cast<int>(argv.size()) - 1;
  std::string joined;
  for (int i = 1; i <= args; ++i) joined += (i > 1 ? "|" : "") + argv[static_cast<std::size_t>(i)];
  std::error_code noFolder;
  const std::u8string folder = std::filesystem::current_path(noFolder).u8string();
  const std::string cwd(folder.begin(), folder.end());

  if (args < 2) {
    std::puts("Missing parameters");
    return 1;
  }
  const int exitCode = std::atoi(env("STUB_DAEMON_EXIT_CODE", "0").c_str());

  if (args >= 4) {
    std::string firstLine;
    if (argv[4] == "-") std::getline(std::cin, firstLine);
    record("start " + std::to_string(quorvex::test::stub::processId()) + " cwd=" + cwd + " stdin=" + firstLine +
           " args=" + joined);
    const std::string run = env("STUB_DAEMON_RUN_MS");
    waitForTerminate(run.empty() ? -1 : std::atol(run.c_str()));
    return finish(exitCode);
  }

  record("start " + std::to_string(quorvex::test::stub::processId()) + " cwd=" + cwd + " stdin= args=" + joined);
  const long delay = std::atol(env("STUB_DAEMON_LINE_DELAY_MS", "0").c_str());
  std::string lines = env("STUB_DAEMON_LINES");
  std::size_t start = 0;
  while (!lines.empty() && start <= lines.size() && !terminated) {
    std::size_t end = lines.find('|', start);
    if (end == std::string::npos) end = lines.size();
    std::string line = lines.substr(start, end - start);
    for (std::size_t at; (at = line.find("\\r")) != std::string::npos;) line.replace(at, 2, "\r");
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    // A line that ends in a carriage return is printed without a line feed.
    if (!line.empty() && line.back() == '\r') {
      std::fputs(line.c_str(), stdout);
    } else {
      std::printf("%s\n", line.c_str());
    }
    std::fflush(stdout);
    start = end + 1;
  }
  if (env("STUB_DAEMON_HOLD") == "1") waitForTerminate(-1);
  return finish(exitCode);
}
