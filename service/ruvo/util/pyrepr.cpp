/*
 * Renders JSON values as Python literals, on one line or wrapped to a width. repr_of walks a value
 * recursively and hands the finished texts of its children to the py_ functions, which only quote
 * or join. PrettyPrinter first asks repr_of for the one-line form and splits a container only when
 * that form is too wide for the space left. Strings are read as UTF-8 but need not be valid: a bad
 * byte is escaped rather than refused.
 */
#include "ruvo/util/pyrepr.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "qvrx_rs/sized_byte_class.hpp"
#include "ruvo/util/streamable_json_number.hpp"

namespace ruvo::util {

namespace {

// One code point from UTF-8 at `i` (advancing i); an invalid byte is
// returned as itself with `valid` false.
std::uint32_t next_code_point(std::string_view s, std::size_t& i, bool& valid) {
  // After a bad lead byte, a cut-off sequence or a wrong continuation byte, i moves on by one
  // only, so the bytes that follow are examined afresh. The caller must ensure i < s.size().
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  valid = true;
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    len = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4;
    cp = lead & 0x07;
  } else {
    valid = false;
    ++i;
    return lead;
  }
  if (i + len > s.size()) {
    valid = false;
    ++i;
    return lead;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      valid = false;
      ++i;
      return lead;
    }
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  i += len;
  return cp;
}

bool is_printable(std::uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) return false;
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) ||
      (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF) {
    return false;
  }
  if ((cp >= 0xD800 && cp <= 0xDFFF) || (cp >= 0xE000 && cp <= 0xF8FF) || cp > 0x10FFFF) return false;
  return true;
}

std::string hex_escape(std::uint32_t cp) {
  // The longest form, \U with eight digits, needs 11 bytes with its null.
  char buf[16];
  if (cp <= 0xFF) {
    std::snprintf(buf, sizeof buf, "\\x%02x", cp);
  } else if (cp <= 0xFFFF) {
    std::snprintf(buf, sizeof buf, "\\u%04x", cp);
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", cp);
  }
  return buf;
}

// Characters (code points) in a UTF-8 text, as the pretty-printer measures.
std::size_t display_length(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

template <class Json>
std::string repr_of(const Json& j, bool sort_dicts);

template <class Json>
std::vector<std::pair<std::string, const Json*>> dict_entries(const Json& j, bool sort_dicts) {
  // The entries point into j, so they must not outlive it or a change to it.
  std::vector<std::pair<std::string, const Json*>> entries;
  for (auto it = j.begin(); it != j.end(); ++it) entries.emplace_back(it.key(), &it.value());
  if (sort_dicts) {
    // Keys compare as unsigned bytes, which for valid UTF-8 is also code point order.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  return entries;
}

template <class Json>
std::string repr_of(const Json& j, bool sort_dicts) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return std::string(kPyNone);
    case nlohmann::json::value_t::boolean:
      return std::string(py_bool(j.template get<bool>()));
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return j.dump();
    case nlohmann::json::value_t::number_float:
      return py_float(j.template get<double>());
    case nlohmann::json::value_t::string:
      return py_str(j.template get_ref<const std::string&>());
    case nlohmann::json::value_t::binary:
      // Integers too large for the JSON number types arrive as binary values, so this test must
      // precede the bytes form.
      if (is_json_big_integer(j)) return json_integer_text(j);
      return py_bytes(ruvo::ByteView(j.get_binary().data(), j.get_binary().size()));
    case nlohmann::json::value_t::array: {
      std::vector<std::string> items;
      for (const auto& e : j) items.push_back(repr_of(e, sort_dicts));
      return py_list(items);
    }
    case nlohmann::json::value_t::object: {
      std::vector<std::pair<std::string, std::string>> items;
      for (const auto& [key, value] : dict_entries(j, sort_dicts)) {
        items.emplace_back(py_str(key), repr_of(*value, sort_dicts));
      }
      return py_dict(items);
    }
    default:
      return "<discarded>";
  }
}

