#pragma once
// YAML reading and writing of the keyring file: block style, the keys of
// every mapping in ascending order (integers by value, texts by character
// code), every text double-quoted so that any YAML reader gives it back as
// text, and null as "~". Internal to the file keyring.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "base/bytes.hpp"

namespace ruvo::util::keyring_yaml {

// Writes a node read from a keyring file back in the form above: quoted
// scalars stay quoted, plain scalars stay plain, mappings are sorted.
void emit_node(YAML::Emitter& out, const YAML::Node& node);

// A text value, double-quoted; nullopt as null.
void emit_text(YAML::Emitter& out, const std::optional<std::string>& text);
// A text value, double-quoted; `what` names it in the error.
void emit_quoted(YAML::Emitter& out, std::string_view text, std::string_view what);
// A mapping key (YAML::Key included), double-quoted; one too long for the
// simple form takes the explicit "? key" form.
void emit_quoted_key(YAML::Emitter& out, std::string_view text, std::string_view what);

// Every writer here refuses, with ruvo::ValueError, text that YAML cannot
// carry unchanged (invalid UTF-8, non-characters) instead of letting the
// emitter replace it with U+FFFD.
void check_writable_text(std::string_view text, std::string_view what);

// Parses one YAML document; its parse errors propagate (YAML::Exception).
// A mapping that holds one key twice, or text the writers would refuse
// (invalid UTF-8, non-characters): ruvo::ValueError (naming the line or the
// byte, never the text).
YAML::Node load(std::string_view text);

// A decimal integer (optional sign) from a scalar; ruvo::ValueError for any
// other text, ruvo::TypeError for a node that is not a scalar.
std::int64_t to_integer(const YAML::Node& node, std::string_view what);

// The text of a scalar; ruvo::TypeError otherwise.
std::string to_text(const YAML::Node& node, std::string_view what);

// Lower-case hex; strict hex digits (no prefix, no white space), failing
// with ruvo::ValueError whose text never holds the input.
std::string to_hex(ruvo::ByteView bytes);
ruvo::Bytes from_hex(std::string_view text);

// A deep, independent copy with the scalars' tags kept.
YAML::Node clone(const YAML::Node& node);

// Equality of two nodes by their written form.
bool same(const YAML::Node& a, const YAML::Node& b);

}  // namespace ruvo::util::keyring_yaml
