/*
 * Tells which kind a YAML scalar reads back as, copies config trees, and writes them as block YAML
 * with sorted keys. The form checks for integers and reals feed plain_scalar_kind, which serves
 * both scalar_kind and the writer's choice of quotes, so both follow the same rules. A dump walks
 * the tree twice: the first pass counts how often a collection is reached, the second writes and
 * uses those counts to place anchors and aliases. Text that the library would change is refused
 * with an error before it is written.
 */
#include "ruvo/util/config_yaml.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "base/error_kinds.hpp"

namespace ruvo::util {

namespace {

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

bool digit(char c) { return c >= '0' && c <= '9'; }

template <class Pred>
bool all_chars(std::string_view text, Pred pred) {
  for (char c : text)
    if (!pred(c)) return false;
  return true;
}

std::string_view drop_sign(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  return text;
}

bool digits_or_underscores(std::string_view text) {
  return all_chars(text, [](char c) { return digit(c) || c == '_'; });
}

// "[0-9][0-9_]*" followed by one or more ":[0-5]?[0-9]" (base 60).
bool sexagesimal(std::string_view text) {
  // "1:30" splits into the head "1" and the part "30" and passes; "1:60" fails, as a two-digit
  // part may not start above 5.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !digit(text[0])) return false;
  if (!digits_or_underscores(text.substr(0, colon))) return false;
  text.remove_prefix(colon);
  while (!text.empty()) {
    if (text[0] != ':') return false;
    text.remove_prefix(1);
    const auto next = text.find(':');
    const std::string_view part = text.substr(0, next);
    const bool ok = (part.size() == 1 && digit(part[0])) ||
                    (part.size() == 2 && part[0] >= '0' && part[0] <= '5' && digit(part[1]));
    if (!ok) return false;
    text.remove_prefix(part.size());
  }
  return true;
}

bool integer_form(std::string_view text) {
  const std::string_view s = drop_sign(text);
  if (s.empty()) return false;
  if (s.size() > 2 && s.substr(0, 2) == "0b") return all_chars(s.substr(2), [](char c) { return c == '0' || c == '1' || c == '_'; });
  if (s.size() > 2 && s.substr(0, 2) == "0x") {
    return all_chars(s.substr(2), [](char c) {
      return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '_';
    });
  }
  if (s == "0") return true;
  // A leading zero means octal: "0755" is an integer, while "08" is none and, having no dot
  // either, ends up as text.
  if (s[0] == '0') return all_chars(s.substr(1), [](char c) { return (c >= '0' && c <= '7') || c == '_'; });
  if (s[0] < '1' || s[0] > '9') return false;
  return digits_or_underscores(s) || sexagesimal(s);
}

// "[eE][-+][0-9]+", or nothing.
bool exponent_or_nothing(std::string_view text) {
  if (text.empty()) return true;
  // The sign is required, so "1.0e+5" is a real but "1.0e5" stays a text.
  if (text.size() < 3 || (text[0] != 'e' && text[0] != 'E') || (text[1] != '+' && text[1] != '-')) return false;
  return all_chars(text.substr(2), digit);
}

bool real_form(std::string_view text) {
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return true;
  if (!text.empty() && text[0] == '.') {
    // ".[0-9_]+" with an optional exponent; no sign allowed before it.
    if (text == ".inf" || text == ".Inf" || text == ".INF") return true;
    const std::string_view rest = text.substr(1);
    // A text made of digits alone gives npos, which min turns into the full length. For ".5e+3"
    // the end is 1 and "e+3" goes to the exponent check; for "." it is 0 and the text is refused.
    const auto end = std::min(rest.find_first_not_of("0123456789_"), rest.size());
    return end > 0 && exponent_or_nothing(rest.substr(end));
  }
  const std::string_view s = drop_sign(text);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  // The sign is gone by now, so "-.5" starts with a dot here and is not a real, although ".5" is.
  if (s.empty() || !digit(s[0])) return false;
  const auto dot = s.find('.');
  // "1e+5" has no dot and so counts as text.
  if (dot == std::string_view::npos) return false;
  const std::string_view whole = s.substr(0, dot);
  std::string_view fraction = s.substr(dot + 1);
  if (whole.find(':') != std::string_view::npos) {
    return sexagesimal(whole) && digits_or_underscores(fraction);
  }
  if (!digits_or_underscores(whole)) return false;
  // The fraction may be empty: "1." is a real.
  const auto end = std::min(fraction.find_first_not_of("0123456789_"), fraction.size());
  return exponent_or_nothing(fraction.substr(end));
}

// The kind a scalar text has when written plain, by the YAML 1.1 resolver
// rules that the safe readers of this file format apply.
ScalarKind plain_scalar_kind(std::string_view text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return ScalarKind::null;
  // Single letters such as y and n are not in the table, so they stay texts.
  static constexpr std::array<std::string_view, 18> kBooleans{
      "yes", "Yes", "YES", "no", "No", "NO", "true", "True", "TRUE",
      "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"};
  for (const auto word : kBooleans)
    if (text == word) return ScalarKind::boolean;
  if (integer_form(text)) return ScalarKind::integer;
  if (real_form(text)) return ScalarKind::real;
  return ScalarKind::text;
}

// yaml-cpp gives a quoted scalar the tag "!", so the tag keeps the difference between '123' and
// 123 after parsing.
bool marked_text(const YAML::Node& node) { return node.Tag() == "!" || node.Tag() == kStrTag; }

}  // namespace

// yaml-cpp's writer turns invalid UTF-8 (overlong forms and surrogates
// included) and the non-characters U+FDD0..U+FDEF and U+xFFFE/U+xFFFF into
// U+FFFD, which would change the text and could make two keys one.
std::string yaml_text_defect(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t code_point = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      code_point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code_point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      code_point = lead & 0x07;
    } else {
      return "it is not valid UTF-8 (byte " + std::to_string(i) + ")";
    }
    if (i + length > text.size()) return "it is not valid UTF-8 (byte " + std::to_string(i) + ")";
    for (std::size_t j = 1; j < length; ++j) {
      const auto next = static_cast<unsigned char>(text[i + j]);
      if ((next & 0xC0) != 0x80) return "it is not valid UTF-8 (byte " + std::to_string(i) + ")";
      // The bytes C3 A9 give 3 from the lead and 0x29 from the second: 3 shifted by 6 is 0xC0, and
      // 0xC0 with 0x29 is 0xE9.
      code_point = (code_point << 6) | (next & 0x3F);
    }
    // Smallest code point that needs the given length, indexed by it; C0 80 decodes to 0, below
    // 0x80, and is refused as overlong.
    static constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code_point < kShortest[length] || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
      return "it is not valid UTF-8 (byte " + std::to_string(i) + ")";
    }
    // The mask drops the plane and the last bit, so one test covers both endings in all planes:
    // 0x1FFFF gives 0xFFFE.
    if ((code_point & 0xFFFE) == 0xFFFE || (code_point >= 0xFDD0 && code_point <= 0xFDEF)) {
      char name[16];
      std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(code_point));
      return std::string("it holds the non-character ") + name + ", which YAML cannot carry";
    }
    i += length;
  }
  return {};
}

