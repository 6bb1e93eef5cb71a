/*
 * Builds the message texts for rejected input: one for each way a point can fail to decode, and
 * one for a wrong byte count. Both start with the type name the caller passes in, and neither
 * throws an error of its own.
 */
#include "qvrx_rs/bls/point_decoding.hpp"

namespace qvrx_rs::bls {

std::string decoding_error_text(std::string_view type_name, PointDecoding outcome) {
  std::string prefix = std::string(type_name) + ": ";
  switch (outcome) {
    case PointDecoding::ok:
      // Not a failure, so it has no text of its own and ends up with the generic one below.
      break;
    case PointDecoding::no_compression_flag:
      return prefix + "compression flag not set (only the compressed form is accepted)";
    case PointDecoding::bad_infinity:
      return prefix + "invalid encoding of the point at infinity";
    case PointDecoding::bad_sign:
      return prefix + "sign flag set on a point whose y coordinate is zero";
    case PointDecoding::not_canonical:
      return prefix + "x coordinate is not below the field modulus";
    case PointDecoding::not_on_curve:
      return prefix + "point is not on the curve";
    case PointDecoding::not_in_subgroup:
      return prefix + "point is not in the prime-order subgroup";
  }
  return prefix + "invalid point";
}

std::string length_error_text(std::string_view type_name, std::size_t expected, std::size_t actual) {
  // For "PrivateKey", 32 and 31: "PrivateKey: expected 32 bytes, got 31".
  return std::string(type_name) + ": expected " + std::to_string(expected) + " bytes, got " + std::to_string(actual);
}

}  // namespace qvrx_rs::bls
