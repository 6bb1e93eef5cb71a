#pragma once
// A text field that must never appear in logs: a member's login token. On the
// wire it is an ordinary text (4-byte big-endian length, UTF-8 bytes); its
// JSON, text and debug forms show only "<hidden>".
//
// A value type; any thread may copy it.

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "qvrx_rs/byte_stream.hpp"

namespace ruvo::protocols {

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string value) : value_(std::move(value)) {}

  // The secret itself, for the one place that needs it.
  const std::string& reveal() const noexcept { return value_; }
  bool empty() const noexcept { return value_.empty(); }

  // Record format hooks: read and written like a text.
  static SecretText parse(qvrx_rs::ByteReader& f);
  void stream(qvrx_rs::ByteWriter& f) const;
  // The JSON form hides the value; reading JSON takes a plain text.
  nlohmann::ordered_json to_json_dict() const { return nlohmann::ordered_json("<hidden>"); }
  static SecretText from_json_dict(const nlohmann::json& j) { return SecretText(j.get<std::string>()); }
  static SecretText from_json_dict(const nlohmann::ordered_json& j) { return SecretText(j.get<std::string>()); }

  friend bool operator==(const SecretText&, const SecretText&) = default;

 private:
  std::string value_;
};

// The debug form of a record field (found by argument-dependent lookup).
inline std::string to_repr(const SecretText&) { return "<hidden>"; }

}  // namespace ruvo::protocols
