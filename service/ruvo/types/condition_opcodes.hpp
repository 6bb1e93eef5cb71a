#pragma once
// The opcodes of spend conditions: one byte each. A member equals the plain
// one-byte string of its value and no other byte string.
//
// Pure values and functions; any thread.

#include <array>
#include <cstdint>
#include <string_view>

#include "base/bytes.hpp"

namespace ruvo::types {

enum class ConditionOpcode : std::uint8_t {
  AGG_SIG_PARENT = 43,
  AGG_SIG_PUZZLE = 44,
  AGG_SIG_AMOUNT = 45,
  AGG_SIG_PUZZLE_AMOUNT = 46,
  AGG_SIG_PARENT_AMOUNT = 47,
  AGG_SIG_PARENT_PUZZLE = 48,
  AGG_SIG_UNSAFE = 49,
  AGG_SIG_ME = 50,
  CREATE_COIN = 51,
  RESERVE_FEE = 52,
  CREATE_COIN_ANNOUNCEMENT = 60,
  ASSERT_COIN_ANNOUNCEMENT = 61,
  CREATE_PUZZLE_ANNOUNCEMENT = 62,
  ASSERT_PUZZLE_ANNOUNCEMENT = 63,
  ASSERT_CONCURRENT_SPEND = 64,
  ASSERT_CONCURRENT_PUZZLE = 65,
  SEND_MESSAGE = 66,
  RECEIVE_MESSAGE = 67,
  ASSERT_MY_COIN_ID = 70,
  ASSERT_MY_PARENT_ID = 71,
  ASSERT_MY_PUZZLEHASH = 72,
  ASSERT_MY_AMOUNT = 73,
  ASSERT_MY_BIRTH_SECONDS = 74,
  ASSERT_MY_BIRTH_HEIGHT = 75,
  ASSERT_EPHEMERAL = 76,
  ASSERT_SECONDS_RELATIVE = 80,
  ASSERT_SECONDS_ABSOLUTE = 81,
  ASSERT_HEIGHT_RELATIVE = 82,
  ASSERT_HEIGHT_ABSOLUTE = 83,
  ASSERT_BEFORE_SECONDS_RELATIVE = 84,
  ASSERT_BEFORE_SECONDS_ABSOLUTE = 85,
  ASSERT_BEFORE_HEIGHT_RELATIVE = 86,
  ASSERT_BEFORE_HEIGHT_ABSOLUTE = 87,
  SOFTFORK = 90,
  REMARK = 1,
};

// All 35 members in declaration order (REMARK last).
const std::array<ConditionOpcode, 35>& condition_opcodes();
std::string_view name(ConditionOpcode op);
inline std::uint8_t value(ConditionOpcode op) noexcept { return static_cast<std::uint8_t>(op); }

// Whether `bytes` is exactly the one byte of `op`.
inline bool operator==(ConditionOpcode op, ruvo::ByteView bytes) noexcept {
  return bytes.size() == 1 && bytes[0] == value(op);
}

// The member whose byte string is `bytes`; ruvo::ValueError "<hex> is not a
// valid ConditionOpcode" for any other byte string.
ConditionOpcode condition_opcode_from_bytes(ruvo::ByteView bytes);

// The eight signature conditions, AGG_SIG_PARENT to AGG_SIG_ME.
bool is_agg_sig(ConditionOpcode op) noexcept;

}  // namespace ruvo::types
