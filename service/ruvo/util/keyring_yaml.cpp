/*
 * Reads, writes and compares the keyring's YAML in one predictable form. load screens the raw
 * text, evens out line ends, parses, and then refuses repeated keys; the emit functions write
 * values back and send text through check_writable_text first. Both directions rely on
 * yaml_text_defect, so text accepted on reading is also accepted on writing. emit_node fixes the
 * order of mapping keys, and same depends on that order to compare two nodes.
 */
#include "ruvo/util/keyring_yaml.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error_kinds.hpp"
#include "ruvo/util/config_yaml.hpp"

namespace ruvo::util::keyring_yaml {
namespace {

std::optional<std::int64_t> parse_decimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Only digits may follow the one sign. Without this check "+-5" would pass, because the plus is
  // skipped below and from_chars accepts "-5".
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  // from_chars takes a minus but not a plus, so a leading plus is stepped over. The text cannot be
  // empty here.
  const char* first = text.front() == '+' ? text.data() + 1 : text.data();
  const auto [end, error] = std::from_chars(first, text.data() + text.size(), value);
  // A number outside the 64-bit range, such as 9223372036854775808, gives nullopt rather than a
  // wrapped value.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// yaml-cpp tags a quoted scalar "!" and a plain one "?"; this is what tells the text "12" from the
// integer 12.
bool is_quoted(const YAML::Node& node) { return node.Tag() == "!"; }

// Sort order of mapping keys: plain integers by value first, then texts by
// character code.
bool key_less(const YAML::Node& a, const YAML::Node& b) {
  const auto ia = a.IsScalar() && !is_quoted(a) ? parse_decimal(a.Scalar()) : std::nullopt;
  const auto ib = b.IsScalar() && !is_quoted(b) ? parse_decimal(b.Scalar()) : std::nullopt;
  // By value 9 comes before 10; as text the order would be reversed.
  if (ia && ib) return *ia < *ib;
  // Exactly one side is an integer and it goes first, so plain 10 precedes quoted "2".
  if (ia != std::nullopt || ib != std::nullopt) return ia.has_value();
  // A key that is itself a sequence or mapping has no scalar text, so its dumped form stands in
  // for it.
  const std::string ta = a.IsScalar() ? a.Scalar() : YAML::Dump(a);
  const std::string tb = b.IsScalar() ? b.Scalar() : YAML::Dump(b);
  return ta < tb;
}

}  // namespace

void emit_text(YAML::Emitter& out, const std::optional<std::string>& text) {
  if (!text) {
    out << YAML::Null;
  } else {
    check_writable_text(*text, "text");
    out << YAML::DoubleQuoted << *text;
  }
}

void emit_quoted(YAML::Emitter& out, std::string_view text, std::string_view what) {
  check_writable_text(text, what);
  out << YAML::DoubleQuoted << std::string(text);
}

void emit_quoted_key(YAML::Emitter& out, std::string_view text, std::string_view what) {
  check_writable_text(text, what);
  // Readers take a simple "key: value" key of at most 1024 characters as
  // written; escapes can make a shorter text longer than that.
  YAML::Emitter probe;
  probe << YAML::DoubleQuoted << std::string(text);
  // The probe counts quotes and escapes too: 1022 plain letters give 1024 and stay simple, 1023
  // give 1025 and take the long form. The setting has to precede the key it applies to.
  if (probe.size() > 1024) out << YAML::LongKey;
  out << YAML::Key << YAML::DoubleQuoted << std::string(text);
}

void emit_node(YAML::Emitter& out, const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      out << YAML::Null;
      return;
    case YAML::NodeType::Scalar:
      check_writable_text(node.Scalar(), "metadata text");
      if (is_quoted(node)) {
        out << YAML::DoubleQuoted << node.Scalar();
      } else {
        // Not forced into quotes, so a plain 5 reads back as an integer and not as text.
        out << node.Scalar();
      }
      return;
    case YAML::NodeType::Sequence:
      out << YAML::BeginSeq;
      for (const auto& item : node) emit_node(out, item);
      out << YAML::EndSeq;
      return;
    case YAML::NodeType::Map: {
      // Nodes are references: assigning one overwrites what it refers to, so
      // the entries are ordered through indices, never moved.
      std::vector<std::pair<YAML::Node, YAML::Node>> entries;
      for (const auto& entry : node) entries.emplace_back(entry.first, entry.second);
      std::vector<std::size_t> order(entries.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      // Stable, because different spellings can compare equal: plain 1 and +1 have the same value
      // and keep their order from the file.
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) { return key_less(entries[a].first, entries[b].first); });
      out << YAML::BeginMap;
      for (const std::size_t i : order) {
        out << YAML::Key;
        emit_node(out, entries[i].first);
        out << YAML::Value;
        emit_node(out, entries[i].second);
      }
      out << YAML::EndMap;
      return;
    }
  }
}

