// The configure command when its save fails: run in a child process that
// may write no file past a few bytes.
#include <fcntl.h>
#include <unistd.h>

#include <iostream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ruvo/cmds/config_root_test_support.hpp"
#include "ruvo/cmds/configure.hpp"
#include "support/file_text.hpp"
#include "support/posix_fixtures.hpp"

namespace ruvo::cmds {
namespace {

using quorvex::test::lines_of;
using quorvex::test::read_file;

class ConfigureSave : public test::ConfigRootTest<> {};

// No line claims a change that the failed save did not make; the refusal
// printed on the way stays.
TEST_F(ConfigureSave, FailedSavePrintsNoUpdatedLines) {
  const std::string before = read_file(config_file());
  const std::filesystem::path output = dir_.path() / "output.txt";
  const int code = quorvex::test::exit_code_in_child([&] {
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) return 4;
    if (!quorvex::test::limit_file_size(64)) return 5;
    ConfigureOptions options;
    options.set_node_introducer = "10.0.0.5:8447";
    options.set_farmer_peer = "10.0.0.5";
    options.set_peer_count = "40";
    int result = 2;  // the save was reported as done
    try {
      configure(root(), options);
    } catch (const std::exception&) {
      result = 0;
    }
    std::cout.flush();
    return result;
  });
  EXPECT_EQ(code, 0);
  EXPECT_THAT(lines_of(read_file(output)), ::testing::ElementsAre("Farmer address must be in format [IP:Port]"));
  EXPECT_EQ(read_file(config_file()), before);
}

}  // namespace
}  // namespace ruvo::cmds
