#pragma once
// Outcome of reading a compressed point, and the error texts the element
// classes raise for the failures.

#include <cstddef>
#include <string>
#include <string_view>

namespace qvrx_rs::bls {

enum class PointDecoding {
  ok,
  no_compression_flag,  // the top bit (compressed form) is clear
  bad_infinity,         // infinity flag with a sign flag or nonzero bits
  bad_sign,             // sign flag on a point whose y has no sign (y = 0)
  not_canonical,        // a coordinate is not below p
  not_on_curve,         // no y for this x
  not_in_subgroup,      // on the curve, outside the prime-order subgroup
};

// The error text of a failed decoding, e.g. "G1Element: point is not in the
// prime-order subgroup".
std::string decoding_error_text(std::string_view type_name, PointDecoding outcome);

// The error text for input of the wrong length.
std::string length_error_text(std::string_view type_name, std::size_t expected, std::size_t actual);

}  // namespace qvrx_rs::bls
