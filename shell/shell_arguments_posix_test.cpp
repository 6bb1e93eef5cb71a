/*
 * Runs shellArguments on a hand-built argv: the bytes 0xff 0xfe, which never occur in UTF-8, must
 * leave an empty string between their neighbours, and a lone program name an empty list.
 */
#include "shell/shell_arguments.hpp"

#include <gmock/gmock.h>

namespace quorvex::shell {
namespace {

using ::testing::ElementsAre;

TEST(ShellArguments, SkipsTheProgramAndKeepsPositionsOfInvalidText) {
  char program[] = "quorvex";
  char good[] = "--exit";
  char bad[] = "\xff\xfe";
  char unicode[] = "Zo\xc3\xab";
  char* argv[] = {program, good, bad, unicode};
  EXPECT_THAT(shellArguments(4, argv), ElementsAre("--exit", "", QString::fromUtf8("Zoë")));
  EXPECT_TRUE(shellArguments(1, argv).isEmpty());
}

}  // namespace
}  // namespace quorvex::shell
