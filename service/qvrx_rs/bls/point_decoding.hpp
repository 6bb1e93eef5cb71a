#pragma once
// Outcome of reading a compressed point; the element classes turn the failures
// into error texts.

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

}  // namespace qvrx_rs::bls
