#include <gtest/gtest.h>

#include <string>

#include "base/error_kinds.hpp"
#include "qvrxpos/file_io.hpp"
#include "support/test_paths.hpp"

namespace qvrxpos {
namespace {

// A file read from its end backwards is cut while a reader still has it
// open: the reader goes on reading the part kept, and a cut past the end
// leaves the file as it is.
TEST(ShrinkFile, KeepsTheFrontForAnOpenReader) {
  quorvex::test::TempDir dir;
  const std::string path = (dir.path() / "table").string();
  std::string data;
  for (int i = 0; i < 100; ++i) data += char('a' + i % 26);
  {
    const File file = File::create(path);
    file.write_at(data.data(), data.size(), 0);
  }
  const File reader = File::open_read(path);
  shrink_file(path, 40);
  EXPECT_EQ(reader.size(), 40u);
  std::string got(100, '\0');
  EXPECT_EQ(reader.read_some_at(got.data(), got.size(), 0), 40u);
  EXPECT_EQ(got.substr(0, 40), data.substr(0, 40));
  shrink_file(path, 60);
  EXPECT_EQ(reader.size(), 40u);
  shrink_file(path, 0);
  EXPECT_EQ(reader.size(), 0u);
  EXPECT_THROW(shrink_file((dir.path() / "missing").string(), 0), ruvo::RuntimeError);
}

}  // namespace
}  // namespace qvrxpos
