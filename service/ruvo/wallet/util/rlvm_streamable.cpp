#include "ruvo/wallet/util/rlvm_streamable.hpp"

#include <array>
#include <cstdint>
#include <memory>

#include "rlvm/serialize.hpp"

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

// -1 for a character that is no hex digit.
constexpr std::array<std::int8_t, 256> kHexDigits = [] {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'A' + 10);
  return t;
}();

int hex_digit(char c) noexcept { return kHexDigits[static_cast<unsigned char>(c)]; }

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

rlvm::NodePtr tree_of_blob(ruvo::ByteView blob) {
  // Read at once into plain nodes (larger atoms stay slices of one copy of
  // the blob): a record visits every node, and plain nodes are cheaper to
  // walk and to free than a lazily indexed tree. Bytes after the tree are
  // refused: appended bytes would otherwise pass unnoticed, and two texts
  // would stand for one record.
  auto shared = std::make_shared<const ruvo::Bytes>(blob.begin(), blob.end());
  std::size_t consumed = 0;
  rlvm::NodePtr root = rlvm::sexp_from_shared_bytes(shared, &consumed);
  if (consumed != blob.size())
    throw ruvo::ValueError("unexpected bytes after the program: " + std::to_string(blob.size() - consumed));
  return root;
}

}  // namespace ruvo::wallet::util
