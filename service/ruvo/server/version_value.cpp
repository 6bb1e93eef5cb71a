/*
 * Turns dotted version text into a list of numbers and compares two such lists from the left, so
 * 1.9 sorts before 1.10. The text keeps its given spelling, so "v1" and "1.0" compare equal
 * although their texts differ.
 */
#include "ruvo/server/version_value.hpp"

#include <algorithm>
#include <charconv>

#include "base/error_kinds.hpp"

namespace ruvo::server {

VersionValue VersionValue::parse(std::string_view text) {
  std::string_view rest = text;
  if (!rest.empty() && (rest.front() == 'v' || rest.front() == 'V')) rest.remove_prefix(1);
  VersionValue out;
  out.parts_.clear();
  out.text_ = std::string(text);
  bool ok = !rest.empty();
  while (ok) {
    const auto dot = rest.find('.');
    const std::string_view piece = rest.substr(0, dot);
    std::uint64_t number = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), number);
    // Rejects an empty piece, a sign, a stray character and a number beyond 64 bits. For "1." the
    // loop comes round with nothing left, and that empty piece fails.
    ok = !piece.empty() && ec == std::errc() && end == piece.data() + piece.size();
    if (!ok) break;
    out.parts_.push_back(number);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (!ok) throw ruvo::ValueError("Invalid version: '" + std::string(text) + "'");
  return out;
}

std::strong_ordering operator<=>(const VersionValue& a, const VersionValue& b) {
  const std::size_t n = std::max(a.parts_.size(), b.parts_.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t x = i < a.parts_.size() ? a.parts_[i] : 0;
    const std::uint64_t y = i < b.parts_.size() ? b.parts_[i] : 0;
    if (x != y) return x <=> y;
  }
  return std::strong_ordering::equal;
}

}  // namespace ruvo::server
