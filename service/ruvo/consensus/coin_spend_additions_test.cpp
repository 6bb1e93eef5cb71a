/*
 * Builds spends whose puzzle returns a chosen condition list and checks the coins, the cost and
 * the errors that come back. Because the quoted run costs a fixed 20, an expected cost is that
 * base plus the condition costs, and the limit can be set exactly at the run's cost or just below
 * it. The cases go from valid lists through the limit to malformed input, and end with the default
 * limit.
 */
#include "ruvo/consensus/coin_spend_additions.hpp"

#include <gtest/gtest.h>

#include "base/error_kinds.hpp"
#include "rlvm/eval_error.hpp"
#include "ruvo/util/errors.hpp"

namespace ruvo::consensus {
namespace {

using rlvm::list;
using rlvm::tuple;
using types::blockchain_format::Coin;
using types::blockchain_format::CoinSpend;
using types::blockchain_format::make_spend;
using types::blockchain_format::Program;

const qvrx_rs::bytes32 P = qvrx_rs::bytes32::from_hexstr(std::string(64, 'a'));
const Coin SPENT{qvrx_rs::bytes32::from_hexstr(std::string(64, '1')), qvrx_rs::bytes32::from_hexstr(std::string(64, '2')),
                 qvrx_rs::uint64(5000)};

// A spend whose puzzle returns `conditions` (quoted: a run cost of 20).
CoinSpend spend_returning(const rlvm::Castable& conditions) {
  // The 1 at the head is the quote operator, so the conditions come back unevaluated and the
  // solution 0 has no influence.
  return make_spend(SPENT, Program::to(tuple(1, conditions)), Program::to(0));
}

// gmpxx compares with long and unsigned long, not long long (std::uint64_t on Windows).
constexpr unsigned long RUN = 20;

TEST(Additions, NoConditions) {
  const auto [coins, cost] = compute_additions_with_cost(spend_returning(list({})));
  EXPECT_TRUE(coins.empty());
  EXPECT_EQ(cost, RUN);
}

TEST(Additions, CreateCoinAndSignatureCosts) {
  const auto [coins, cost] =
      compute_additions_with_cost(spend_returning(list({list({51, P, 1000}), list({50, "key", "msg"})})));
  ASSERT_EQ(coins.size(), 1u);
  EXPECT_EQ(coins[0], (Coin{SPENT.name(), P, qvrx_rs::uint64(1000)}));
  // 20 for the run, 1800000 for opcode 51 and 1200000 for opcode 50 make 3000020.
  EXPECT_EQ(cost, RUN + 1800000 + 1200000);
  EXPECT_EQ(compute_additions(spend_returning(list({list({51, P, 1000})}))), coins);
}

TEST(Additions, SkippedConditionsAndExtraItems) {
  // The atom 0x0033 has the integer value 51 but is two bytes long, so it does not match the
  // one-byte opcode. The amount 0x00ff reads as 255, its leading zero byte keeping it positive.
  const auto [coins, cost] = compute_additions_with_cost(spend_returning(list({
      list({ruvo::Bytes{0x00, 0x33}, P, 1}),      // not CREATE_COIN
      list({list({51}), P, 1}),                   // a pair as head
      list({52, 10}),                             // RESERVE_FEE
      list({51, P, ruvo::Bytes{0x00, 0xff}, list({"memo"})}),  // a memo list changes nothing
  })));
  ASSERT_EQ(coins.size(), 1u);
  EXPECT_EQ(coins[0].amount, qvrx_rs::uint64(255));
  EXPECT_EQ(cost, RUN + 1800000);
}

TEST(Additions, LimitIsTestedBeforeEachCondition) {
  // The run costs exactly the limit: one condition passes and is added on top.
  const auto [coins, cost] = compute_additions_with_cost(spend_returning(list({list({51, P, 1})})), RUN);
  EXPECT_EQ(coins.size(), 1u);
  EXPECT_EQ(cost, RUN + 1800000);
  try {
    // The first coin lifts the cost to 1800020, so the second condition is refused.
    compute_additions_with_cost(spend_returning(list({list({51, P, 1}), list({51, P, 2})})), RUN);
    ADD_FAILURE() << "accepted";
  } catch (const util::ValidationError& e) {
    EXPECT_EQ(e.code(), util::Err::BLOCK_COST_EXCEEDS_MAX);
    EXPECT_STREQ(e.what(), "Error code: BLOCK_COST_EXCEEDS_MAX compute_additions() for CoinSpend");
  }
  // One below the run's cost, the run itself fails, hence an EvalError and not the ValidationError
  // of the walk.
  EXPECT_THROW(compute_additions_with_cost(spend_returning(list({})), RUN - 1), rlvm::EvalError);
}

TEST(Additions, MalformedConditions) {
  // In order: no head item, no amount, a pair as puzzle hash, a pair as amount.
  const std::pair<rlvm::Castable, const char*> value_errors[] = {
      {list({list({})}), "condition has too few items"},
      {list({list({51, P})}), "condition has too few items"},
      {list({list({51, list({1}), 1})}), "expected atom"},
      {list({list({51, P, list({1})})}), "expected atom"},
  };
  for (const auto& [conditions, message] : value_errors) {
    try {
      compute_additions(spend_returning(conditions));
      ADD_FAILURE() << message;
    } catch (const ruvo::ValueError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
  EXPECT_THROW(compute_additions(spend_returning(list({list({51, P, -1})}))), ruvo::ValueError);
  EXPECT_THROW(compute_additions(spend_returning(list({list({51, "short", 1})}))), ruvo::ValueError);
  // Here an atom stands in place of a condition; in the next check it stands in place of the whole
  // list.
  EXPECT_THROW(compute_additions(spend_returning(list({5}))), rlvm::EvalError);
  EXPECT_THROW(compute_additions(spend_returning(7)), rlvm::EvalError);
}

TEST(Additions, DefaultLimitIsTheBlockCost) { EXPECT_EQ(default_max_cost(), 11000000000ULL); }

}  // namespace
}  // namespace ruvo::consensus
