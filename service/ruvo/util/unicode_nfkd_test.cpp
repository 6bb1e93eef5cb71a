/*
 * Runs nfkd_utf8 on a table of inputs with their exact expected bytes, then on ill-formed input
 * that must throw.
 */
#include "ruvo/util/unicode_nfkd.hpp"

#include <gtest/gtest.h>

#include "base/error_kinds.hpp"

namespace {

using ruvo::util::nfkd_utf8;

struct NfkdCase {
  const char* name;
  std::string input;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const NfkdCase& c, std::ostream* out) { *out << c.name; }

class Nfkd : public testing::TestWithParam<NfkdCase> {};

TEST_P(Nfkd, DecomposesCompatibilityForms) { EXPECT_EQ(nfkd_utf8(GetParam().input), GetParam().expected); }

// In KanaWithVoicingMark the single U+30AC splits into U+30AB and the combining mark U+3099;
// HangulSyllable splits U+AC00 into U+1100 and U+1161.
INSTANTIATE_TEST_SUITE_P(
    Table, Nfkd,
    testing::Values(NfkdCase{"Empty", "", ""}, NfkdCase{"Ascii", "abandon zoo", "abandon zoo"},
                    NfkdCase{"ComposedAccent", "caf\xc3\xa9", "cafe\xcc\x81"},
                    NfkdCase{"DecomposedStays", "cafe\xcc\x81", "cafe\xcc\x81"},
                    NfkdCase{"FullwidthLetters", "\xef\xbc\xa1\xef\xbc\xa2", "AB"},
                    NfkdCase{"Ligature", "\xef\xac\x81", "fi"},
                    // Japanese BIP-39 sentences separate words with U+3000.
                    NfkdCase{"IdeographicSpace", "\xe3\x81\x82\xe3\x80\x80\xe3\x81\x84", "\xe3\x81\x82 \xe3\x81\x84"},
                    NfkdCase{"KanaWithVoicingMark", "\xe3\x82\xac", "\xe3\x82\xab\xe3\x82\x99"},
                    NfkdCase{"CircledDigit", "\xe2\x91\xa0", "1"},
                    NfkdCase{"HangulSyllable", "\xea\xb0\x80", "\xe1\x84\x80\xe1\x85\xa1"}),
    [](const testing::TestParamInfo<NfkdCase>& info) { return std::string(info.param.name); });

TEST(NfkdInput, IllFormedUtf8IsRefused) {
  // In turn: a lead byte with no continuation, a byte UTF-8 never uses, and an overlong form of a
  // slash. The last literal is split because a b right after \xaf would be read as part of the hex
  // escape.
  for (const std::string& bad : {std::string("caf\xc3"), std::string("\xff"), std::string("a\xc0\xaf" "b")})
    EXPECT_THROW(nfkd_utf8(bad), ruvo::ValueError) << testing::PrintToString(bad);
}

}  // namespace