// The pretty-printer, following the layout rules of the original's pprint.
template <class Json>
class PrettyPrinter {
 public:
  explicit PrettyPrinter(const PrettyPrintOptions& options) : o_(options) {}

  std::string format(const Json& value) {
    out_.clear();
    format_value(value, 0, 0);
    return out_;
  }

 private:
  void format_value(const Json& value, int indent, int allowance) {
    // The one-line form is built anew at each nesting level, so deep values that need splitting
    // cost repeated work.
    const std::string rep = repr_of(value, o_.sort_dicts);
    // allowance is the number of columns to keep free after the value for a comma or the closing
    // brackets of its parents.
    const long max_width = static_cast<long>(o_.width) - indent - allowance;
    // A scalar or an empty container has nothing to split and is written whole even when too wide.
    if (static_cast<long>(display_length(rep)) > max_width) {
      if (value.is_object() && !value.empty()) {
        out_ += '{';
        // Pads after the brace so that the first key lines up with the later ones: with indent 4,
        // the brace and three spaces fill four columns.
        if (o_.indent > 1) out_.append(static_cast<std::size_t>(o_.indent - 1), ' ');
        format_dict_items(dict_entries(value, o_.sort_dicts), indent, allowance + 1);
        out_ += '}';
        return;
      }
      if (value.is_array() && !value.empty()) {
        out_ += '[';
        format_items(value, indent, allowance + 1);
        out_ += ']';
        return;
      }
    }
    out_ += rep;
  }

  void format_dict_items(const std::vector<std::pair<std::string, const Json*>>& items, int indent, int allowance) {
    indent += o_.indent;
    const std::string delimnl = ",\n" + std::string(static_cast<std::size_t>(indent), ' ');
    for (std::size_t i = 0; i < items.size(); ++i) {
      const bool last = i + 1 == items.size();
      const std::string rep = py_str(items[i].first);
      out_ += rep;
      out_ += ": ";
      // The value starts after its key and ": ", so nested lines align there. Only the last value
      // must leave room for the closing brackets; the others need one column for the comma.
      format_value(*items[i].second, indent + static_cast<int>(display_length(rep)) + 2, last ? allowance : 1);
      if (!last) out_ += delimnl;
    }
  }

  void format_items(const Json& items, int indent, int allowance) {
    indent += o_.indent;
    if (o_.indent > 1) out_.append(static_cast<std::size_t>(o_.indent - 1), ' ');
    const std::string delimnl = ",\n" + std::string(static_cast<std::size_t>(indent), ' ');
    std::string delim;
    // Compact mode charges each item two extra columns for ", ". With width 12 and indent 1, [100,
    // 200, 300, 400] starts with 12 columns; two items at 5 leave 2, so 300 opens a new line.
    long max_width = static_cast<long>(o_.width) - indent + 1;
    long width = max_width;
    const std::size_t count = items.size();
    for (std::size_t i = 0; i < count; ++i) {
      const Json& entry = items[i];
      const bool last = i + 1 == count;
      if (last) {
        max_width -= allowance;
        width -= allowance;
      }
      if (o_.compact) {
        const std::string rep = repr_of(entry, o_.sort_dicts);
        const long w = static_cast<long>(display_length(rep)) + 2;
        if (width < w) {
          width = max_width;
          // The delimiter is still empty before the first item, which must stay on the bracket's
          // line.
          if (!delim.empty()) delim = delimnl;
        }
        // An item too wide even for a fresh line falls through to format_value, which may split
        // it. width has just been reset, so the next item starts with a full line.
        if (width >= w) {
          width -= w;
          out_ += delim;
          delim = ", ";
          out_ += rep;
          continue;
        }
      }
      out_ += delim;
      delim = delimnl;
      format_value(entry, indent, last ? allowance : 1);
    }
  }

  PrettyPrintOptions o_;
  std::string out_;
};

}  // namespace

std::string_view py_bool(bool v) noexcept { return v ? "True" : "False"; }

