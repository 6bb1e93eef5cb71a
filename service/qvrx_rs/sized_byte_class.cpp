#include "qvrx_rs/sized_byte_class.hpp"

#include <functional>
#include <string_view>

#include "base/error_kinds.hpp"

namespace qvrx_rs {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[noreturn]] void throw_non_hex(std::size_t position) {
  throw ruvo::ValueError("non-hexadecimal number found in fromhex() arg at position " + std::to_string(position));
}

}  // namespace

ruvo::Bytes hexstr_to_bytes(std::string_view input_str) {
  if (input_str.size() >= 2 && input_str[0] == '0' && (input_str[1] == 'x' || input_str[1] == 'X')) {
    input_str.remove_prefix(2);
  }
  ruvo::Bytes out;
  out.reserve(input_str.size() / 2);
  std::size_t i = 0;
  while (i < input_str.size()) {
    const char c = input_str[i];
    if (detail::is_ascii_space(c)) {
      ++i;
      continue;
    }
    const int high = hex_value(c);
    if (high < 0) throw_non_hex(i);
    if (i + 1 >= input_str.size()) throw_non_hex(i + 1);
    const int low = hex_value(input_str[i + 1]);
    if (low < 0) throw_non_hex(i + 1);
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
    i += 2;
  }
  return out;
}

std::string bytes_to_hex(ruvo::ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string bytes_literal(ruvo::ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const bool has_single = std::find(bytes.begin(), bytes.end(), '\'') != bytes.end();
  const bool has_double = std::find(bytes.begin(), bytes.end(), '"') != bytes.end();
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out = "b";
  out.push_back(quote);
  for (std::uint8_t b : bytes) {
    if (b == quote || b == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(b));
    } else if (b == '\t') {
      out += "\\t";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b < 32 || b > 126) {
      out += "\\x";
      out.push_back(kDigits[b >> 4]);
      out.push_back(kDigits[b & 0x0f]);
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  out.push_back(quote);
  return out;
}

std::mt19937_64& default_random_generator() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator;
}

namespace detail {

void throw_bad_initializer(std::string_view name, std::string_view what) {
  throw ruvo::ValueError("bad " + std::string(name) + " initializer " + std::string(what));
}

}  // namespace detail

std::size_t hash_bytes(ruvo::ByteView bytes) noexcept {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace qvrx_rs
