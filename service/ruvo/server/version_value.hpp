#pragma once
// A protocol version parsed from its dotted text ("0.0.36") and ordered
// number by number; missing trailing parts count as zero, so "0.0.35" equals
// "0.0.35.0". A value type.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ruvo::server {

class VersionValue {
 public:
  // The version "0".
  VersionValue() : parts_{0}, text_("0") {}

  // Dotted decimal numbers, optionally led by "v"; ruvo::ValueError
  // "Invalid version: '<text>'" for anything else.
  static VersionValue parse(std::string_view text);

  const std::string& text() const noexcept { return text_; }

  friend std::strong_ordering operator<=>(const VersionValue& a, const VersionValue& b);
  friend bool operator==(const VersionValue& a, const VersionValue& b) { return (a <=> b) == 0; }

 private:
  std::vector<std::uint64_t> parts_;
  std::string text_;
};

}  // namespace ruvo::server
