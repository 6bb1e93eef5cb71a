/*
 * Converts UTF-8 to UTF-16, UTF-16 to its KD form, and that back to UTF-8, each time asking for
 * the size before the call that fills the buffer. Both UTF-16 stages live in a WideBuffer, whose
 * destructor runs on return and on throw alike.
 */
#include "ruvo/util/unicode_nfkd.hpp"

#include <windows.h>

#include <openssl/crypto.h>

#include <vector>

#include "base/error_kinds.hpp"

namespace ruvo::util {

namespace {

// A UTF-16 buffer that is wiped when it goes.
struct WideBuffer {
  std::vector<wchar_t> chars;
  ~WideBuffer() {
    // A plain memset of memory about to be freed may be optimised away; OPENSSL_cleanse is not.
    if (!chars.empty()) OPENSSL_cleanse(chars.data(), chars.size() * sizeof(wchar_t));
  }
};

}  // namespace

std::string nfkd_utf8(std::string_view utf8) {
  // MultiByteToWideChar fails on a length of 0, so empty text must return before it.
  if (utf8.empty()) return {};
  // The bound keeps the cast to int below from overflowing.
  if (utf8.size() > 0x3fffffff) throw ruvo::ValueError("the mnemonic cannot be normalised");
  const int input_size = static_cast<int>(utf8.size());
  WideBuffer wide;
  // MB_ERR_INVALID_CHARS makes ill-formed input return 0; without the flag it would be replaced
  // silently.
  const int wide_size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), input_size, nullptr, 0);
  if (wide_size <= 0) throw ruvo::ValueError("the mnemonic cannot be normalised");
  wide.chars.resize(static_cast<std::size_t>(wide_size));
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), input_size, wide.chars.data(), wide_size);

  // NormalizeString gives an estimate first; it may ask for more room once it
  // has seen the text.
  WideBuffer normalised;
  int estimate = ::NormalizeString(NormalizationKD, wide.chars.data(), wide_size, nullptr, 0);
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (estimate <= 0) break;
    normalised.chars.assign(static_cast<std::size_t>(estimate), L'\0');
    const int length =
        ::NormalizeString(NormalizationKD, wide.chars.data(), wide_size, normalised.chars.data(), estimate);
    if (length > 0) {
      const int out_size =
          ::WideCharToMultiByte(CP_UTF8, 0, normalised.chars.data(), length, nullptr, 0, nullptr, nullptr);
      if (out_size <= 0) break;
      std::string result(static_cast<std::size_t>(out_size), '\0');
      ::WideCharToMultiByte(CP_UTF8, 0, normalised.chars.data(), length, result.data(), out_size, nullptr, nullptr);
      return result;
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
    // On a short buffer the return value is minus the new estimate: -40 makes the next attempt use
    // 40 characters.
    estimate = -length;
  }
  if (::GetLastError() == ERROR_NOT_SUPPORTED || ::GetLastError() == ERROR_PROC_NOT_FOUND)
    throw ruvo::RuntimeError("Unicode normalisation is not available");
  throw ruvo::ValueError("the mnemonic cannot be normalised");
}

}  // namespace ruvo::util
