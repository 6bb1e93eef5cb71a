/*
 * Converts between BIP-39 sentences and raw entropy, and derives a seed from a sentence.
 * bytes_to_mnemonic appends SHA-256 checksum bits to the entropy and reads the whole as 11-bit
 * word numbers; bytes_from_mnemonic reverses this and compares the checksum.
 * mnemonic_from_short_words expands words given by their first four letters, and both decoding
 * and, for ASCII text, seed derivation go through it. Word lookups share one list, loaded and
 * checked at first use.
 */
#include "ruvo/util/mnemonic.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "crypto/sha256.hpp"
#include "ruvo/util/unicode_nfkd.hpp"

namespace ruvo::util {

namespace detail {
extern const char kBip39EnglishWords[];
}  // namespace detail

namespace {

constexpr std::array<std::size_t, 5> kWordCounts = {12, 15, 18, 21, 24};

struct WordList {
  std::vector<std::string> words;
  std::unordered_map<std::string, std::size_t> index;
  // First four characters of each word (the whole word when shorter) -> word index.
  std::unordered_map<std::string, std::size_t> by_prefix;
};

// A newline at the very end adds no word, but an empty line elsewhere does and fails the check
// below.
WordList load_word_list() {
  WordList list;
  std::string_view text = detail::kBip39EnglishWords;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    list.words.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  // With exactly 2048 words, any 11-bit value is a valid index, as bytes_to_mnemonic assumes.
  // adjacent_find compares neighbours only, so it rules out duplicates just because the order is
  // checked too.
  const bool sound = list.words.size() == 2048 && std::is_sorted(list.words.begin(), list.words.end()) &&
                     std::adjacent_find(list.words.begin(), list.words.end()) == list.words.end() &&
                     std::none_of(list.words.begin(), list.words.end(), [](const std::string& w) { return w.empty(); });
  if (!sound) throw ruvo::RuntimeError("the built-in BIP-39 word list is damaged");
  for (std::size_t i = 0; i < list.words.size(); ++i) {
    list.index.emplace(list.words[i], i);
    // A shared prefix would silently replace the earlier word; in the BIP-39 English list the
    // first four letters are unique.
    list.by_prefix[list.words[i].substr(0, 4)] = i;
  }
  return list;
}

const WordList& word_list() {
  static const WordList list = load_word_list();
  return list;
}

// Each blank separates, so two in a row give an empty piece, and an empty text gives one. The
// pieces are views into the argument and must not outlive it.
std::vector<std::string_view> split_at_blanks(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t end = text.find(' ');
    pieces.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return pieces;
}

bool accepted_count(std::size_t count) {
  return std::find(kWordCounts.begin(), kWordCounts.end(), count) != kWordCounts.end();
}

std::array<std::uint8_t, 32> sha256(ruvo::ByteView bytes) { return crypto::sha256(bytes); }

// Bits count from the top of each byte: bit 10 is in byte 1, shifted right by 5.
bool bit_at(ruvo::ByteView bytes, std::size_t bit) { return (bytes[bit / 8] >> (7 - bit % 8)) & 1; }

std::string join(const std::vector<std::string_view>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace

MnemonicWordError::MnemonicWordError(std::string word, std::size_t position)
    : ruvo::ValueError("word " + std::to_string(position) + " is not in the mnemonic dictionary; may be misspelled"),
      word_(std::move(word)),
      position_(position) {}

std::string_view bip39_word_list() {
  (void)word_list();  // checks the list
  return detail::kBip39EnglishWords;
}

const std::vector<std::string>& bip39_words() { return word_list().words; }

std::string generate_mnemonic() {
  std::array<std::uint8_t, 32> entropy{};
  if (RAND_bytes(entropy.data(), static_cast<int>(entropy.size())) != 1) {
    throw ruvo::RuntimeError("the secure random source failed");
  }
  std::string sentence = bytes_to_mnemonic(entropy);
  // OPENSSL_cleanse is needed because a compiler may drop a plain memset of a buffer that is not
  // read again.
  OPENSSL_cleanse(entropy.data(), entropy.size());
  return sentence;
}

std::string bytes_to_mnemonic(ruvo::ByteView mnemonic_bytes) {
  const std::size_t length = mnemonic_bytes.size();
  if (length != 16 && length != 20 && length != 24 && length != 28 && length != 32) {
    throw ruvo::ValueError("Data length should be one of the following: [16, 20, 24, 28, 32], but it is " +
                           std::to_string(length) + ".");
  }
  const WordList& list = word_list();
  // One checksum bit per four bytes makes the total a multiple of 11: 16 bytes give 128 + 4 = 132
  // bits, or 12 words; 32 bytes give 256 + 8 = 264, or 24.
  const std::size_t checksum_bits = length / 4;
  const auto digest = sha256(mnemonic_bytes);
  const std::size_t total_bits = length * 8 + checksum_bits;
  std::vector<std::string_view> words;
  for (std::size_t group = 0; group < total_bits / 11; ++group) {
    std::size_t value = 0;
    for (std::size_t i = 0; i < 11; ++i) {
      const std::size_t bit = group * 11 + i;
      const bool set = bit < length * 8 ? bit_at(mnemonic_bytes, bit) : bit_at(digest, bit - length * 8);
      value = (value << 1) | (set ? 1 : 0);
    }
    words.push_back(list.words[value]);
  }
  return join(words);
}

// Looks only at the number of pieces; unknown words and a wrong checksum come to light in
// bytes_from_mnemonic.
bool check_mnemonic_validity(std::string_view mnemonic_str) {
  return accepted_count(split_at_blanks(mnemonic_str).size());
}

std::string mnemonic_from_short_words(std::string_view mnemonic_str) {
  const std::vector<std::string_view> pieces = split_at_blanks(mnemonic_str);
  if (!accepted_count(pieces.size())) throw ruvo::ValueError("Invalid mnemonic length");
  const WordList& list = word_list();
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // Only the first four characters decide, so "aban" and "abandon" give the same word. An empty
    // piece matches no key and is reported by its position, counted from 1.
    const auto found = list.by_prefix.find(std::string(pieces[i].substr(0, 4)));
    if (found == list.by_prefix.end()) throw MnemonicWordError(std::string(pieces[i]), i + 1);
    words.push_back(list.words[found->second]);
  }
  return join(words);
}

ruvo::Bytes bytes_from_mnemonic(std::string_view mnemonic_str) {
  const std::string full = mnemonic_from_short_words(mnemonic_str);
  const std::vector<std::string_view> words = split_at_blanks(full);
  const WordList& list = word_list();
  // The inverse of the split in bytes_to_mnemonic: 12 words carry 132 bits, 4 of checksum and 128
  // of entropy, which fill 16 bytes.
  const std::size_t checksum_bits = words.size() / 3;
  const std::size_t entropy_bits = words.size() * 11 - checksum_bits;
  ruvo::Bytes entropy(entropy_bits / 8, 0);
  std::size_t stored_checksum = 0;
  for (std::size_t w = 0; w < words.size(); ++w) {
    const std::size_t value = list.index.at(std::string(words[w]));
    for (std::size_t i = 0; i < 11; ++i) {
      const std::size_t bit = w * 11 + i;
      const bool set = (value >> (10 - i)) & 1;
      if (bit < entropy_bits) {
        if (set) entropy[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
      } else {
        stored_checksum = (stored_checksum << 1) | (set ? 1 : 0);
      }
    }
  }
  const auto digest = sha256(entropy);
  // The checksum has at most 8 bits, so the first digest byte is enough: 12 words use its top 4
  // bits, 24 use all 8.
  const std::size_t computed_checksum = digest[0] >> (8 - checksum_bits);
  if (computed_checksum != stored_checksum) {
    OPENSSL_cleanse(entropy.data(), entropy.size());
    throw ruvo::ValueError("Invalid order of mnemonic words");
  }
  return entropy;
}

ruvo::Bytes mnemonic_to_seed(std::string_view mnemonic) {
  std::string text(mnemonic);
  // Text with a non-ASCII byte skips the English list and goes to normalisation as it is.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    text = mnemonic_from_short_words(text);
  }
  std::string password;
  try {
    password = nfkd_utf8(text);
  } catch (...) {
    OPENSSL_cleanse(text.data(), text.size());
    throw;
  }
  OPENSSL_cleanse(text.data(), text.size());
  static constexpr std::string_view kSalt = "mnemonic";
  ruvo::Bytes seed(64);
  const int ok = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                                   reinterpret_cast<const unsigned char*>(kSalt.data()), static_cast<int>(kSalt.size()),
                                   2048, EVP_sha512(), static_cast<int>(seed.size()), seed.data());
  OPENSSL_cleanse(password.data(), password.size());
  // Tested after the wipe, so that a failed derivation clears the password as well.
  if (ok != 1) throw ruvo::RuntimeError("seed derivation failed");
  return seed;
}

}  // namespace ruvo::util
