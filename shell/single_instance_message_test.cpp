/*
 * Pins the message between starts: encoding gives compact UTF-8 JSON, and decoding restores the
 * list or yields no value.
 */
#include "shell/plugins/local_socket_single_instance.hpp"

#include <gmock/gmock.h>

namespace quorvex::shell {
namespace {

TEST(SingleInstanceMessage, IsAJsonArrayOfStrings) {
  const QStringList arguments{"--exit", QString::fromUtf8("Zoë"), "a \"b\""};
  const QByteArray message = LocalSocketSingleInstance::encode(arguments);
  EXPECT_EQ(message, "[\"--exit\",\"Zo\xc3\xab\",\"a \\\"b\\\"\"]");
  EXPECT_EQ(LocalSocketSingleInstance::decode(message), arguments);
  EXPECT_FALSE(LocalSocketSingleInstance::decode("[1]").has_value());
  EXPECT_FALSE(LocalSocketSingleInstance::decode("{\"a\":1}").has_value());
  // No arguments is still a valid message: an empty list, unlike the missing value for the wrong
  // shapes above.
  EXPECT_EQ(LocalSocketSingleInstance::decode("[]"), QStringList());
}

}  // namespace
}  // namespace quorvex::shell
