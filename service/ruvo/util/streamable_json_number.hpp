#pragma once
// Exact JSON integers of any size in nlohmann's value trees.
//
// nlohmann holds integers only up to 64 bits (a larger one would become a
// lossy double). Integers that fit in int64 or uint64 are ordinary number
// nodes; a larger one (uint128, int512) is held as a binary node with the
// subtype kJsonBigIntSubtype whose bytes are the number's decimal text. The
// writer of ruvo/util/json_util.hpp (dumps, dict_to_json_str) writes such a
// node as a bare JSON number, and its reader (parse_json) makes such nodes for
// integer literals beyond 64 bits, so big numbers survive a round trip
// exactly. nlohmann's own dump() does not know the convention: use ours.

#include <cstdint>
#include <string>
#include <type_traits>

#include <gmpxx.h>
#include <nlohmann/json.hpp>

#include "base/error_kinds.hpp"

namespace ruvo::util {

inline constexpr std::uint64_t kJsonBigIntSubtype = 0x51;  // 'Q'

template <class Json>
bool is_json_big_integer(const Json& j) {
  return j.is_binary() && j.get_binary().has_subtype() && j.get_binary().subtype() == kJsonBigIntSubtype;
}

// True for integer nodes of any size (not for booleans or reals).
template <class Json>
bool is_json_integer(const Json& j) {
  return j.is_number_integer() || is_json_big_integer(j);
}

// A JSON integer node holding exactly `v`.
template <class Json>
Json json_integer(const mpz_class& v) {
  const mpz_class magnitude = abs(v);
  if (mpz_sizeinbase(magnitude.get_mpz_t(), 2) <= 64) {
    std::uint64_t u = 0;
    mpz_export(&u, nullptr, -1, sizeof u, 0, 0, magnitude.get_mpz_t());
    if (sgn(v) >= 0) return Json(u);
    if (u <= (std::uint64_t{1} << 63)) return Json(static_cast<std::int64_t>(~u + 1));
  }
  const std::string text = v.get_str();
  return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kJsonBigIntSubtype);
}

// The exact value of an integer node; ruvo::TypeError for any other node.
template <class Json>
mpz_class json_integer_value(const Json& j) {
  if (j.is_number_unsigned()) {
    const std::uint64_t u = j.template get<std::uint64_t>();
    mpz_class out;
    mpz_import(out.get_mpz_t(), 1, -1, sizeof u, 0, 0, &u);
    return out;
  }
  if (j.is_number_integer()) {
    const std::int64_t s = j.template get<std::int64_t>();
    if (s >= 0) return json_integer_value(Json(static_cast<std::uint64_t>(s)));
    mpz_class out = json_integer_value(Json(static_cast<std::uint64_t>(-(s + 1))));
    return -out - 1;
  }
  if (is_json_big_integer(j)) {
    const auto& bytes = j.get_binary();
    return mpz_class(std::string(bytes.begin(), bytes.end()), 10);
  }
  throw ruvo::TypeError("not an integer");
}

// The decimal text of an integer node.
template <class Json>
std::string json_integer_text(const Json& j) {
  if (is_json_big_integer(j)) {
    const auto& bytes = j.get_binary();
    return std::string(bytes.begin(), bytes.end());
  }
  return j.dump();
}

}  // namespace ruvo::util
