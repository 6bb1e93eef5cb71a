#pragma once
// Fixtures shared by every test program: the project's test data and fresh
// temporary folders that are removed when the test ends.

#include <filesystem>
#include <string>

namespace quorvex::test {

// The folder tests/data of the source tree (QUORVEX_TEST_DATA overrides it).
std::filesystem::path data_dir();

// Reads a whole file of tests/data as bytes; fails the test when it is missing.
std::string read_data_file(const std::string& relative);

// A fresh, empty folder under the system's temporary folder; removed with its
// contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace quorvex::test
