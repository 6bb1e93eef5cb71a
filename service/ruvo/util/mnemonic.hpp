#pragma once
// The mnemonic codec (BIP-39 with the English word list): key entropy to a
// sentence of words and back with its checksum, words abbreviated to their
// first four letters, and the 64-byte seed of a sentence
// (PBKDF2-HMAC-SHA512 over the NFKD form, salt "mnemonic", 2048 rounds).
// Part of the keychain module (keychain.hpp includes it).
//
// Differences from BIP-39: no passphrase (the salt is always "mnemonic");
// decoding and seed derivation accept four-letter abbreviations (characters
// after the fourth are ignored); seed derivation of an ASCII sentence checks
// the word count and the words but not the checksum, and a sentence with any
// other character is used as it stands.
//
// The word list is built into the program and checked on first use (2048
// words, sorted, unique). Stateless otherwise; any thread may call.
// Mnemonic words are secrets: no error text here ever holds one.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error_kinds.hpp"

namespace ruvo::util {

// A word of a sentence is not in the word list. The text names its position
// (from 1), never the word; the word itself is kept for callers that report
// it back to whoever typed it.
class MnemonicWordError : public ruvo::ValueError {
 public:
  MnemonicWordError(std::string word, std::size_t position);
  const std::string& word() const noexcept { return word_; }
  std::size_t position() const noexcept { return position_; }

 private:
  std::string word_;
  std::size_t position_;
};

// The whole text of the word list, one word a line.
std::string_view bip39_word_list();
// The 2048 words in their order.
const std::vector<std::string>& bip39_words();

// 24 words from 32 fresh random bytes.
std::string generate_mnemonic();

// The sentence of 16, 20, 24, 28 or 32 bytes; ruvo::ValueError "Data length
// should be one of the following: [16, 20, 24, 28, 32], but it is N." else.
std::string bytes_to_mnemonic(ruvo::ByteView mnemonic_bytes);

// True when the text splits at single blanks into 12, 15, 18, 21 or 24 pieces.
bool check_mnemonic_validity(std::string_view mnemonic_str);

// Every word written in full. ruvo::ValueError "Invalid mnemonic length" for
// a wrong count of pieces (split at single blanks), MnemonicWordError for a
// piece whose first four characters start no word.
std::string mnemonic_from_short_words(std::string_view mnemonic_str);

// The entropy; the errors of mnemonic_from_short_words, then ruvo::ValueError
// "Invalid order of mnemonic words" for a wrong checksum.
ruvo::Bytes bytes_from_mnemonic(std::string_view mnemonic_str);

// The 64-byte seed.
ruvo::Bytes mnemonic_to_seed(std::string_view mnemonic);

}  // namespace ruvo::util
