/*
 * Turns typed text into a signed 64-bit integer by trimming blanks, taking off one sign and
 * reading the digits as an unsigned magnitude. The sign goes back on last, after a range check
 * that allows negatives one more.
 */
#include "ruvo/cmds/whole_number.hpp"

#include <charconv>
#include <string>

#include "base/error_kinds.hpp"

namespace ruvo::cmds {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::int64_t parse_whole_number(std::string_view text) {
  const auto refuse = [&] {
    return ruvo::ValueError("invalid literal for int() with base 10: '" + std::string(text) + "'");
  };
  std::string_view rest = text;
  while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && is_blank(rest.back())) rest.remove_suffix(1);
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  // A second sign, as in "+-5", or a blank after the sign stops here.
  if (rest.empty() || rest.front() < '0' || rest.front() > '9') throw refuse();
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), magnitude);
  // The end test refuses trailing characters, as in "12a".
  if (error != std::errc() || end != rest.data() + rest.size()) throw refuse();
  if (negative) {
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) throw refuse();
    // For -9223372036854775808 the magnitude is one above INT64_MAX and has no positive int64 form
    // to negate, so INT64_MIN is returned directly.
    return magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) throw refuse();
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace ruvo::cmds
