/*
 * Maps condition opcodes to names, and byte strings back to opcodes, from one compile-time table.
 * condition_opcodes copies out its opcode column, while name and condition_opcode_from_bytes scan
 * the rows in order. is_agg_sig does not use the table and depends on the numeric values alone.
 */
#include "ruvo/types/condition_opcodes.hpp"

#include "base/error_kinds.hpp"

namespace ruvo::types {

namespace {
struct Row {
  ConditionOpcode op;
  std::string_view name;
};
// Stringises the member, so the row for CREATE_COIN holds opcode 51 and the text "CREATE_COIN" and
// the two cannot drift apart.
#define RUVO_CONDITION_ROW(member) Row{ConditionOpcode::member, #member}
// Keep the size equal to the row count: too many rows fail to compile, but too few leave zeroed
// rows with opcode 0 and an empty name.
constexpr std::array<Row, 35> ROWS{
    RUVO_CONDITION_ROW(AGG_SIG_PARENT),
    RUVO_CONDITION_ROW(AGG_SIG_PUZZLE),
    RUVO_CONDITION_ROW(AGG_SIG_AMOUNT),
    RUVO_CONDITION_ROW(AGG_SIG_PUZZLE_AMOUNT),
    RUVO_CONDITION_ROW(AGG_SIG_PARENT_AMOUNT),
    RUVO_CONDITION_ROW(AGG_SIG_PARENT_PUZZLE),
    RUVO_CONDITION_ROW(AGG_SIG_UNSAFE),
    RUVO_CONDITION_ROW(AGG_SIG_ME),
    RUVO_CONDITION_ROW(CREATE_COIN),
    RUVO_CONDITION_ROW(RESERVE_FEE),
    RUVO_CONDITION_ROW(CREATE_COIN_ANNOUNCEMENT),
    RUVO_CONDITION_ROW(ASSERT_COIN_ANNOUNCEMENT),
    RUVO_CONDITION_ROW(CREATE_PUZZLE_ANNOUNCEMENT),
    RUVO_CONDITION_ROW(ASSERT_PUZZLE_ANNOUNCEMENT),
    RUVO_CONDITION_ROW(ASSERT_CONCURRENT_SPEND),
    RUVO_CONDITION_ROW(ASSERT_CONCURRENT_PUZZLE),
    RUVO_CONDITION_ROW(SEND_MESSAGE),
    RUVO_CONDITION_ROW(RECEIVE_MESSAGE),
    RUVO_CONDITION_ROW(ASSERT_MY_COIN_ID),
    RUVO_CONDITION_ROW(ASSERT_MY_PARENT_ID),
    RUVO_CONDITION_ROW(ASSERT_MY_PUZZLEHASH),
    RUVO_CONDITION_ROW(ASSERT_MY_AMOUNT),
    RUVO_CONDITION_ROW(ASSERT_MY_BIRTH_SECONDS),
    RUVO_CONDITION_ROW(ASSERT_MY_BIRTH_HEIGHT),
    RUVO_CONDITION_ROW(ASSERT_EPHEMERAL),
    RUVO_CONDITION_ROW(ASSERT_SECONDS_RELATIVE),
    RUVO_CONDITION_ROW(ASSERT_SECONDS_ABSOLUTE),
    RUVO_CONDITION_ROW(ASSERT_HEIGHT_RELATIVE),
    RUVO_CONDITION_ROW(ASSERT_HEIGHT_ABSOLUTE),
    RUVO_CONDITION_ROW(ASSERT_BEFORE_SECONDS_RELATIVE),
    RUVO_CONDITION_ROW(ASSERT_BEFORE_SECONDS_ABSOLUTE),
    RUVO_CONDITION_ROW(ASSERT_BEFORE_HEIGHT_RELATIVE),
    RUVO_CONDITION_ROW(ASSERT_BEFORE_HEIGHT_ABSOLUTE),
    RUVO_CONDITION_ROW(SOFTFORK),
    RUVO_CONDITION_ROW(REMARK),
};
#undef RUVO_CONDITION_ROW

std::string hex(ruvo::ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}
}  // namespace

const std::array<ConditionOpcode, 35>& condition_opcodes() {
  static const std::array<ConditionOpcode, 35> all = [] {
    std::array<ConditionOpcode, 35> a{};
    for (std::size_t i = 0; i < ROWS.size(); ++i) a[i] = ROWS[i].op;
    return a;
  }();
  return all;
}

// A value cast from a number outside the table, such as 53, gives an empty view, not an error.
std::string_view name(ConditionOpcode op) {
  for (const Row& row : ROWS)
    if (row.op == op) return row.name;
  return {};
}

ConditionOpcode condition_opcode_from_bytes(ruvo::ByteView bytes) {
  // Other lengths go straight to the throw, so 00 33 is refused although its last byte is
  // CREATE_COIN.
  if (bytes.size() == 1)
    for (const Row& row : ROWS)
      if (row.op == bytes) return row.op;
  throw ruvo::ValueError("0x" + hex(bytes) + " is not a valid ConditionOpcode");
}

// Relies on 43 to 50 being an unbroken run of signature opcodes; CREATE_COIN, at 51, is just past
// it.
bool is_agg_sig(ConditionOpcode op) noexcept {
  return value(op) >= value(ConditionOpcode::AGG_SIG_PARENT) && value(op) <= value(ConditionOpcode::AGG_SIG_ME);
}

}  // namespace ruvo::types