namespace {

// Longest key text (as written, escapes included) that YAML readers accept
// in the simple "key: value" form; longer keys take the explicit "? key" form.
constexpr std::size_t kSimpleKeyLimit = 1024;

// Writes a tree in block style with sorted keys; collections reached more
// than once get an anchor at their first place and aliases after it.
class TreeWriter {
 public:
  // The whole tree is counted before anything is written, because an anchor has to stand at the
  // first place, when the later ones have not been met yet.
  explicit TreeWriter(const YAML::Node& tree) { count_references(tree); }

  void write(YAML::Emitter& out, const YAML::Node& node) {
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        out << YAML::Null;
        return;
      case YAML::NodeType::Scalar:
        write_scalar(out, node);
        return;
      case YAML::NodeType::Sequence:
      case YAML::NodeType::Map:
        write_collection(out, node);
        return;
    }
  }

  // Shared with the probe in written_length, which must use the same escaping to measure the same
  // length.
  static void configure(YAML::Emitter& out) {
    out.SetOutputCharset(YAML::EscapeNonAscii);
    out.SetNullFormat(YAML::LowerNull);
  }

 private:
  struct Shared {
    YAML::Node node;
    int references = 0;
    std::string anchor;  // set once written
  };

  // Finds a collection by identity, not content. The pointer goes into shared_, so it holds until
  // the next push_back; the writing pass adds nothing.
  Shared* find(const YAML::Node& node) {
    for (auto& entry : shared_)
      if (entry.node.is(node)) return &entry;
    return nullptr;
  }

