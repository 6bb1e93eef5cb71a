#include "ruvo/wallet/util/rlvm_streamable.hpp"

namespace ruvo::wallet::util {

const TranslationLayerMapping* TranslationLayer::get_mapping(std::type_index type) const {
  const TranslationLayerMapping* found = nullptr;
  for (const TranslationLayerMapping& mapping : type_mappings) {
    if (mapping.from_type != type) continue;
    if (found) throw ruvo::RuntimeError("Malformed TranslationLayer");
    found = &mapping;
  }
  return found;
}

std::string hex_of(ruvo::ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  char* o = out.data();
  for (const std::uint8_t b : bytes) {
    *o++ = digits[b >> 4];
    *o++ = digits[b & 0x0F];
  }
  return out;
}

namespace {

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

ruvo::Bytes decode_hex(std::string_view text) {
  ruvo::Bytes out;
  out.reserve(text.size() / 2);
  std::size_t i = 0;
  while (i < text.size()) {
    if (is_space(text[i])) {
      ++i;
      continue;
    }
    const int high = hex_digit(text[i]);
    const int low = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
    if (high < 0 || low < 0) {
      const std::size_t position = high < 0 ? i : i + 1;
      throw ruvo::ValueError("non-hexadecimal number found in fromhex() arg at position " + std::to_string(position));
    }
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    i += 2;
  }
  return out;
}

vedi_di::Program program_of_blob(ruvo::ByteView blob) {
  // Bytes after the tree are refused: appended bytes would otherwise pass
  // unnoticed, and two texts would stand for one record. No tree hashes are
  // needed to read a record.
  auto [program, end] = vedi_di::Program::from_bytes_with_cursor(blob, 0, false);
  if (end != blob.size())
    throw ruvo::ValueError("unexpected bytes after the program: " + std::to_string(blob.size() - end));
  return program;
}

}  // namespace ruvo::wallet::util
