#include <windows.h>

#include <string>

#include "ruvo/util/path_identity.hpp"

namespace ruvo::util::detail {

// The file system ignores letter case by mapping every name to upper case
// (for each UTF-16 unit, whatever the user's language): the invariant
// mapping does the same.
std::string platform_identity_key(const std::filesystem::path& normalised) {
  std::wstring text = normalised.native();
  if (!text.empty()) {
    const int size = static_cast<int>(text.size());
    std::wstring upper(text.size(), L'\0');
    const int written = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, text.data(), size, upper.data(),
                                        size, nullptr, nullptr, 0);
    if (written == size) {
      text = std::move(upper);
    } else {
      for (wchar_t& c : text)
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    }
  }
  // The UTF-16 units as bytes: a key is never shown, and any name (also one
  // that is no valid UTF-16) has one.
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

}  // namespace ruvo::util::detail
