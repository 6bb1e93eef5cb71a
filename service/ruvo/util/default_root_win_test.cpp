#include <windows.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ruvo/util/default_root.hpp"

namespace ruvo::util {
namespace {

// Sets a variable of the wide environment for one test, as the parent of a
// process would; the value it had comes back at the end.
class WideVariable {
 public:
  WideVariable(const wchar_t* name, const wchar_t* value) : name_(name) {
    wchar_t old[32767];
    const DWORD size = ::GetEnvironmentVariableW(name, old, 32767);
    if (size > 0 && size < 32767) old_ = std::wstring(old, size);
    ::SetEnvironmentVariableW(name, value);
  }
  ~WideVariable() { ::SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
  WideVariable(const WideVariable&) = delete;
  WideVariable& operator=(const WideVariable&) = delete;

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

// Letters the ANSI code page holds (u-umlaut), holds elsewhere (the euro
// sign) and lacks (L-stroke): the narrow environment would lose two of them.
constexpr const wchar_t* kProfile = L"C:\\users\\J\u00fcrgen-\u20ac-\u0141\\AppData\\Roaming";

TEST(DefaultRootWindowsTest, TheEnvironmentIsReadAsWideText) {
  const WideVariable appdata(L"APPDATA", kProfile);
  EXPECT_EQ(app_data_root().native(), std::wstring(kProfile) + L"\\Quorvex");
  EXPECT_EQ(process_env("APPDATA"),
            std::string(reinterpret_cast<const char*>(u8"C:\\users\\J\u00fcrgen-\u20ac-\u0141\\AppData\\Roaming")));
  const WideVariable unset(L"QUORVEX_TEST_UNSET_VARIABLE", nullptr);
  EXPECT_EQ(process_env("QUORVEX_TEST_UNSET_VARIABLE"), std::nullopt);
}

TEST(DefaultRootWindowsTest, TheHomeFolderIsReadAsWideText) {
  const WideVariable profile(L"USERPROFILE", L"C:\\users\\J\u00fcrgen-\u0141");
  EXPECT_EQ(expand_user("~/plots").native(), L"C:\\users\\J\u00fcrgen-\u0141\\plots");
}

}  // namespace
}  // namespace ruvo::util
