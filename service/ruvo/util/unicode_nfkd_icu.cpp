/*
 * Checks the text strictly with one ICU conversion, then converts it to UTF-16 with a second,
 * normalises that and writes the result back as UTF-8.
 */
#include "ruvo/util/unicode_nfkd.hpp"

#include <openssl/crypto.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include "base/error_kinds.hpp"

namespace ruvo::util {

std::string nfkd_utf8(std::string_view utf8) {
  // Ill-formed UTF-8 is refused, not replaced: it would give another seed.
  UErrorCode check = U_ZERO_ERROR;
  int32_t ignored_length = 0;
  // A null buffer of size 0 only measures, so good non-empty text ends in U_BUFFER_OVERFLOW_ERROR
  // and that code counts as success; empty text gives a warning, not a failure.
  u_strFromUTF8(nullptr, 0, &ignored_length, utf8.data(), static_cast<int32_t>(utf8.size()), &check);
  if (check != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(check))
    throw ruvo::ValueError("the mnemonic cannot be normalised");
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status)) throw ruvo::RuntimeError("Unicode normalisation is not available");
  // fromUTF8 would put U+FFFD in place of bad bytes, which is why the check comes first.
  icu::UnicodeString source = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  icu::UnicodeString normalised = nfkd->normalize(source, status);
  source.remove();
  if (U_FAILURE(status)) {
    normalised.remove();
    throw ruvo::ValueError("the mnemonic cannot be normalised");
  }
  std::string result;
  normalised.toUTF8String(result);
  normalised.remove();
  return result;
}

}  // namespace ruvo::util
