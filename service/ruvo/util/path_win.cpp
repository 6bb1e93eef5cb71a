/*
 * Compares two path parts as native wide strings, lowered one character at a time; separators are
 * not normalised, so "a/b" differs from "a\b".
 */
#include <cwctype>
#include <string>

#include "ruvo/util/path_platform.hpp"

namespace ruvo::util::detail {

bool same_path_part(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::wstring x = a.native();
  std::wstring y = b.native();
  const auto lower = [](std::wstring& s) {
    for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  };
  lower(x);
  lower(y);
  return x == y;
}

}  // namespace ruvo::util::detail
