#include "base/system_error_text_win.hpp"

#include <windows.h>

#include <gtest/gtest.h>

namespace ruvo::util {
namespace {

// A known code reads as the system's sentence, ready to follow a colon in a
// message: no line break at its end; a code without a text names its number.
TEST(SystemErrorText, KnownCodesReadAsTheirTextUnknownOnesAsTheirNumber) {
  for (const DWORD error : {DWORD{ERROR_FILE_NOT_FOUND}, DWORD{ERROR_ACCESS_DENIED}, DWORD{ERROR_PIPE_BUSY}}) {
    SCOPED_TRACE(error);
    const std::string text = system_error_text(error);
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text, "error " + std::to_string(error)) << "no system text";
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(text.back(), ' ') << text;
  }
  EXPECT_EQ(system_error_text(0x2000BEEFu), "error 536919791");
}

}  // namespace
}  // namespace ruvo::util
