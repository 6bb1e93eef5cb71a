/*
 * Checks that opcodes survive the trip to bytes and back, and that byte strings outside the table
 * are refused.
 */
#include "ruvo/types/condition_opcodes.hpp"

#include <gtest/gtest.h>

#include "base/error_kinds.hpp"

namespace ruvo::types {
namespace {

TEST(ConditionOpcode, MembersAndBytes) {
  const auto& all = condition_opcodes();
  EXPECT_EQ(all.front(), ConditionOpcode::AGG_SIG_PARENT);
  EXPECT_EQ(all.back(), ConditionOpcode::REMARK);
  EXPECT_EQ(name(ConditionOpcode::CREATE_COIN), "CREATE_COIN");
  for (const ConditionOpcode op : all) {
    const ruvo::Bytes b{value(op)};
    EXPECT_EQ(condition_opcode_from_bytes(b), op) << name(op);
    EXPECT_TRUE(op == ruvo::ByteView(b));
  }
  // The round trip above would still pass if a number in the enum changed, so these literals pin
  // some of the values.
  const std::pair<ConditionOpcode, std::uint8_t> values[] = {
      {ConditionOpcode::AGG_SIG_ME, 50},       {ConditionOpcode::CREATE_COIN, 51},
      {ConditionOpcode::RESERVE_FEE, 52},      {ConditionOpcode::ASSERT_EPHEMERAL, 76},
      {ConditionOpcode::ASSERT_BEFORE_HEIGHT_ABSOLUTE, 87}, {ConditionOpcode::SOFTFORK, 90},
      {ConditionOpcode::REMARK, 1},
  };
  for (const auto& [op, v] : values) EXPECT_EQ(value(op), v) << name(op);
}

TEST(ConditionOpcode, OtherByteStringsAreNoMembers) {
  // Covers the empty string, two bytes ending in CREATE_COIN's 0x33, and two single bytes that no
  // member uses.
  for (const ruvo::Bytes& b : {ruvo::Bytes{}, ruvo::Bytes{0x00, 0x33}, ruvo::Bytes{0x35}, ruvo::Bytes{0x02}}) {
    EXPECT_FALSE(ConditionOpcode::CREATE_COIN == ruvo::ByteView(b));
    EXPECT_THROW(condition_opcode_from_bytes(b), ruvo::ValueError);
  }
  // Both ends of the range, 43 and 50, are included; 51 is the first value outside.
  EXPECT_TRUE(is_agg_sig(ConditionOpcode::AGG_SIG_PARENT));
  EXPECT_TRUE(is_agg_sig(ConditionOpcode::AGG_SIG_ME));
  EXPECT_FALSE(is_agg_sig(ConditionOpcode::CREATE_COIN));
}

}  // namespace
}  // namespace ruvo::types
