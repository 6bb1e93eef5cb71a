#include <windows.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "ruvo/util/console_output.hpp"

namespace ruvo::util {
namespace {

// Needs a console: scripts/test-windows runs it once more under a terminal
// (wine gives a program a console only there), with QUORVEX_TEST_CONSOLE
// set so that a missing console fails there instead of skipping.
TEST(ConsoleOutputWindowsTest, TheConsoleShowsUtf8) {
  if (::GetConsoleOutputCP() == 0) {
    if (std::getenv("QUORVEX_TEST_CONSOLE") != nullptr) FAIL() << "no console";
    GTEST_SKIP() << "no console";
  }
  ASSERT_TRUE(::SetConsoleOutputCP(437));  // a console's usual default
  use_utf8_console_output();
  EXPECT_EQ(::GetConsoleOutputCP(), static_cast<UINT>(CP_UTF8));
}

}  // namespace
}  // namespace ruvo::util