  void count_references(const YAML::Node& node) {
    if (!node.IsMap() && !node.IsSequence()) return;
    if (Shared* seen = find(node)) {
      ++seen->references;
      return;  // its children were counted at the first visit
    }
    // Entered before the children are visited, so that a collection that contains itself is found
    // above and the recursion ends.
    shared_.push_back(Shared{node, 1, {}});
    if (node.IsMap()) {
      for (const auto& entry : node) {
        count_references(entry.first);
        count_references(entry.second);
      }
    } else {
      for (const auto& item : node) count_references(item);
    }
  }

  static bool reads_as_document_marker(const std::string& text) {
    if (text.rfind("---", 0) != 0 && text.rfind("...", 0) != 0) return false;
    return text.size() == 3 || text[3] == ' ' || text[3] == '\t';
  }

  static void write_scalar(YAML::Emitter& out, const YAML::Node& node) {
    const std::string& text = node.Scalar();
    if (const std::string reason = yaml_text_defect(text); !reason.empty()) {
      throw ruvo::ValueError("cannot save a config text unchanged: " + reason);
    }
    // Only marked text needs quotes for its kind: a plain 123 was a number and stays one, a marked
    // 123 becomes '123'.
    if (text.empty() || (marked_text(node) && plain_scalar_kind(text) != ScalarKind::text) ||
        reads_as_document_marker(text)) {
      // A text that would read back as null, a boolean or a number, or as
      // the start or end of a document when it stands at a line's start.
      out << YAML::SingleQuoted << text;
    } else if (std::any_of(text.begin(), text.end(), [](char c) { return (c >= 0 && c < 0x20) || c == 0x7F; })) {
      // Control characters only survive escaped: the library writes a lone
      // carriage return into a plain scalar, where it reads back as a line end.
      out << YAML::DoubleQuoted << text;
    } else {
      out << text;
    }
  }

  // The length of a scalar as this writer puts it down on its own.
  static std::size_t written_length(const YAML::Node& scalar) {
    YAML::Emitter probe;
    configure(probe);
    write_scalar(probe, scalar);
    return probe.size();
  }

  void write_collection(YAML::Emitter& out, const YAML::Node& node) {
    Shared* shared = find(node);
    if (shared != nullptr && shared->references > 1) {
      if (!shared->anchor.empty()) {
        out << YAML::Alias(shared->anchor);
        return;
      }
      char name[16];
      // Padded to three digits, giving id001 first; the name is stored before the children are
      // written, so a reference from inside finds it and becomes an alias.
      std::snprintf(name, sizeof name, "id%03d", ++anchors_);
      shared->anchor = name;
      out << YAML::Anchor(shared->anchor);
    }
    if (node.size() == 0) {
      // Empty collections stay on the key's line, as "{}" and "[]".
      out << YAML::Flow;
    }
    if (node.IsSequence()) {
      out << YAML::BeginSeq;
      for (const auto& item : node) write(out, item);
      out << YAML::EndSeq;
      return;
    }
    // Sorted through indices: assigning a YAML::Node rebinds the node it
    // refers to, so Nodes must never be moved around by a sort.
    std::vector<YAML::Node> keys;
    std::vector<YAML::Node> values;
    for (const auto& entry : node) {
      keys.push_back(entry.first);
      values.push_back(entry.second);
    }
    std::vector<std::size_t> order(keys.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Scalar keys come first, in byte order, so "10" stands before "9". Other keys compare as
    // equal, and the stable sort keeps them in their order in the tree.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const bool a_scalar = keys[a].IsScalar();
      const bool b_scalar = keys[b].IsScalar();
      if (a_scalar != b_scalar) return a_scalar;
      return a_scalar && keys[a].Scalar() < keys[b].Scalar();
    });
    out << YAML::BeginMap;
    for (const std::size_t i : order) {
      if (keys[i].IsScalar() && written_length(keys[i]) > kSimpleKeyLimit) out << YAML::LongKey;
      out << YAML::Key;
      write(out, keys[i]);
      out << YAML::Value;
      write(out, values[i]);
    }
    out << YAML::EndMap;
  }

  std::vector<Shared> shared_;
  int anchors_ = 0;
};

