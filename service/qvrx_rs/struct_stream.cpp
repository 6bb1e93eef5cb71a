/*
 * Holds the run-time side of the naming rule and the text helpers behind the range and width
 * errors. The rule itself is decided by check_struct_name; here its outcome only becomes metadata
 * or an exception. Wide integers and doubles are turned into decimal text, so messages can show
 * values exactly.
 */
#include "qvrx_rs/struct_stream.hpp"

#include <cmath>

#include <gmpxx.h>

#include "base/error_kinds.hpp"

namespace qvrx_rs {

StructMetadata parse_metadata_from_name(std::string_view name) {
  const NameRuleOutcome outcome = check_struct_name(name);
  switch (outcome.error) {
    case NameRuleError::none:
      return outcome.metadata;
    case NameRuleError::suffix_not_integer:
      throw ruvo::ValueError("expected integer suffix but got: '" + std::string(outcome.suffix) + "'");
    case NameRuleError::bits_not_positive:
      throw ruvo::ValueError("bit size must greater than zero but got: " + std::to_string(outcome.bits));
    case NameRuleError::name_not_canonical: {
      // The name is sure to contain "int" here, since a name without it has an empty suffix and
      // already failed as suffix_not_integer.
      const std::size_t at = name.find("int");
      const bool is_signed = name.substr(0, at) != "u";
      const std::string expected = (is_signed ? "" : "u") + std::string("int") + std::to_string(outcome.bits);
      throw ruvo::ValueError("expected class name is " + expected + " but got: " + std::string(name));
    }
    case NameRuleError::bits_not_multiple_of_8:
      throw ruvo::ValueError("cls.BITS must be a multiple of 8: " + std::to_string(outcome.bits));
  }
  // Each enumerator returns or throws above, so this is reached only by a value outside the
  // enumeration.
  throw ruvo::ValueError("bad sized integer name: " + std::string(name));
}

std::string int_to_string(unsigned __int128 v) {
  // The largest value, 2^128 - 1, has 39 digits, so 40 characters are enough.
  char buf[40];
  std::size_t n = 0;
  // Digits come out lowest first, 513 as 3, 1, 5, and are reversed below. Testing after the body
  // makes zero print as "0".
  do {
    buf[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  std::string out(n, '0');
  for (std::size_t i = 0; i < n; ++i) out[i] = buf[n - 1 - i];
  return out;
}

std::string int_to_string(__int128 v) {
  // magnitude_of is used because plain negation would overflow for -2^127.
  if (v < 0) return "-" + int_to_string(magnitude_of(v));
  return int_to_string(static_cast<unsigned __int128>(v));
}

void throw_does_not_fit(std::string_view value_text, std::string_view type_name) {
  throw ruvo::ValueError("Value " + std::string(value_text) + " does not fit into " + std::string(type_name));
}

void throw_bad_width(std::string_view type_name, std::size_t size, std::size_t got) {
  throw ruvo::ValueError(std::string(type_name) + ".from_bytes() requires " + std::to_string(size) +
                         " bytes but got: " + std::to_string(got));
}

std::string truncated_real_text(double v) {
  // NaN and infinity have no integer value, so both are refused before GMP gets the number.
  if (std::isnan(v)) throw ruvo::ValueError("cannot convert float NaN to integer");
  if (std::isinf(v)) throw ruvo::ValueError("cannot convert float infinity to integer");
  // GMP truncates toward zero and is exact for every finite double.
  const mpz_class z(std::trunc(v));
  return z.get_str();
}

}  // namespace qvrx_rs
