/*
 * Checks both memo layouts by writing a memo, comparing its bytes and parsing it back, then checks
 * that other lengths and invalid key bytes are refused. The round trips also confirm which
 * alternative of the pool variant each length selects.
 */
#include "ruvo/plotting/plot_memo.hpp"

#include <gtest/gtest.h>

#include "base/error_kinds.hpp"
#include "ruvo/plotting/plotting_test_support.hpp"

namespace ruvo::plotting {
namespace {

TEST(PlotMemo, PublicKeyFormRoundTrip) {
  const auto pool = test::test_key(1).get_g1();
  const auto farmer = test::test_key(2).get_g1();
  const auto sk = test::test_key(3);
  const ruvo::Bytes memo = stream_plot_info_pk(pool, farmer, sk);
  // Written as a number and not as the constant, so a changed constant makes the test fail.
  ASSERT_EQ(memo.size(), 128u);
  // The raw bytes are compared as well, because a round trip alone would still pass if writer and
  // parser swapped the same two parts.
  EXPECT_TRUE(std::equal(memo.begin(), memo.begin() + 48, pool.to_bytes().begin()));
  EXPECT_TRUE(std::equal(memo.begin() + 48, memo.begin() + 96, farmer.to_bytes().begin()));
  EXPECT_TRUE(std::equal(memo.begin() + 96, memo.end(), sk.to_bytes().begin()));
  const PlotMemoParts parts = parse_plot_info(memo);
  ASSERT_TRUE(std::holds_alternative<qvrx_rs::G1Element>(parts.pool));
  EXPECT_EQ(std::get<qvrx_rs::G1Element>(parts.pool), pool);
  EXPECT_EQ(parts.farmer_public_key, farmer);
  EXPECT_EQ(parts.local_master_sk, sk);
}

TEST(PlotMemo, ContractFormRoundTrip) {
  // 64 hex digits 'a' make 32 bytes of 0xaa.
  const auto puzzle_hash = qvrx_rs::bytes32::from_hexstr(std::string(64, 'a'));
  const auto farmer = test::test_key(2).get_g1();
  const auto sk = test::test_key(3);
  const ruvo::Bytes memo = stream_plot_info_ph(puzzle_hash, farmer, sk);
  ASSERT_EQ(memo.size(), 112u);
  EXPECT_TRUE(std::equal(memo.begin(), memo.begin() + 32, puzzle_hash.begin()));
  const PlotMemoParts parts = parse_plot_info(memo);
  ASSERT_TRUE(std::holds_alternative<qvrx_rs::bytes32>(parts.pool));
  EXPECT_EQ(std::get<qvrx_rs::bytes32>(parts.pool), puzzle_hash);
  EXPECT_EQ(parts.farmer_public_key, farmer);
  EXPECT_EQ(parts.local_master_sk, sk);
}

TEST(PlotMemo, OtherLengthsAndBadKeysFail) {
  // The empty memo and neighbours of the two valid lengths, 112 and 128.
  for (std::size_t length : {0u, 111u, 113u, 127u, 129u}) {
    try {
      // The length decides before a key is read, so the zero bytes play no part in these errors.
      parse_plot_info(ruvo::Bytes(length, 0));
      ADD_FAILURE() << length;
    } catch (const ruvo::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid number of bytes " + std::to_string(length));
    }
  }
  // 128 zero bytes: the first 48 are no valid point.
  EXPECT_THROW(parse_plot_info(ruvo::Bytes(128, 0)), ruvo::ValueError);
}

}  // namespace
}  // namespace ruvo::plotting