std::string py_float(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  // The shortest round-trip digits, in scientific form: "-1.5e-05".
  const auto result = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  // stoi accepts the sign that to_chars writes, as in "+16" or "-05".
  const int exponent = std::stoi(std::string(sci.substr(e_pos + 1)));
  std::string sign;
  if (!mantissa.empty() && mantissa.front() == '-') {
    sign = "-";
    mantissa.remove_prefix(1);
  }
  // The digits without their point: "1.5" gives "15", and the exponent alone decides where the
  // point goes.
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // Plain notation covers exponents -4 to 15: 0.0001 stays plain, while 0.00001 becomes "1e-05"
  // and 1e16 becomes "1e+16".
  if (exponent >= -4 && exponent < 16) {
    std::string out;
    if (exponent < 0) {
      // For 0.00015 the exponent is -4, so three zeros go before "15".
      out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else {
      const std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
      // 1500 has digits "15" and four integer places, giving "1500.0"; 123.45 has three, giving
      // "123.45". Negative zero keeps its sign as "-0.0".
      if (digits.size() <= int_len) {
        out = digits + std::string(int_len - digits.size(), '0') + ".0";
      } else {
        out = digits.substr(0, int_len) + "." + digits.substr(int_len);
      }
    }
    return sign + out;
  }
  std::string out = digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  char exp_buf[16];
  std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent);
  return sign + out + exp_buf;
}

std::string py_str(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes are used only when the text holds a single quote and no double one; with both
  // present, the single quotes are escaped.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    bool valid = true;
    const std::uint32_t cp = next_code_point(text, i, valid);
    // Must come first: a stray byte such as 0xE9 would pass as a printable code point and be
    // copied raw, leaving the output invalid UTF-8.
    if (!valid) {
      out += hex_escape(cp);
    } else if (cp == static_cast<unsigned char>(quote) || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (!is_printable(cp)) {
      out += hex_escape(cp);
    } else {
      // Copies the source bytes, so a multi-byte character is not encoded again.
      out.append(text.substr(start, i - start));
    }
  }
  out += quote;
  return out;
}

std::string py_bytes(ruvo::ByteView bytes) { return qvrx_rs::bytes_literal(bytes); }

std::string py_list(const std::vector<std::string>& item_reprs) {
  std::string out = "[";
  for (std::size_t i = 0; i < item_reprs.size(); ++i) {
    if (i) out += ", ";
    out += item_reprs[i];
  }
  return out + "]";
}

std::string py_tuple(const std::vector<std::string>& item_reprs) {
  // The trailing comma tells a one-item tuple from a parenthesised value.
  if (item_reprs.size() == 1) return "(" + item_reprs[0] + ",)";
  std::string out = "(";
  for (std::size_t i = 0; i < item_reprs.size(); ++i) {
    if (i) out += ", ";
    out += item_reprs[i];
  }
  return out + ")";
}

// Both halves of an entry must already be rendered; order and duplicates are kept as given.
std::string py_dict(const std::vector<std::pair<std::string, std::string>>& entry_reprs) {
  std::string out = "{";
  for (std::size_t i = 0; i < entry_reprs.size(); ++i) {
    if (i) out += ", ";
    out += entry_reprs[i].first + ": " + entry_reprs[i].second;
  }
  return out + "}";
}

// Without sorting, the container's own order shows: key order for json, insertion order for
// ordered_json.
std::string py_repr(const nlohmann::json& value) { return repr_of(value, false); }
std::string py_repr(const nlohmann::ordered_json& value) { return repr_of(value, false); }

std::string py_pformat(const nlohmann::ordered_json& value, const PrettyPrintOptions& options) {
  return PrettyPrinter<nlohmann::ordered_json>(options).format(value);
}
std::string py_pformat(const nlohmann::json& value, const PrettyPrintOptions& options) {
  return PrettyPrinter<nlohmann::json>(options).format(value);
}

}  // namespace ruvo::util