namespace {

// yaml-cpp keeps the first of two equal keys for look-ups and the last for
// iteration, so a file could pass a check on one and be rewritten with the
// other. The message names the line only: keys of the inner document are not
// for error texts.
void refuse_repeated_keys(const YAML::Node& node, int depth = 0) {
  // The root has depth 0, so depth 64 is still accepted and 65 is refused. This bounds the
  // recursion here and, for nodes nested in values, later in emit_node.
  if (depth > 64) throw ruvo::ValueError("the keyring data is nested too deeply");
  if (node.IsSequence()) {
    for (const auto& item : node) refuse_repeated_keys(item, depth + 1);
    return;
  }
  if (!node.IsMap()) return;
  std::set<std::string> seen;
  for (const auto& entry : node) {
    // Keys are compared by scalar text alone, so plain 1 and quoted "1" in one mapping count as a
    // repeat. Keys that are not scalars are not compared.
    if (entry.first.IsScalar() && !seen.insert(entry.first.Scalar()).second) {
      // yaml-cpp counts lines from zero, hence the added one.
      throw ruvo::ValueError("the keyring data repeats a key of one mapping (line " +
                             std::to_string(entry.first.Mark().line + 1) + ")");
    }
    refuse_repeated_keys(entry.second, depth + 1);
  }
}

}  // namespace

YAML::Node load(std::string_view text) {
  // Text that could not be written back unchanged (not UTF-8, non-characters)
  // is refused on the way in, so a keyring that reads can always be rewritten.
  if (const std::string defect = yaml_text_defect(text); !defect.empty()) {
    throw ruvo::ValueError("the keyring text cannot be read: " + defect);
  }
  std::string normalised;
  normalised.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Drops a carriage return only when a line feed follows: "a\r\nb" becomes "a\nb", while a lone
    // one is kept.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalised += text[i];
  }
  YAML::Node document = YAML::Load(normalised);
  refuse_repeated_keys(document);
  return document;
}

void check_writable_text(std::string_view text, std::string_view what) {
  if (const std::string defect = yaml_text_defect(text); !defect.empty()) {
    throw ruvo::ValueError("cannot store the " + std::string(what) + " unchanged: " + defect);
  }
}

std::int64_t to_integer(const YAML::Node& node, std::string_view what) {
  if (!node.IsScalar()) throw ruvo::TypeError(std::string(what) + " must be an integer");
  // Quoting is ignored here, unlike in key_less: a quoted "5" also gives 5.
  const auto value = parse_decimal(node.Scalar());
  if (!value) throw ruvo::ValueError(std::string(what) + " is not a decimal integer");
  return *value;
}

std::string to_text(const YAML::Node& node, std::string_view what) {
  if (!node.IsScalar()) throw ruvo::TypeError(std::string(what) + " must be text");
  return node.Scalar();
}

std::string to_hex(ruvo::ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High half first: 0xaf gives 10 and 15, written "af".
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

ruvo::Bytes from_hex(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // An even length is what keeps text[i + 1] in range in the loop.
  if (text.size() % 2 != 0) throw ruvo::ValueError("hexadecimal text of odd length");
  ruvo::Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]);
    const int low = digit(text[i + 1]);
    if (high < 0 || low < 0) throw ruvo::ValueError("non-hexadecimal character in hexadecimal text");
    // For example "2f" gives 2 * 16 + 15 = 47.
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return out;
}

// Copying a Node only makes another reference to the same data, so edits to a plain copy would
// show in the original.
YAML::Node clone(const YAML::Node& node) { return YAML::Clone(node); }

// Mappings that differ only in key order are equal, because emit_node sorts them; plain 1 and
// quoted "1" are not. Text that cannot be written throws here too.
bool same(const YAML::Node& a, const YAML::Node& b) {
  YAML::Emitter ea;
  YAML::Emitter eb;
  emit_node(ea, a);
  emit_node(eb, b);
  return std::string_view(ea.c_str()) == std::string_view(eb.c_str());
}

}  // namespace ruvo::util::keyring_yaml
