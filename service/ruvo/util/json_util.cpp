/*
 * Writes JSON trees as text and reads text back without losing large integers. Both dumps
 * overloads run the same recursive writer, which appends to one output string and handles quoting,
 * key order and non-finite reals itself. parse_json drives nlohmann's SAX parser with a handler
 * that catches oversized integer literals before they are rounded to doubles. Such integers live
 * in the tree as specially marked binary nodes, which the writer recognises and prints as bare
 * digits, so they survive a round trip.
 */
#include "ruvo/util/json_util.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "base/error_kinds.hpp"
#include "ruvo/util/pyrepr.hpp"
#include "ruvo/util/streamable_json_number.hpp"

namespace ruvo::util {

namespace {

void append_u_escape(std::string& out, unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u%04x", value);
  out += buf;
}

void write_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      default: break;
    }
    // Control characters below 0x20 are escaped in either mode, because JSON forbids them raw;
    // 0x7F is legal there and is escaped only for ASCII output.
    if (c < 0x20 || (ensure_ascii && c == 0x7F)) {
      append_u_escape(out, c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // A multi-byte sequence: decode it; invalid bytes become U+FFFD.
    std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // The lead byte gives its low bits and each continuation byte adds six: C3 A9 starts as 3 and
    // becomes (3 << 6) | 0x29 = 0xE9.
    std::uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    // The length test comes before the loop so that a sequence cut off at the end of the string is
    // never read past it.
    bool valid = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      valid = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Only the lead byte is consumed, so decoding resumes at the very next byte: C3 followed by
    // 'A' gives the replacement character and then a normal 'A'.
    if (!valid) {
      cp = 0xFFFD;
      len = 1;
    }
    if (!ensure_ascii) {
      if (valid) {
        out.append(s.substr(i, len));
      } else {
        out += "\xEF\xBF\xBD";
      }
    } else if (cp >= 0x10000) {
      // Splits the code point into a UTF-16 surrogate pair. For U+1F600, v is 0xF600, the high
      // half is 0xD800 + 0x3D = 0xD83D and the low half 0xDC00 + 0x200 = 0xDE00.
      const std::uint32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
    i += len;
  }
  out += '"';
}

// Appends the text of `j` to `out` and calls itself for nested arrays and objects, so recursion
// depth follows the tree's depth. The options pass down unchanged, which makes key sorting apply
// at every level.
template <class Json>
void write_value(std::string& out, const Json& j, const DumpOptions& options) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += j.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      out += j.dump();
      return;
    case nlohmann::json::value_t::number_float: {
      const double v = j.template get<double>();
      if (std::isnan(v)) {
        out += "NaN";
      } else if (std::isinf(v)) {
        out += v < 0 ? "-Infinity" : "Infinity";
      } else {
        out += py_float(v);
      }
      return;
    }
    case nlohmann::json::value_t::string:
      write_string(out, j.template get_ref<const std::string&>(), options.ensure_ascii);
      return;
    case nlohmann::json::value_t::binary:
      // Big integers and plain byte strings are both binary nodes, so this test must come first;
      // otherwise an integer would be written as quoted hex.
      if (is_json_big_integer(j)) {
        out += json_integer_text(j);
      } else {
        write_string(out, bytes_to_prefixed_hex(ruvo::ByteView(j.get_binary().data(), j.get_binary().size())),
                     options.ensure_ascii);
      }
      return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : j) {
        if (!first) out += ", ";
        first = false;
        write_value(out, e, options);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      // Holds pointers into `j`, which stays unmodified here, so keys can be put in order without
      // copying any subtree.
      std::vector<std::pair<const std::string*, const Json*>> entries;
      entries.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) entries.emplace_back(&it.key(), &it.value());
      if (options.sort_keys) {
        // std::string compares bytes as unsigned: UTF-8 byte order is code point order.
        std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      }
      out += '{';
      bool first = true;
      for (const auto& [key, value] : entries) {
        if (!first) out += ", ";
        first = false;
        write_string(out, *key, options.ensure_ascii);
        out += ": ";
        write_value(out, *value, options);
      }
      out += '}';
      return;
    }
    // Reached by nlohmann's discarded values, the one kind not listed above.
    default:
      out += "null";
      return;
  }
}

// The DOM builder of nlohmann, except that integer literals too large for 64
// bits (which nlohmann hands over as reals, with their text) become exact
// big-integer nodes.
class ExactIntegerSax : public nlohmann::detail::json_sax_dom_parser<nlohmann::ordered_json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::ordered_json>;
  using Base::Base;

  // sax_parse is a template on the handler's type, so this hides the base function without being
  // virtual. The literal's text decides: 18446744073709551616 has no point or exponent and is kept
  // exact, while 1e30 stays a real.
  bool number_float(double value, const std::string& text) {
    const bool is_integer_literal = !text.empty() && text.find_first_of(".eE") == std::string::npos;
    if (!is_integer_literal) return Base::number_float(value, text);
    const mpz_class big(text, 10);
    nlohmann::ordered_json node = json_integer<nlohmann::ordered_json>(big);
    if (!node.is_binary()) {
      // Fits after all (cannot normally happen): store as an ordinary number.
      if (node.is_number_unsigned()) return Base::number_unsigned(node.get<std::uint64_t>());
      return Base::number_integer(node.get<std::int64_t>());
    }
    // Storing through the base keeps its bookkeeping of the current array or object intact.
    return Base::binary(node.get_binary());
  }
};

}  // namespace

std::string dumps(const nlohmann::ordered_json& value, const DumpOptions& options) {
  std::string out;
  write_value(out, value, options);
  return out;
}

std::string dumps(const nlohmann::json& value, const DumpOptions& options) {
  std::string out;
  write_value(out, value, options);
  return out;
}

nlohmann::ordered_json parse_json(std::string_view text) {
  nlohmann::ordered_json result;
  // The `true` makes the handler throw on malformed text, which is why the result of sax_parse can
  // be ignored below.
  ExactIntegerSax sax(result, true);
  try {
    nlohmann::ordered_json::sax_parse(text, &sax);
  } catch (const nlohmann::json::exception& e) {
    throw ruvo::ValueError(std::string("invalid JSON: ") + e.what());
  }
  return result;
}

}  // namespace ruvo::util
