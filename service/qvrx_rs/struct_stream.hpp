#pragma once
// What every sized integer shares: the naming rule that derives a type's
// width and signedness from its name ("uint32" -> 4 bytes, unsigned), the
// name carried as a template argument, and the integer helpers the types use
// for range checks and messages.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace qvrx_rs {

// A type name usable as a template argument: SizedInt<"uint32">.
template <std::size_t N>
struct FixedName {
  char chars[N]{};
  constexpr FixedName(const char (&s)[N]) { std::copy_n(s, N, chars); }  // NOLINT: implicit on purpose
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

// The constants the naming rule gives a type.
struct StructMetadata {
  int size = 0;  // bytes of the binary form
  int bits = 0;  // bits of the value
  bool is_signed = false;
};

// The outcome of the naming rule, usable at compile time.
enum class NameRuleError {
  none,
  suffix_not_integer,     // "expected integer suffix but got: '...'"
  bits_not_positive,      // "bit size must greater than zero but got: N"
  name_not_canonical,     // "expected class name is X but got: Y"
  bits_not_multiple_of_8  // "cls.BITS must be a multiple of 8: N"
};

struct NameRuleOutcome {
  NameRuleError error = NameRuleError::none;
  StructMetadata metadata;
  std::string_view suffix;  // the text after the first "int"
  long long bits = 0;       // the suffix read as a number (when it is one)
};

namespace detail {

constexpr bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Reads decimal text the way the integer conversion of the naming rule does:
// blanks around it, an optional sign, digits with single underscores between
// them. Gives false for anything else (or for more than 18 digits).
constexpr bool parse_rule_integer(std::string_view text, long long& out) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  long long value = 0;
  int digits = 0;
  bool last_underscore = true;  // no leading underscore
  for (char c : text) {
    if (c == '_') {
      if (last_underscore) return false;
      last_underscore = true;
      continue;
    }
    if (c < '0' || c > '9') return false;
    if (++digits > 18) return false;
    value = value * 10 + (c - '0');
    last_underscore = false;
  }
  if (last_underscore) return false;  // no trailing underscore
  out = negative ? -value : value;
  return true;
}

constexpr std::size_t decimal_length(long long v) {
  std::size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

}  // namespace detail

// The naming rule: split the name at its first "int"; the prefix "u" means
// unsigned, any other prefix signed; the suffix is the bit count, which must
// be positive, a multiple of 8 and written in the plain form.
constexpr NameRuleOutcome check_struct_name(std::string_view name) {
  NameRuleOutcome out;
  const std::size_t at = name.find("int");
  const std::string_view prefix = at == std::string_view::npos ? name : name.substr(0, at);
  out.suffix = at == std::string_view::npos ? std::string_view{} : name.substr(at + 3);
  const bool is_signed = prefix != "u";
  long long bits = 0;
  if (!detail::parse_rule_integer(out.suffix, bits)) {
    out.error = NameRuleError::suffix_not_integer;
    return out;
  }
  out.bits = bits;
  if (bits <= 0) {
    out.error = NameRuleError::bits_not_positive;
    return out;
  }
  // The canonical name: "u" when unsigned, "int", the bits in decimal.
  char expected[24]{};
  std::size_t n = 0;
  if (!is_signed) expected[n++] = 'u';
  expected[n++] = 'i';
  expected[n++] = 'n';
  expected[n++] = 't';
  const std::size_t digits = detail::decimal_length(bits);
  long long v = bits;
  for (std::size_t i = digits; i > 0; --i) {
    expected[n + i - 1] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  n += digits;
  const bool canonical = name == std::string_view(expected, n);
  if (!canonical) {
    out.error = NameRuleError::name_not_canonical;
    return out;
  }
  if (bits % 8 != 0) {
    out.error = NameRuleError::bits_not_multiple_of_8;
    return out;
  }
  out.metadata = StructMetadata{static_cast<int>(bits / 8), static_cast<int>(bits), is_signed};
  return out;
}

// The naming rule with its failures as ruvo::ValueError carrying the rule's
// texts. Used at run time (tests, tools); the sized types apply the rule at
// compile time, so a badly named type does not build.
StructMetadata parse_metadata_from_name(std::string_view name);

// Compile-time form: not a constant expression (so a build error) for a name
// that breaks the rule. Takes the name by value: the rule then reads a local
// copy, which every compiler evaluates at compile time.
template <std::size_t N>
constexpr StructMetadata struct_metadata_or_fail(FixedName<N> name) {
  const NameRuleOutcome outcome = check_struct_name(std::string_view(name.chars, N - 1));
  if (outcome.error != NameRuleError::none) throw "sized integer name breaks the naming rule";
  return outcome.metadata;
}

// Integers the sized types are made from: the standard ones and the 128-bit
// extensions (which std::integral leaves out in strict C++ mode).
template <class T>
concept PlainInteger = std::integral<T> || std::same_as<std::remove_cv_t<T>, __int128> ||
                       std::same_as<std::remove_cv_t<T>, unsigned __int128>;

template <PlainInteger T>
constexpr bool is_negative(T v) {
  if constexpr (static_cast<T>(-1) < static_cast<T>(0)) {
    return v < 0;
  } else {
    return false;
  }
}

// The absolute value, also of the most negative 128-bit value.
template <PlainInteger T>
constexpr unsigned __int128 magnitude_of(T v) {
  if (is_negative(v)) return static_cast<unsigned __int128>(-(static_cast<__int128>(v) + 1)) + 1;
  return static_cast<unsigned __int128>(v);
}

// Three-way comparison of integers of any two kinds, signed or not, up to
// 128 bits, by numeric value.
template <PlainInteger A, PlainInteger B>
constexpr int compare_integers(A a, B b) {
  const bool an = is_negative(a);
  const bool bn = is_negative(b);
  if (an != bn) return an ? -1 : 1;
  if (an) {
    const auto x = static_cast<__int128>(a);
    const auto y = static_cast<__int128>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  const auto x = static_cast<unsigned __int128>(a);
  const auto y = static_cast<unsigned __int128>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Decimal text of a 128-bit value.
std::string int_to_string(unsigned __int128 v);
std::string int_to_string(__int128 v);

// Throws ruvo::ValueError "Value <value_text> does not fit into <type_name>".
[[noreturn]] void throw_does_not_fit(std::string_view value_text, std::string_view type_name);

// Throws ruvo::ValueError "<type_name>.from_bytes() requires <size> bytes but got: <got>".
[[noreturn]] void throw_bad_width(std::string_view type_name, std::size_t size, std::size_t got);

// A real number truncated toward zero, as exact decimal text; ruvo::ValueError
// for NaN and infinities.
std::string truncated_real_text(double v);

}  // namespace qvrx_rs
