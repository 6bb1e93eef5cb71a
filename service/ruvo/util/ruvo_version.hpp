#pragma once
// The software version and its short form.
//
// `ruvo::software_version` is the version the service reports of itself: in
// the pool login and in every log line. A build records no package version
// that could replace it, so it is the fixed "2.5.4" (the pool may judge a
// client by it, so it is not the build's own project number).
// ruvo_short_version cuts a version text down to its first three release
// numbers and its pre-release tag ("2.5.4rc1"), for places that group things
// by version. Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ruvo {

inline constexpr std::string_view software_version{"2.5.4"};

}  // namespace ruvo

namespace ruvo::util {

// A version text that parsed: its first three release numbers (0 where
// absent) and its pre-release tag ("a", "b" or "rc") with its number.
struct ParsedVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t micro = 0;
  struct PreRelease {
    std::string tag;
    std::uint64_t number = 0;
    bool operator==(const PreRelease&) const = default;
  };
  std::optional<PreRelease> pre;
  bool operator==(const ParsedVersion&) const = default;
};

// Parses a version text: optional white space at either end, optional "v",
// epoch ("N!"), release numbers, pre-release (alpha/a, beta/b,
// preview/pre/c/rc), post-release, development release and local part,
// letters in any case. None when the text is not a valid version (or a
// number does not fit in 64 bits).
std::optional<ParsedVersion> parse_version(std::string_view text);

// "major.minor.micro", followed by tag and number for a pre-release.
std::string _ruvo_short_version_from_version(const ParsedVersion& version);

// The short form of a valid version text; for an invalid one, the leading
// "digits.digits.digits" when the text starts so (unchanged), else the
// whole text unchanged. Never fails.
std::string _ruvo_short_version_from_str(std::string_view version);

std::string ruvo_short_version(const ParsedVersion& version);
std::string ruvo_short_version(std::string_view version = ruvo::software_version);

}  // namespace ruvo::util
