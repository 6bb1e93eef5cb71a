#include "ruvo/util/setproctitle.hpp"

#include <cstring>
#include <fstream>
#include <string>

#include <sys/prctl.h>

#include <gtest/gtest.h>

namespace ruvo::util {
namespace {

std::string thread_name() {
  char name[17] = {};
  ::prctl(PR_GET_NAME, name, 0, 0, 0);
  return name;
}

// The test program's own argv is out of reach, so an argument block laid out
// as the kernel lays it out (strings one after another) stands in for it.
// The title facility takes its block once per process, so one test covers it.
TEST(SetproctitleTest, RewritesTheArgumentAreaAndTheThreadName) {
  ASSERT_FALSE(no_setproctitle());
  static char block[] = "prog\0--flag\0secret-token";
  static char* argv[] = {block, block + 5, block + 12, nullptr};
  const std::string saved_name = thread_name();
  init_proctitle(3, argv);
  EXPECT_EQ(getproctitle(), "prog --flag secret-token");
  EXPECT_STREQ(argv[2], "secret-token");  // arguments stay readable through argv

  setproctitle("Quorvex");
  EXPECT_EQ(getproctitle(), "Quorvex");
  EXPECT_EQ(std::string(block, sizeof block), std::string("Quorvex") + std::string(sizeof block - 7, '\0'));
  EXPECT_EQ(thread_name(), "Quorvex");
  EXPECT_STREQ(argv[1], "--flag");

  // A long title is cut to the block (and to 15 bytes for the thread name);
  // getproctitle still gives it whole.
  const std::string long_title = "Quorvex_Exploring_with_a_long_title";
  setproctitle(long_title);
  EXPECT_EQ(getproctitle(), long_title);
  EXPECT_EQ(std::string(block), long_title.substr(0, sizeof block - 1));
  EXPECT_EQ(thread_name(), long_title.substr(0, 15));

  setproctitle("");
  EXPECT_EQ(getproctitle(), "");
  EXPECT_EQ(block[0], '\0');
  setproctitle(saved_name);
}

}  // namespace
}  // namespace ruvo::util
