#include <gtest/gtest.h>

#include "qvrx_rs/records/proof_of_space.hpp"
#include "qvrx_rs/records/reward_chain_block.hpp"

namespace qvrx_rs {
namespace {

TEST(RecordsTest, DefaultRewardChainBlockReadsBackWhatItWrites) {
  const RewardChainBlockUnfinished record{};
  EXPECT_EQ(ruvo::util::from_bytes<RewardChainBlockUnfinished>(ruvo::util::to_bytes(record)), record);
}

}  // namespace
}  // namespace qvrx_rs
