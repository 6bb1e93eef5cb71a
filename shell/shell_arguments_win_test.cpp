/*
 * Checks that wide Windows text becomes UTF-8 whole or not at all, both alone and as command-line
 * arguments.
 */
#include "shell/shell_arguments_win.hpp"

#include <gmock/gmock.h>

namespace quorvex::shell {
namespace {

using ::testing::ElementsAre;

TEST(ShellArguments, SkipsTheProgramAndKeepsPositionsOfInvalidText) {
  // An unpaired high surrogate in the second argument.
  const wchar_t line[] = L"\"C:\\Program Files\\quorvex.exe\" --exit \xD800x Zo\x00EB \"two words\"";
  // The invalid argument becomes an empty string instead of vanishing, so the third stays third.
  EXPECT_THAT(argumentsOfCommandLine(line),
              ElementsAre("--exit", "", QString::fromUtf8("Zo\xc3\xab"), "two words"));
  EXPECT_TRUE(argumentsOfCommandLine(L"quorvex.exe").isEmpty());
}

TEST(WideToUtf8, ConvertsStrictly) {
  EXPECT_EQ(WideToUtf8(nullptr), "");
  EXPECT_EQ(WideToUtf8(L""), "");
  // The pair D83D DE00 is one character, U+1F600, hence four bytes.
  EXPECT_EQ(WideToUtf8(L"Zo\x00EB \xD83D\xDE00"), "Zo\xc3\xab \xf0\x9f\x98\x80");
  EXPECT_EQ(WideToUtf8(L"a\xDC00"), "");  // a lone low surrogate
}

}  // namespace
}  // namespace quorvex::shell
