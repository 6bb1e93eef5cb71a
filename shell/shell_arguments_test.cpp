/*
 * Checks the two halves of handing a command line to a running instance: shellArguments turns argv
 * into strings, and LocalSocketSingleInstance encodes such a list as a message and decodes it
 * again.
 */
#include "shell/shell_arguments.hpp"

#include <gmock/gmock.h>

#include "shell/plugins/local_socket_single_instance.hpp"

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

TEST(SingleInstanceMessage, IsAJsonArrayOfStrings) {
  const QStringList arguments{"--exit", QString::fromUtf8("Zoë"), "a \"b\""};
  const QByteArray message = LocalSocketSingleInstance::encode(arguments);
  EXPECT_EQ(message, "[\"--exit\",\"Zo\xc3\xab\",\"a \\\"b\\\"\"]");
  EXPECT_EQ(LocalSocketSingleInstance::decode(message), arguments);
  // A non-string element or a top-level object must give no value at all, which callers can tell
  // apart from "[]", a valid message with an empty list.
  EXPECT_FALSE(LocalSocketSingleInstance::decode("[1]").has_value());
  EXPECT_FALSE(LocalSocketSingleInstance::decode("{\"a\":1}").has_value());
  EXPECT_EQ(LocalSocketSingleInstance::decode("[]"), QStringList());
}

}  // namespace
}  // namespace quorvex::shell
