// Saving config.yaml on Windows while another program (the desktop) reads it:
// most programs open a file without letting it be replaced meanwhile.

#include <windows.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ruvo/util/config.hpp"
#include "support/file_text.hpp"
#include "support/test_paths.hpp"

namespace ruvo::util {
namespace {

using quorvex::test::names_in;
using quorvex::test::read_file;
using quorvex::test::write_file;

// Opens `path` for reading as most programs do: without FILE_SHARE_DELETE.
HANDLE open_as_other_reader(const std::filesystem::path& path) {
  return ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST(ConfigSaveWhileReadTest, WaitsForAReaderThatHoldsTheFileBriefly) {
  const quorvex::test::TempDir dir;
  const auto file = dir / "config" / "config.yaml";
  write_file(file, "a: 1\n");
  const HANDLE reader = open_as_other_reader(file);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // Well within the save's wait, also on a slow machine.
  std::thread closer([reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::CloseHandle(reader);
  });
  EXPECT_NO_THROW(save_config(dir.path(), "config.yaml", YAML::Load("a: 2")));
  closer.join();
  EXPECT_EQ(read_file(file), "a: 2\n");
  EXPECT_EQ(names_in(dir / "config"), (std::set<std::string>{"config.yaml"}));
}

TEST(ConfigSaveWhileReadTest, FailsClearlyAndKeepsTheOldFileWhenTheReaderStays) {
  const quorvex::test::TempDir dir;
  const auto file = dir / "config" / "config.yaml";
  write_file(file, "a: 1\n");
  const HANDLE reader = open_as_other_reader(file);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  std::string message;
  try {
    save_config(dir.path(), "config.yaml", YAML::Load("a: 2"));
  } catch (const std::filesystem::filesystem_error& error) {
    message = error.what();
  }
  ::CloseHandle(reader);
  EXPECT_THAT(message, ::testing::HasSubstr("in use by another program"));
  EXPECT_THAT(message, ::testing::HasSubstr("the old file is kept"));
  EXPECT_EQ(read_file(file), "a: 1\n");
  EXPECT_EQ(names_in(dir / "config"), (std::set<std::string>{"config.yaml"}));
}

}  // namespace
}  // namespace ruvo::util
