/*
 * Pins std_hash to the known SHA-256 digests of the empty input and of "abc", checks that its
 * overloads agree, and then tests the conversions between hex text and bytes.
 */
#include "ruvo/util/hash.hpp"

#include <gtest/gtest.h>

#include "base/error_kinds.hpp"
#include "qvrx_rs/sized_ints.hpp"
#include "ruvo/util/byte_types.hpp"

namespace ruvo::util {
namespace {

TEST(StdHash, IsSha256) {
  EXPECT_EQ(std_hash(ruvo::Bytes{}).hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const ruvo::Bytes abc{'a', 'b', 'c'};
  EXPECT_EQ(std_hash(abc).hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(std_hash(abc, true), std_hash(abc, false));
  const qvrx_rs::bytes32 sized(ruvo::Bytes(32, 1));
  EXPECT_EQ(std_hash(sized), std_hash(ruvo::Bytes(32, 1)));
  // 513 is 2 * 256 + 1, so the two-byte big-endian form is 2, 1; a little-endian form would fail
  // here.
  EXPECT_EQ(std_hash(qvrx_rs::uint16(513)), std_hash(ruvo::Bytes{2, 1})) << "a sized integer hashes its byte form";
}

TEST(HexText, Decoding) {
  struct Case {
    const char* text;
    ruvo::Bytes bytes;
  };
  // The prefix is optional and its x may be in either case; a blank is accepted between whole
  // bytes.
  for (const Case& c : {Case{"", {}}, Case{"0x", {}}, Case{"0X1f", {31}}, Case{"0x1F", {31}}, Case{"1f", {31}},
                        Case{"12 34", {0x12, 0x34}}}) {
    EXPECT_EQ(hexstr_to_bytes(c.text), c.bytes) << c.text;
  }
  // Rejected in turn: a doubled prefix, a leading blank, a blank inside a byte, an odd digit
  // count, letters outside hex and non-ASCII text.
  for (const char* bad : {"0x0x12", " 0x12", "1 2", "123", "zz", "12\xC3\xA9"}) {
    EXPECT_THROW(hexstr_to_bytes(bad), ruvo::ValueError) << bad;
  }
  EXPECT_EQ(bytes_to_prefixed_hex(ruvo::Bytes{0xab, 0x01}), "0xab01");
  EXPECT_EQ(bytes_to_prefixed_hex(ruvo::Bytes{}), "0x");
}

}  // namespace
}  // namespace ruvo::util
