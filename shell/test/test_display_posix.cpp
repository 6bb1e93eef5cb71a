// Linux: without a display the test program starts itself again under
// xvfb-run when that exists, so the end-to-end tests can show and photograph
// the real window; otherwise the tests that need a display skip.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "shell/test/test_display.hpp"

namespace quorvex::shell::test {

namespace {

bool onPath(const char* program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string folders = path;
  std::size_t start = 0;
  while (start <= folders.size()) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::string candidate = folders.substr(start, end - start) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

void prepareTestDisplay(int argc, char** argv) {
  // Only a run that may include the screenshots needs a display.
  bool needsDisplay = true;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind("--gtest_list_tests", 0) == 0) needsDisplay = false;
    if (argument.rfind("--gtest_filter=", 0) == 0 && argument.find("Screenshot") == std::string::npos) {
      needsDisplay = false;
    }
  }
  const char* display = std::getenv("DISPLAY");
  const bool hasDisplay = display && *display;
  if (!hasDisplay && needsDisplay && !std::getenv("QUORVEX_UNDER_XVFB") && onPath("xvfb-run")) {
    ::setenv("QUORVEX_UNDER_XVFB", "1", 1);
    std::vector<char*> command{const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), const_cast<char*>("-s"),
                               const_cast<char*>("-screen 0 1280x800x24")};
    for (int i = 0; i < argc; ++i) command.push_back(argv[i]);
    command.push_back(nullptr);
    ::execvp("xvfb-run", command.data());
    // Could not start it: run on without a display.
  }
  if (!hasDisplay) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

}  // namespace quorvex::shell::test
