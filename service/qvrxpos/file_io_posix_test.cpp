#ifndef _WIN32

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/error_kinds.hpp"
#include "qvrxpos/disk_prover.hpp"
#include "qvrxpos/file_io.hpp"
#include "support/test_paths.hpp"

namespace qvrxpos {
namespace {

using ::testing::HasSubstr;

// A FIFO named like a plot: opening it must neither wait for a writer nor
// pass as a plot. A writer stands by, so that an open that did wait would
// return and the test would fail instead of hanging.
TEST(FileOpen, RefusesWhatIsNoRegularFileWithoutWaiting) {
  quorvex::test::TempDir dir;
  const std::string fifo = (dir.path() / "quorvex-fifo.planet").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd >= 0) ::close(fd);
  });
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {{"fifo", fifo}, {"folder", dir.path().string()}};
  for (const Case& c : cases) {
    try {
      File::open_read(c.path);
      ADD_FAILURE() << c.name << " was opened";
    } catch (const ruvo::RuntimeError& error) {
      EXPECT_THAT(error.what(), HasSubstr("not a regular file")) << c.name;
    }
    EXPECT_THROW(DiskProver{c.path}, ruvo::RuntimeError) << c.name;
  }
  // Lets the writer's open return.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  writer.join();
  if (reader >= 0) ::close(reader);
}

TEST(FileOpen, ReadsARegularFileAfterTheCheck) {
  quorvex::test::TempDir dir;
  const std::string path = (dir.path() / "data").string();
  {
    const File file = File::create(path);
    file.write_at("abcdef", 6, 0);
  }
  const File file = File::open_read(path);
  char got[6] = {};
  file.read_at(got, 6, 0);
  EXPECT_EQ(std::string(got, 6), "abcdef");
  EXPECT_EQ(file.size(), 6u);
  EXPECT_THROW(File::create(path), ruvo::RuntimeError);
}

}  // namespace
}  // namespace qvrxpos

#endif
