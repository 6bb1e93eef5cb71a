/*
 * Exercises the mnemonic codec through its public functions: the built-in word list and the
 * standard vectors against data files, round trips at the five entropy sizes, exact error texts,
 * abbreviated words and the laxer checks of seed derivation. words_of and join take a sentence
 * apart and put it together again, so a test can change one word of a valid sentence and see which
 * check answers. The tests share nothing but constants and can run in any order.
 */
#include "ruvo/util/mnemonic.hpp"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ruvo/util/keyring_yaml.hpp"
#include "support/test_paths.hpp"
#include "support/thrown_text.hpp"

namespace ruvo::util {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string hex(ruvo::ByteView bytes) { return keyring_yaml::to_hex(bytes); }

// Splits at single blanks and keeps empty pieces: "a  b" gives "a", "" and "b", and an empty
// sentence gives one empty piece. The word counts tested below therefore follow the codec's own
// rule.
std::vector<std::string> words_of(const std::string& sentence) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = sentence.find(' ', start);
    // For the last piece end is npos; end - start is then still larger than what remains, and
    // substr cuts the count at the end of the text.
    out.push_back(sentence.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// The blank goes in front of a word once out holds text, so the sentence has none at either end.
std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The sentence of all-zero entropy of each size (an easy, valid sentence).
const std::string kTwelve = "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

using quorvex::test::value_error_text;

TEST(Mnemonic, BuiltInWordListIsTheStandardOne) {
  EXPECT_EQ(bip39_words().size(), 2048u);
  EXPECT_EQ(bip39_words().front(), "abandon");
  EXPECT_EQ(bip39_words().back(), "zoo");
  // Compares the whole text, so a changed line ending or a missing last newline fails as well as a
  // changed word.
  EXPECT_EQ(std::string(bip39_word_list()), quorvex::test::read_data_file("bip39_english.txt"));
}

TEST(Mnemonic, StandardVectors) {
  const auto vectors = nlohmann::json::parse(quorvex::test::read_data_file("bip39_vectors.json"))["vectors"];
  // Stops the test when the data file is cut short, since the loop below would pass over an empty
  // list without checking anything.
  ASSERT_EQ(vectors.size(), 24u);
  int seeds_checked = 0;
  for (const auto& vector : vectors) {
    const ruvo::Bytes entropy = keyring_yaml::from_hex(vector["entropy"].get<std::string>());
    const std::string mnemonic = vector["mnemonic"];
    EXPECT_EQ(bytes_to_mnemonic(entropy), mnemonic);
    EXPECT_EQ(bytes_from_mnemonic(mnemonic), entropy);
    // The seed is compared just for vectors that carry one; the count after the loop proves that
    // this branch ran and was not skipped because of a renamed key.
    if (vector.contains("seed_empty_passphrase")) {
      EXPECT_EQ(hex(mnemonic_to_seed(mnemonic)), vector["seed_empty_passphrase"].get<std::string>());
      ++seeds_checked;
    }
  }
  EXPECT_EQ(seeds_checked, 3);
}

TEST(Mnemonic, EveryEntropySizeRoundTrips) {
  for (std::size_t size : {16, 20, 24, 28, 32}) {
    ruvo::Bytes entropy(size);
    // The cast keeps the low eight bits: for size 32 and i = 7 the sum is 291, stored as 35. As 37
    // is odd, no byte value repeats within one entropy, so swapped or lost bytes show up.
    for (std::size_t i = 0; i < size; ++i) entropy[i] = static_cast<std::uint8_t>(i * 37 + size);
    const std::string sentence = bytes_to_mnemonic(entropy);
    // 16 bytes are 128 bits, plus 4 checksum bits 132, which is 12 words of 11 bits; 32 bytes give
    // 256 + 8 = 264 bits and 24 words.
    EXPECT_EQ(words_of(sentence).size(), size * 3 / 4) << size;
    EXPECT_TRUE(check_mnemonic_validity(sentence));
    EXPECT_EQ(bytes_from_mnemonic(sentence), entropy) << size;
  }
}

TEST(Mnemonic, InvalidInput) {
  for (std::size_t size : {0, 15, 17, 33}) {
    EXPECT_EQ(value_error_text([&] { bytes_to_mnemonic(ruvo::Bytes(size)); }),
              "Data length should be one of the following: [16, 20, 24, 28, 32], but it is " + std::to_string(size) +
                  ".");
  }
  auto twelve = words_of(kTwelve);
  auto eleven = twelve;
  eleven.pop_back();
  auto thirteen = twelve;
  thirteen.push_back("abandon");
  struct Case {
    std::string sentence;
    std::string error;
  };
  // The cases follow the order of the checks: count of pieces, then words, then checksum. The
  // double blank in the fourth case makes an empty second piece, so the count is 1 + 1 + 10 = 12
  // and the error is about word 2. The last case has twelve listed words and fails on the checksum
  // alone.
  const std::vector<Case> cases = {
      {join(eleven), "Invalid mnemonic length"},
      {join(thirteen), "Invalid mnemonic length"},
      {"", "Invalid mnemonic length"},
      {"abandon  " + join(std::vector<std::string>(twelve.begin() + 2, twelve.end())),
       "word 2 is not in the mnemonic dictionary; may be misspelled"},
      {"ABANDON " + join(std::vector<std::string>(twelve.begin() + 1, twelve.end())),
       "word 1 is not in the mnemonic dictionary; may be misspelled"},
      {join(std::vector<std::string>(twelve.begin(), twelve.end() - 1)) + " zoo", "Invalid order of mnemonic words"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_error_text([&] { bytes_from_mnemonic(c.sentence); }), c.error);

  // The word is kept for the caller but never shown in the text.
  try {
    // Ten words follow the unknown one, which keeps the count at twelve; otherwise the length
    // error would come first.
    bytes_from_mnemonic("abandon qqqqsecret " + join(std::vector<std::string>(twelve.begin() + 2, twelve.end())));
    // Without this a call that throws nothing would leave the test green.
    FAIL() << "no error";
  } catch (const MnemonicWordError& error) {
    EXPECT_EQ(error.word(), "qqqqsecret");
    EXPECT_EQ(error.position(), 2u);
    EXPECT_THAT(error.what(), Not(HasSubstr("qqqqsecret")));
  }
  EXPECT_FALSE(check_mnemonic_validity(join(eleven)));
  EXPECT_FALSE(check_mnemonic_validity(""));
  // The check counts pieces and does not look them up, so twelve single letters pass.
  EXPECT_TRUE(check_mnemonic_validity("a b c d e f g h i j k l"));
}

TEST(Mnemonic, AbbreviationsAndLineBreaks) {
  // 24 words with both three-letter and long words.
  const std::string sentence = bytes_to_mnemonic(ruvo::Bytes(32, 0xa5));
  std::vector<std::string> short_words;
  std::vector<std::string> long_words;
  for (const auto& word : words_of(sentence)) {
    short_words.push_back(word.substr(0, 4));
    // Letters past the fourth are ignored, so longer words may grow a tail. A three-letter word
    // may not: "zoo" would become "zoox" in its first four characters and match nothing.
    long_words.push_back(word.size() >= 4 ? word + "xyz" : word);
  }
  EXPECT_EQ(mnemonic_from_short_words(join(short_words)), sentence);
  EXPECT_EQ(bytes_from_mnemonic(join(short_words)), bytes_from_mnemonic(sentence));
  EXPECT_EQ(bytes_from_mnemonic(join(long_words)), bytes_from_mnemonic(sentence));
  EXPECT_EQ(mnemonic_to_seed(join(short_words)), mnemonic_to_seed(sentence));

  // A line break after a long last word is ignored; after a three-letter
  // word it makes the word unknown.
  EXPECT_EQ(bytes_from_mnemonic(kTwelve + "\n"), ruvo::Bytes(16, 0));
  // All-ones entropy gives eleven times "zoo" and then "wrong", whose last 4 bits are the
  // checksum.
  auto zoo = words_of(bytes_to_mnemonic(ruvo::Bytes(16, 0xff)));
  ASSERT_EQ(zoo.back(), "wrong");
  // The checksum no longer fits, but mnemonic_from_short_words does not test it, so the error
  // comes from the piece "zoo" with its line break as fourth character.
  zoo.back() = "zoo";  // three letters
  EXPECT_THAT(value_error_text([&] { mnemonic_from_short_words(join(zoo) + "\n"); }),
              HasSubstr("is not in the mnemonic dictionary"));
}

TEST(Mnemonic, SeedDerivationChecksOnlyWhatItMust) {
  auto words = words_of(kTwelve);
  words.back() = "zoo";  // dictionary words, wrong checksum
  EXPECT_EQ(mnemonic_to_seed(join(words)).size(), 64u);
  // The same sentence that just gave a seed is refused when decoded to entropy.
  EXPECT_THROW(bytes_from_mnemonic(join(words)), ruvo::ValueError);
  // A sentence with a character outside ASCII is used as it stands.
  EXPECT_EQ(mnemonic_to_seed("caf\xc3\xa9 only three").size(), 64u);
  // NFKD: the composed and decomposed forms give one seed.
  EXPECT_EQ(mnemonic_to_seed("caf\xc3\xa9"), mnemonic_to_seed("cafe\xcc\x81"));
  // An empty text has no character outside ASCII, so it takes the checked path and fails on its
  // count.
  EXPECT_THAT(value_error_text([&] { mnemonic_to_seed(""); }), "Invalid mnemonic length");
}

TEST(Mnemonic, GeneratedSentencesAreFresh24WordOnes) {
  const std::string a = generate_mnemonic();
  const std::string b = generate_mnemonic();
  // Two draws of 32 random bytes agree with a chance of 2^-256, so this does not fail by accident.
  EXPECT_NE(a, b);
  EXPECT_EQ(words_of(a).size(), 24u);
  EXPECT_EQ(bytes_from_mnemonic(a).size(), 32u);
}

}  // namespace
}  // namespace ruvo::util