// Deep copy that keeps sharing: a collection reached twice is copied once and the copy is used in
// both places.
class TreeCopier {
 public:
  YAML::Node copy(const YAML::Node& node) {
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return YAML::Node(YAML::NodeType::Null);
      case YAML::NodeType::Scalar: {
        YAML::Node scalar(node.Scalar());
        // Without the tag a quoted '123' would become a number in the copy.
        if (!node.Tag().empty()) scalar.SetTag(node.Tag());
        return scalar;
      }
      case YAML::NodeType::Sequence:
      case YAML::NodeType::Map:
        break;
    }
    // Must come before the lookup in copies_, where an unfinished ancestor is listed too; a cycle
    // would otherwise come back as a copy instead of an error.
    for (const auto& ancestor : ancestors_) {
      if (ancestor.is(node)) throw ruvo::ValueError("recursive structures are not allowed in a config tree");
    }
    for (const auto& [original, copied] : copies_)
      if (original.is(node)) return copied;
    YAML::Node out(node.IsMap() ? YAML::NodeType::Map : YAML::NodeType::Sequence);
    if (!node.Tag().empty()) out.SetTag(node.Tag());
    // out is a handle, so the stored copy also shows the children added below.
    copies_.emplace_back(node, out);
    ancestors_.push_back(node);
    if (node.IsSequence()) {
      for (const auto& item : node) out.push_back(copy(item));
    } else {
      for (const auto& entry : node) {
        YAML::Node key = copy(entry.first);
        YAML::Node value = copy(entry.second);
        // Looked up through a const reference because [] on a non-const node can create the
        // missing key.
        const YAML::Node& lookup = out;
        if (key.IsScalar() && lookup[key.Scalar()].IsDefined()) {
          out[key.Scalar()] = value;  // a repeated key: the last one wins
        } else {
          out[key] = value;
        }
      }
    }
    // Taken off again so that a later sibling that reaches this collection counts as sharing, not
    // recursion.
    ancestors_.pop_back();
    return out;
  }

 private:
  std::vector<std::pair<YAML::Node, YAML::Node>> copies_;
  std::vector<YAML::Node> ancestors_;
};

}  // namespace

YAML::Node copy_config_tree(const YAML::Node& tree) { return TreeCopier().copy(tree); }

ScalarKind scalar_kind(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) return ScalarKind::null;
  if (!node.IsScalar()) throw std::invalid_argument("a mapping or list has no scalar kind");
  if (marked_text(node)) return ScalarKind::text;
  return plain_scalar_kind(node.Scalar());
}

bool is_text(const YAML::Node& node) {
  return node.IsDefined() && node.IsScalar() && scalar_kind(node) == ScalarKind::text;
}

YAML::Node config_text(std::string_view text) {
  YAML::Node node(std::string{text});
  // The same mark that quoted scalars carry, so the writer quotes the text when its plain form
  // would have another kind.
  node.SetTag("!");
  return node;
}

std::string dump_config_yaml(const YAML::Node& tree) {
  YAML::Emitter out;
  TreeWriter::configure(out);
  TreeWriter writer(tree);
  writer.write(out, tree);
  // The emitter records a bad state instead of throwing, so it is checked once after the whole
  // tree is written.
  if (!out.good()) throw YAML::EmitterException(out.GetLastError());
  std::string text = out.c_str();
  text += '\n';
  return text;
}

}  // namespace ruvo::util
