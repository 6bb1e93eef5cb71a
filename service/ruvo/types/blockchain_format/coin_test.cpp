/*
 * Checks hash_coin_ids and the coin id against SHA-256 computed directly over the expected byte
 * pieces, along with the coin's binary form and tuple. filled builds ids that differ in their
 * first byte, which is what decides their order.
 */
#include "ruvo/types/blockchain_format/coin.hpp"

#include <gtest/gtest.h>

#include "crypto/sha256.hpp"

namespace ruvo::types::blockchain_format {
namespace {

using qvrx_rs::bytes32;

bytes32 filled(std::uint8_t first, std::uint8_t rest) {
  std::array<std::uint8_t, 32> b;
  b.fill(rest);
  b[0] = first;
  return bytes32(b);
}

bytes32 sha(std::initializer_list<crypto::ByteSpan> parts) { return bytes32(crypto::sha256(parts)); }

TEST(HashCoinIds, Cases) {
  // The first bytes 01, ff and 80 lie on both sides of the sign bit: unsigned descending order is
  // b, c, a, whereas signed bytes would give a, b, c.
  const bytes32 a = filled(0x01, 0x11);
  const bytes32 b = filled(0xFF, 0x22);
  const bytes32 c = filled(0x80, 0x33);

  std::vector<bytes32> none;
  EXPECT_EQ(hash_coin_ids(none), sha({}));

  std::vector<bytes32> one{a};
  EXPECT_EQ(hash_coin_ids(one), sha({a.view()}));

  std::vector<bytes32> two{a, b};
  EXPECT_EQ(hash_coin_ids(two), sha({b.view(), a.view()}));
  EXPECT_EQ(two, (std::vector<bytes32>{b, a}));

  std::vector<bytes32> twice{a, a};
  EXPECT_EQ(hash_coin_ids(twice), sha({a.view(), a.view()}));

  std::vector<bytes32> abc{a, b, c};
  std::vector<bytes32> cab{c, a, b};
  // Both lists sort to b, c, a before hashing.
  EXPECT_EQ(hash_coin_ids(abc), hash_coin_ids(cab));
}

TEST(Coin, FormsAndId) {
  const Coin coin{filled(1, 2), filled(3, 4), qvrx_rs::uint64(1000)};
  const ruvo::Bytes bytes = ruvo::util::to_bytes(coin);
  ASSERT_EQ(bytes.size(), 72u);
  EXPECT_EQ(ruvo::util::from_bytes<Coin>(bytes), coin);
  // Amount in its shortest signed form: 1000 is 03 e8.
  const std::uint8_t amount[] = {0x03, 0xe8};
  EXPECT_EQ(coin.name(), sha({coin.parent_coin_info.view(), coin.puzzle_hash.view(), amount}));
  const Coin zero{filled(1, 2), filled(3, 4), qvrx_rs::uint64(0)};
  // Zero has an empty shortest form, so no amount bytes enter the hash.
  EXPECT_EQ(zero.name(), sha({zero.parent_coin_info.view(), zero.puzzle_hash.view()}));
  const auto [parent, puzzle_hash, value] = coin_as_list(coin);
  EXPECT_EQ(parent, coin.parent_coin_info);
  EXPECT_EQ(puzzle_hash, coin.puzzle_hash);
  EXPECT_EQ(value, qvrx_rs::uint64(1000));
}

}  // namespace
}  // namespace ruvo::types::blockchain_format
