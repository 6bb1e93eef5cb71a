// Results, costs and failures of every operator, called through the
// standard dictionary with an evaluated argument list.
#include <gtest/gtest.h>

#include "qvrx_rs/bls/g1_element.hpp"
#include "qvrx_rs/sized_byte_class.hpp"
#include "rlvm/core_ops.hpp"
#include "rlvm/costs.hpp"
#include "rlvm/more_ops.hpp"
#include "rlvm/operator_dict.hpp"
#include "rlvm/text_tree_test_util.hpp"

namespace rlvm {
namespace {

using namespace rlvm::costs;
using testing::hex_of;
using testing::tree;

// Turns the op column into opcode bytes. Text starting with 0x is taken as raw bytes, which
// reaches opcodes without a keyword and the empty opcode, written "0x". Anything else goes through
// the keyword table, so "+" becomes 0x10.
ruvo::Bytes opcode(std::string_view op) {
  if (op.rfind("0x", 0) == 0) return qvrx_rs::hexstr_to_bytes(op);
  const auto atom = keyword_to_atom(op);
  // A misspelt keyword stops the case here, so it cannot pass as an unknown opcode with a price of
  // its own.
  if (!atom) throw std::invalid_argument("no keyword " + std::string(op));
  return *atom;
}

// Parses the arguments and calls through OPERATOR_LOOKUP, so known and unknown opcodes take the
// same path. The list counts as already evaluated: "(1 2)" hands over two atoms and nothing in it
// is run.
OpResult call_op(std::string_view op, std::string_view args, const Budget& budget = Budget::unlimited()) {
  return OPERATOR_LOOKUP()(opcode(op), tree(args), budget);
}

// One success row. The cost must match exactly, including any charge for the bytes of the result.
struct ResultCase {
  const char* name;
  const char* op;
  const char* args;  // the evaluated argument list
  // Either a formula over the cost constants or a plain total. A plain total also fails when a
  // constant changes, which a formula would silently follow.
  std::uint64_t cost;
  // In the same notation as args: "(3 . 1)" is a pair and "()" is nil.
  const char* result;
};

// googletest finds this by argument-dependent lookup and prints a failing row as, say, (+ (5 -5))
// in place of a dump of its pointers.
void PrintTo(const ResultCase& c, std::ostream* os) { *os << "(" << c.op << " " << c.args << ")"; }

class OperatorResult : public ::testing::TestWithParam<ResultCase> {};

TEST_P(OperatorResult, CostAndValue) {
  const ResultCase& c = GetParam();
  const OpResult r = call_op(c.op, c.args);
  // Compared as big integers, since a cost may be larger than 64 bits.
  EXPECT_EQ(r.cost.value(), mpz_from_uint64(c.cost));
  // Turning both sides into hex text compares pairs and atoms alike, and a mismatch prints
  // readably.
  EXPECT_EQ(hex_of(r.value), hex_of(tree(c.result)));
}

// The charge per byte of a result atom. Plain totals in the table already contain it: 435 for (+
// 0x0005) is 99 + 320 + 2 * 3 for the operand as written and 10 for the one-byte result.
constexpr std::uint64_t M = MALLOC_COST_PER_BYTE;

// Many rows sit where two rules part. Only nil is false, so 0x00 counts as true. = and >s compare
// bytes and > compares signed numbers, so 0x80 beats 0x7f under >s alone. divmod rounds down: -7
// by 2 is -4 with remainder 1. * sizes its first operand as written and later the running product
// by magnitude: for (0x0080 1 1) the steps charge (2 + 1) * 6 = 18 and then (1 + 1) * 6 = 12.
const ResultCase result_cases[] = {
    // Core operators.
    {"if_nil_takes_else", "i", "(() 1 2)", IF_COST, "2"},
    {"if_zero_byte_is_true", "i", "(0x00 1 2)", IF_COST, "1"},
    {"if_pair_is_true", "i", "((1) 1 2)", IF_COST, "1"},
    {"if_improper_three_list", "i", "(1 2 3 . 4)", IF_COST, "2"},
    {"cons_onto_nil", "c", "(1 ())", CONS_COST, "(1)"},
    {"cons_pair", "c", "(1 2)", CONS_COST, "(1 . 2)"},
    {"first", "f", "((7 8))", FIRST_COST, "7"},
    {"rest", "r", "((7 8))", REST_COST, "(8)"},
    {"listp_nil", "l", "(())", LISTP_COST, "()"},
    {"listp_pair", "l", "((1 . 2))", LISTP_COST, "1"},
    {"eq_two_nils", "=", "(() ())", EQ_BASE_COST, "1"},
    {"eq_zero_byte_and_nil", "=", "(0x00 ())", EQ_BASE_COST + EQ_COST_PER_BYTE, "()"},
    {"eq_compares_bytes_not_numbers", "=", "(0x0001 0x01)", EQ_BASE_COST + 3 * EQ_COST_PER_BYTE, "()"},
    {"eq_equal_atoms", "=", "(\"abc\" \"abc\")", EQ_BASE_COST + 6, "1"},
    // Arithmetic.
    {"add_nothing", "+", "()", ARITH_BASE_COST, "()"},
    {"add_counts_encoded_length", "+", "(0x0005)", 435, "5"},
    {"add_cancels_to_nil", "+", "(5 -5)", ARITH_BASE_COST + 2 * ARITH_COST_PER_ARG + 2 * 3, "()"},
    {"add_beyond_64_bits", "+", "(0x7fffffffffffffff 0x7fffffffffffffff 0x7fffffffffffffff)",
     ARITH_BASE_COST + 3 * ARITH_COST_PER_ARG + 24 * 3 + 9 * M, "0x017ffffffffffffffd"},
    {"add_long_operand", "+", "(0x00ffffffffffffffffff 1)", ARITH_BASE_COST + 2 * 320 + 11 * 3 + 10 * M,
     "0x01000000000000000000"},
    {"subtract_nothing", "-", "()", ARITH_BASE_COST, "()"},
    {"subtract_chain", "-", "(10 3 2)", ARITH_BASE_COST + 3 * 320 + 3 * 3 + M, "5"},
    {"subtract_single", "-", "(10)", ARITH_BASE_COST + 320 + 3 + M, "10"},
    {"subtract_from_nil", "-", "(() 5)", ARITH_BASE_COST + 2 * 320 + 3 + M, "0xfb"},
    {"multiply_nothing", "*", "()", MUL_BASE_COST + M, "1"},
    {"multiply_encoded_first_size", "*", "(0x0080 2)", 1015, "0x0100"},
    {"multiply_running_size_is_magnitude", "*", "(0x0080 1 1)", MUL_BASE_COST + (885 + 18) + (885 + 12) + 2 * M,
     "0x0080"},
    {"multiply_after_zero", "*", "(0 0x1234 0x5678)", MUL_BASE_COST + (885 + 12) + (885 + 12), "()"},
    {"divmod_positive", "divmod", "(7 2)", 1148, "(3 . 1)"},
    {"divmod_negative_dividend", "divmod", "(-7 2)", 1116 + 12 + 2 * M, "(-4 . 1)"},
    {"divmod_negative_divisor", "divmod", "(7 -2)", 1116 + 12 + 2 * M, "(-4 . -1)"},
    {"divmod_both_negative", "divmod", "(-7 -2)", 1116 + 12 + 2 * M, "(3 . -1)"},
    {"divmod_minus_one_by_five", "divmod", "(-1 5)", 1116 + 12 + 2 * M, "(-1 . 4)"},
    {"divmod_zero", "divmod", "(0 -3)", 1116 + 6, "(() . ())"},
    {"div", "/", "(7 2)", DIV_BASE_COST + 8 + M, "3"},
    {"div_zero_dividend", "/", "(0 5)", DIV_BASE_COST + 4, "()"},
    {"gr_equal_values", ">", "(0x0005 0x05)", GR_BASE_COST + 3 * 2, "()"},
    {"gr_signed", ">", "(0x80 0x7f)", GR_BASE_COST + 4, "()"},
    {"gr_long", ">", "(0x00ffffffffffffffffff 0x7fffffffffffffff)", GR_BASE_COST + 18 * 2, "1"},
    {"gr_bytes_unsigned", ">s", "(0x80 0x7f)", GRS_BASE_COST + 2, "1"},
    {"gr_bytes_leading_zero", ">s", "(0x0005 0x05)", GRS_BASE_COST + 3, "()"},
    {"gr_bytes_longer_prefix", ">s", "(5 ())", GRS_BASE_COST + 1, "1"},
    {"gr_bytes_equal", ">s", "(\"ab\" \"ab\")", GRS_BASE_COST + 4, "()"},
    // Byte strings and hashing.
    {"sha256_nothing", "sha256", "()", 407, "0xe3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"sha256_parts", "sha256", "(\"a\" \"bc\")", 681,
     "0xba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"sha256_whole", "sha256", "(\"abc\")", 547, "0xba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"substr_from_start", "substr", "(\"abc\" 1)", 1, "\"bc\""},
    {"substr_at_end", "substr", "(\"abc\" 3)", 1, "()"},
    {"substr_empty_range", "substr", "(\"abc\" 1 1)", 1, "()"},
    {"substr_range", "substr", "(\"abcdef\" 1 4)", 1, "\"bcd\""},
    {"substr_leading_zero_index", "substr", "(\"abc\" 0x00000001)", 1, "\"bc\""},
    {"strlen_nil", "strlen", "(())", STRLEN_BASE_COST, "()"},
    {"strlen", "strlen", "(\"abc\")", STRLEN_BASE_COST + 3 + M, "3"},
    {"concat_nothing", "concat", "()", CONCAT_BASE_COST, "()"},
    {"concat", "concat", "(\"ab\" () \"cde\")", CONCAT_BASE_COST + 3 * 135 + 5 * 13, "\"abcde\""},
    {"softfork", "softfork", "(1000 (1 2) 3)", 1000, "()"},
    // Shifts and bitwise.
    {"ash_left", "ash", "(1 8)", ASHIFT_BASE_COST + (1 + 2) * 3 + 2 * M, "0x0100"},
    {"ash_minus_one_right", "ash", "(-1 -1)", ASHIFT_BASE_COST + 2 * 3 + M, "-1"},
    {"ash_minus_five_right", "ash", "(-5 -1)", ASHIFT_BASE_COST + 2 * 3 + M, "-3"},
    {"ash_five_right", "ash", "(5 -1)", ASHIFT_BASE_COST + 2 * 3 + M, "2"},
    {"ash_0xff_right", "ash", "(0xff -1)", ASHIFT_BASE_COST + 2 * 3 + M, "-1"},
    {"ash_count_with_leading_zeros", "ash", "(1 0x00000001)", ASHIFT_BASE_COST + 2 * 3 + M, "2"},
    {"ash_count_65535_right", "ash", "(1 -65535)", ASHIFT_BASE_COST + 3, "()"},
    {"lsh_reads_unsigned", "lsh", "(0xff 0)", LSHIFT_BASE_COST + 2 * 3 + 2 * M, "0x00ff"},
    {"lsh_right", "lsh", "(0xff -1)", LSHIFT_BASE_COST + 2 * 3 + M, "0x7f"},
    {"lsh_nil", "lsh", "(() 12)", LSHIFT_BASE_COST, "()"},
    {"logand_nothing", "logand", "()", LOG_BASE_COST + M, "-1"},
    {"logior_nothing", "logior", "()", LOG_BASE_COST, "()"},
    {"logxor_nothing", "logxor", "()", LOG_BASE_COST, "()"},
    {"logand", "logand", "(0x0f 0xf0)", 634, "()"},
    {"logior", "logior", "(0x0f 0xf0)", 634 + M, "-1"},
    {"logxor", "logxor", "(0x0f 0xf0)", 634 + M, "-1"},
    {"logand_one_argument_in_shortest_form", "logand", "(0x0005)", LOG_BASE_COST + 264 + 6 + M, "5"},
    {"lognot_nil", "lognot", "(())", LOGNOT_BASE_COST + M, "-1"},
    {"lognot_minus_one", "lognot", "(0xff)", LOGNOT_BASE_COST + 3, "()"},
    {"not_nil", "not", "(())", BOOL_BASE_COST, "1"},
    {"not_zero_byte", "not", "(0x00)", BOOL_BASE_COST, "()"},
    {"not_pair", "not", "((1))", BOOL_BASE_COST, "()"},
    {"any_nothing", "any", "()", BOOL_BASE_COST, "()"},
    {"all_nothing", "all", "()", BOOL_BASE_COST, "1"},
    {"any_counts_every_argument", "any", "(() 1 ())", 1100, "1"},
    {"any_pair_is_true", "any", "((1 2))", 500, "1"},
    {"all_with_nil", "all", "(1 () 1)", 1100, "()"},
    {"all_pair_is_true", "all", "((1 2) 1)", 800, "1"},
    // Unknown opcodes: priced, result nil.
    {"unassigned_0x0f", "0x0f", "()", 1, "()"},
    {"unassigned_0x1c_any_arguments", "0x1c", "5", 1, "()"},
    {"unassigned_0x23", "0x23", "((1 2) . 3)", 1, "()"},
    {"unassigned_0x3f", "0x3f", "()", 1, "()"},
    {"quote_atom_has_no_entry", "0x01", "(1 2)", 1, "()"},
    {"apply_atom_has_no_entry", "0x02", "(1 2)", 1, "()"},
    {"two_byte_0003_is_not_if", "0x0003", "(1 2 3)", 1, "()"},
    {"prefix_doubles", "0x0100", "()", 2, "()"},
    {"one_byte_ff_is_class_3", "0xff", "(\"ab\")", CONCAT_BASE_COST + 135 + 6, "()"},
    {"largest_multiplier", "0xfffeffff00", "()", 0xffff0000ULL, "()"},
    {"class_1", "0x40", "(1 0x0203)", ARITH_BASE_COST + 2 * 320 + 3 * 3, "()"},
    {"class_2_no_argument", "0x0180", "()", 2 * MUL_BASE_COST, "()"},
    {"class_2_one_argument", "0x80", "(0x112233)", MUL_BASE_COST, "()"},
    {"class_2_two_arguments", "0x80", "(0x112233 0x1122334455)", 1025, "()"},
    {"class_2_three_arguments", "0x80", "(0x112233 0x1122334455 0x1122)", 1970, "()"},
    {"class_0_ignores_pairs", "0x00", "(1 2 (3))", 1, "()"},
};

// The row's name becomes the test's name, so it must be unique in the table and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Operators, OperatorResult, ::testing::ValuesIn(result_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// One failure row. It fixes the node the error carries as well as the message; depending on the
// check that failed, that node is the offending element, the whole argument list or the opcode.
struct ErrorCase {
  const char* name;
  const char* op;
  const char* args;
  const char* message;
  const char* value;  // the value the error carries
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << "(" << c.op << " " << c.args << ")"; }

class OperatorFailure : public ::testing::TestWithParam<ErrorCase> {};

// Only EvalError is caught; an exception of another type leaves the body and googletest reports it
// as a failure.
TEST_P(OperatorFailure, MessageAndValue) {
  const ErrorCase& c = GetParam();
  try {
    call_op(c.op, c.args);
    // Reached only if the operator accepted the arguments; without it such a row would pass
    // unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const EvalError& e) {
    EXPECT_STREQ(e.what(), c.message);
    EXPECT_EQ(hex_of(e.sexp()), hex_of(tree(c.value)));
  }
}

// Several rows fix which of two errors wins. divmod converts its elements before counting them, so
// (1 2 (3)) blames the pair (3), while >s counts first and blames the whole list. / tests for zero
// before the sign, so -7 by 0 is "div with 0". x carries a single atom bare but keeps the list
// around a single pair: (5) gives 5 and ((1 2)) stays as it is. An FF FF opcode of 7 bytes is
// reserved, not invalid. Shifts stop at 65535 either way.
const ErrorCase error_cases[] = {
    {"if_two_arguments", "i", "(1 2)", "i takes exactly 3 arguments", "(1 2)"},
    {"if_four_arguments", "i", "(1 2 3 4)", "i takes exactly 3 arguments", "(1 2 3 4)"},
    {"cons_one_argument", "c", "(1)", "c takes exactly 2 arguments", "(1)"},
    {"first_no_argument", "f", "()", "f takes exactly 1 argument", "()"},
    {"first_of_nil", "f", "(())", "first of non-cons", "()"},
    {"rest_of_nil", "r", "(())", "rest of non-cons", "()"},
    {"rest_two_arguments", "r", "(1 2)", "r takes exactly 1 argument", "(1 2)"},
    {"listp_two_arguments", "l", "(1 2)", "l takes exactly 1 argument", "(1 2)"},
    {"raise_nothing", "x", "()", "rlvm raise", "()"},
    {"raise_one_atom", "x", "(5)", "rlvm raise", "5"},
    {"raise_one_pair", "x", "((1 2))", "rlvm raise", "((1 2))"},
    {"raise_two_atoms", "x", "(1 2)", "rlvm raise", "(1 2)"},
    {"eq_one_argument", "=", "(1)", "= takes exactly 2 arguments", "(1)"},
    {"eq_atom_and_pair", "=", "(1 (2))", "= on list", "(2)"},
    {"eq_two_pairs", "=", "((1) (2))", "= on list", "(1)"},
    {"add_pair", "+", "(1 (2))", "+ requires int args", "(2)"},
    {"add_improper_list", "+", "(1 2 . 3)", "first of non-cons", "3"},
    {"subtract_pair", "-", "(1 (2))", "- requires int args", "(2)"},
    {"multiply_pair", "*", "(1 (2) 3)", "* requires int args", "(2)"},
    {"multiply_first_pair", "*", "((2))", "* requires int args", "(2)"},
    {"divmod_by_zero", "divmod", "(1 0)", "divmod with 0", "1"},
    {"divmod_zero_by_zero", "divmod", "(0 0)", "divmod with 0", "()"},
    {"divmod_three_arguments", "divmod", "(1 2 3)", "divmod takes exactly 2 arguments", "(1 2 3)"},
    {"divmod_pair_before_count", "divmod", "(1 2 (3))", "divmod requires int args", "(3)"},
    {"div_one_argument", "/", "(1)", "/ takes exactly 2 arguments", "(1)"},
    {"div_negative", "/", "(-7 2)", "div operator with negative operands is deprecated", "(-7 2)"},
    {"div_zero_before_sign", "/", "(-7 0)", "div with 0", "-7"},
    {"gr_one_argument", ">", "(1)", "> takes exactly 2 arguments", "(1)"},
    {"gr_pair", ">", "(1 (1))", "> requires int args", "(1)"},
    {"gr_bytes_count_before_pairs", ">s", "(1 (2) 3)", ">s takes exactly 2 arguments", "(1 (2) 3)"},
    {"gr_bytes_pair", ">s", "((1 . 2) 3)", ">s on list", "(1 . 2)"},
    {"sha256_pair", "sha256", "(1 (2))", "sha256 on list", "(2)"},
    {"substr_one_argument", "substr", "(\"abc\")", "substr takes exactly 2 or 3 arguments", "(\"abc\")"},
    {"substr_on_list", "substr", "((1) 1)", "substr on list", "(1)"},
    {"substr_start_past_end", "substr", "(\"abc\" 4)", "invalid indices for substr", "(\"abc\" 4)"},
    {"substr_end_before_start", "substr", "(\"abc\" 2 1)", "invalid indices for substr", "(\"abc\" 2 1)"},
    {"substr_negative_start", "substr", "(\"abc\" -1)", "invalid indices for substr", "(\"abc\" -1)"},
    {"substr_end_past_length", "substr", "(\"abc\" 0 4)", "invalid indices for substr", "(\"abc\" 0 4)"},
    {"substr_five_byte_index", "substr", "(\"abc\" 0x0000000001)", "substr requires int32 args (with no leading zeros)",
     "0x0000000001"},
    {"substr_pair_index", "substr", "(\"abc\" (1))", "substr requires int32 args", "(1)"},
    {"strlen_two_arguments", "strlen", "(1 2)", "strlen takes exactly 1 argument", "(1 2)"},
    {"strlen_on_list", "strlen", "((1))", "strlen on list", "(1)"},
    {"concat_pair", "concat", "(1 (2))", "concat on list", "(2)"},
    {"point_add_pair", "point_add", "((1))", "point_add on list", "(1)"},
    {"pubkey_two_arguments", "pubkey_for_exp", "(1 2)", "pubkey_for_exp takes exactly 1 argument", "(1 2)"},
    {"pubkey_pair", "pubkey_for_exp", "(1 (2))", "pubkey_for_exp requires int args", "(2)"},
    {"softfork_nothing", "softfork", "()", "softfork takes at least 1 argument", "()"},
    {"softfork_pair", "softfork", "((1))", "softfork requires int args", "(1)"},
    {"softfork_zero", "softfork", "(0)", "cost must be > 0", "(0)"},
    {"softfork_negative", "softfork", "(-5 1)", "cost must be > 0", "(-5 1)"},
    {"ash_one_argument", "ash", "(1)", "ash takes exactly 2 arguments", "(1)"},
    {"ash_pair_before_count", "ash", "(1 2 (3))", "ash requires int args", "(3)"},
    {"ash_five_byte_count", "ash", "(1 0x0000000001)", "ash requires int32 args (with no leading zeros)",
     "0x0000000001"},
    {"lsh_five_byte_count", "lsh", "(1 0x0000000001)", "lsh requires int32 args (with no leading zeros)",
     "0x0000000001"},
    {"ash_shift_65536", "ash", "(1 65536)", "shift too large", "0x010000"},
    {"ash_shift_minus_65536", "ash", "(1 -65536)", "shift too large", "0xff0000"},
    {"lsh_shift_65536", "lsh", "(1 65536)", "shift too large", "0x010000"},
    {"logand_pair", "logand", "(1 2 (3))", "logand requires int args", "(3)"},
    {"lognot_two_arguments", "lognot", "(1 2)", "lognot takes exactly 1 argument", "(1 2)"},
    {"not_two_arguments", "not", "(1 2)", "not takes exactly 1 argument", "(1 2)"},
    {"any_improper_list", "any", "((1) (2) . 1)", "first of non-cons", "1"},
    {"all_improper_list", "all", "((1) (2) . 1)", "first of non-cons", "1"},
    {"lognot_improper_list", "lognot", "(1 2 . 1)", "first of non-cons", "1"},
    // Unknown opcodes.
    {"reserved_empty", "0x", "()", "reserved operator", "0x"},
    {"reserved_ffff00", "0xffff00", "()", "reserved operator", "0xffff00"},
    {"reserved_before_length", "0xffff0102030405", "()", "reserved operator", "0xffff0102030405"},
    {"six_bytes", "0x000000000000", "()", "invalid operator", "0x000000000000"},
    {"class_1_too_dear", "0xfffeffff40", "()", "invalid operator", "0xfffeffff40"},
    {"class_1_pair", "0x40", "(1 2 (3))", "unknown op requires int args", "(3)"},
    {"class_2_pair", "0x80", "(1 2 (3))", "unknown op requires int args", "(3)"},
    {"class_3_pair", "0xc0", "(1 2 (3))", "unknown op on list", "(3)"},
    {"class_1_improper", "0x40", "(1 . 2)", "first of non-cons", "2"},
};

// The prefix can be the same as for the result rows because the suite name keeps the two sets of
// tests apart.
INSTANTIATE_TEST_SUITE_P(Operators, OperatorFailure, ::testing::ValuesIn(error_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Hits the highest price that is still accepted. The opcode's prefix is 0x330032, one less than
// the multiplier, and its last byte c0 selects class 3; the 672 hex digits make one argument of
// 336 bytes.
TEST(UnknownOperator, PriceJustBelow2To32IsReturned) {
  // Class 3, multiplier 0x330033: (142 + 135 + 3 * 336) * 3342387 = 2^32 - 1.
  const OpResult r = call_op("0x330032c0", "(0x" + std::string(2 * 336, 'c') + ")");
  EXPECT_EQ(r.cost.value(), mpz_from_uint64(4294967295ULL));
  // However high the price, an accepted unknown opcode yields nil.
  EXPECT_TRUE(r.value->nullp());
}

// One more than the price in the test before, so the two together fix the limit as exclusive. The
// 1119 bytes are split into 1000 and 119 because the sum needs the per-argument charge twice: 99 +
// 640 + 3357 = 4096.
TEST(UnknownOperator, PriceOf2To32Fails) {
  // Class 1 with the prefix 0x0fffff: (99 + 2 * 320 + 3 * 1119) * 0x100000 = 2^32 exactly.
  const std::string args = "(0x" + std::string(2 * 1000, 'a') + " 0x" + std::string(2 * 119, 'b') + ")";
  try {
    call_op("0x0fffff40", args);
    ADD_FAILURE() << "accepted";
  } catch (const EvalError& e) {
    // Too long an opcode gives the same message, but this one has only 4 bytes, so the price is
    // what fails.
    EXPECT_STREQ(e.what(), "invalid operator");
  }
}

// 65535 is the largest count accepted. The result, 2^65535, has its top bit at the head of 8192
// bytes and would read as negative, so a 00 byte goes in front and makes 8193.
TEST(Shift, LargestLeftShift) {
  const OpResult r = call_op("ash", "(1 65535)");
  const ruvo::ByteView atom = r.value->atom();
  // An ASSERT, because the next lines index into the atom.
  ASSERT_EQ(atom.size(), 8193u);
  EXPECT_EQ(atom[0], 0x00);
  EXPECT_EQ(atom[1], 0x80);
  // Two different lengths are charged: the shift counts the 8192 bytes of magnitude plus 1 for the
  // operand, the result charge counts all 8193 bytes written.
  EXPECT_EQ(r.cost.value(), mpz_from_uint64(ASHIFT_BASE_COST + (1 + 8192) * ASHIFT_COST_PER_BYTE + 8193 * MALLOC_COST_PER_BYTE));
  // The same sum as a number, 596 + 24579 + 81930, so that a changed constant is noticed too.
  EXPECT_EQ(r.cost.value(), mpz_from_uint64(107105));
}

// Covers zero, one and two points, each result being a compressed point of 48 bytes.
TEST(Bls, PointAdd) {
  const std::string g = qvrx_rs::G1Element::generator().hex();
  const OpResult none = call_op("point_add", "()");
  // The sum of no points is the identity, which in compressed form is c0 followed by 47 zero
  // bytes.
  EXPECT_EQ(to_hex(none.value->atom()), "c0" + std::string(94, '0'));
  // The base cost of 101094 plus 48 * 10 for the result; even the empty sum pays for its bytes.
  EXPECT_EQ(none.cost.value(), mpz_from_uint64(101574));
  const OpResult one = call_op("point_add", "(0x" + g + ")");
  EXPECT_EQ(to_hex(one.value->atom()), g);
  EXPECT_EQ(one.cost.value(), mpz_from_uint64(POINT_ADD_BASE_COST + POINT_ADD_COST_PER_ARG + 48 * M));
  const OpResult two = call_op("point_add", "(0x" + g + " 0x" + g + ")");
  // Both arguments are the same point, so this is a doubling. The expected value comes from
  // G1Element's own addition: the test covers how the operator reads, adds and writes points, not
  // the curve arithmetic.
  EXPECT_EQ(to_hex(two.value->atom()), (qvrx_rs::G1Element::generator() + qvrx_rs::G1Element::generator()).hex());
}

// A two-byte operand cannot be a point. The message quotes that operand, but the error carries the
// whole argument list.
TEST(Bls, PointAddRefusesBadBytesBlamingTheList) {
  try {
    call_op("point_add", "(0x1234)");
    ADD_FAILURE() << "accepted";
  } catch (const EvalError& e) {
    // rfind with position 0 tests for a prefix, so the reason after the colon may vary. The
    // operand 0x1234 is quoted as 821234, with a prefix byte ahead of its own two.
    EXPECT_EQ(std::string(e.what()).rfind("point_add expects blob, got 821234: ", 0), 0u) << e.what();
    EXPECT_EQ(hex_of(e.sexp()), hex_of(tree("(0x1234)")));
  }
}

// An operand of 1 MiB would take over two million hex digits if quoted in full, so the message
// must shorten it and give its size instead.
TEST(Bls, PointAddMessageOfAHugeOperandStaysShort) {
  const ruvo::Bytes big(1 << 20, 0xab);
  // Built as nodes directly, which spares parsing a text of that length.
  const NodePtr args = make_pair(make_atom(big), nil_node());
  try {
    OPERATOR_LOOKUP()(opcode("point_add"), args);
    ADD_FAILURE() << "accepted";
  } catch (const EvalError& e) {
    EXPECT_LT(std::string(e.what()).size(), 400u);
    // 1 << 20 is 1048576, the size of the operand in bytes.
    EXPECT_NE(std::string(e.what()).find("(1048576 bytes)"), std::string::npos) << e.what();
  }
}

// The exponent is a signed integer taken modulo the group order r, and the price depends on how
// many bytes it is written in.
TEST(Bls, PubkeyForExp) {
  const std::string g = qvrx_rs::G1Element::generator().hex();
  // Fixes the standard BLS12-381 generator in compressed form. It is an ASSERT because later
  // checks compare against g and would mean little if g were wrong.
  ASSERT_EQ(g, "97f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00adb22c6bb");
  const OpResult one = call_op("pubkey_for_exp", "(1)");
  EXPECT_EQ(to_hex(one.value->atom()), g);
  // One operand byte, plus 48 result bytes at M each.
  EXPECT_EQ(one.cost.value(), mpz_from_uint64(PUBKEY_BASE_COST + PUBKEY_COST_PER_BYTE + 48 * M));
  // The order r of the BLS12-381 groups. Its first byte, 0x73, has a clear top bit, so r and its
  // neighbours read as positive without a leading zero.
  const std::string r = "0x73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001";
  const std::string r_plus_1 = "0x73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000002";
  const std::string r_minus_1 = "0x73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000000";
  // r + 1 leaves 1 modulo r, so the result must be the generator again.
  EXPECT_EQ(hex_of(call_op("pubkey_for_exp", "(" + r_plus_1 + ")").value), hex_of(one.value));
  // -1 and r - 1 are the same exponent modulo r, which shows that a negative operand is reduced
  // and not refused.
  EXPECT_EQ(hex_of(call_op("pubkey_for_exp", "(-1)").value), hex_of(call_op("pubkey_for_exp", "(" + r_minus_1 + ")").value));
  // A multiple of r is the identity.
  EXPECT_EQ(to_hex(call_op("pubkey_for_exp", "(" + r + ")").value->atom()), "c0" + std::string(94, '0'));
  // The price follows the operand's length, not its value.
  const OpResult long_one = call_op("pubkey_for_exp", "(0x" + std::string(64, '0') + "01)");
  // 32 zero bytes and then 01 still have the value 1, so the point is unchanged.
  EXPECT_EQ(hex_of(long_one.value), hex_of(one.value));
  // 33 bytes against 1 leaves a difference of 32 bytes; the base and the result charge cancel out.
  EXPECT_EQ(mpz_class(long_one.cost.value() - one.cost.value()), mpz_from_uint64(32 * PUBKEY_COST_PER_BYTE));
}

// softfork's cost is its first argument, whatever its size. 0x01 followed by 11 zero bytes is
// 2^88, which a 64-bit cost could not hold.
TEST(Softfork, CostOfAnySize) {
  const OpResult r = call_op("softfork", "(0x010000000000000000000000)");
  mpz_class expected;
  mpz_ui_pow_ui(expected.get_mpz_t(), 2, 88);
  EXPECT_EQ(r.cost.value(), expected);
  // Makes sure that the value really went past 64 bits and was not cut down on the way.
  EXPECT_FALSE(r.cost.fits_uint64());
}

// Taking a slice must not copy: the result points into the operand's bytes, which is why even a
// long slice costs only 1.
TEST(Substr, SharesTheOperandsBytes) {
  const ruvo::Bytes big(1 << 16, 0x5a);
  const NodePtr s = make_atom(big);
  const NodePtr args = make_pair(s, make_pair(make_atom(int_to_bytes(std::int64_t{10})), nil_node()));
  const OpResult r = OPERATOR_LOOKUP()(opcode("substr"), args);
  ASSERT_EQ(r.value->atom().size(), big.size() - 10);
  // Equal content would not be enough here. The pointer must be the operand's own start moved on
  // by the index, 10.
  EXPECT_EQ(r.value->atom().data(), s->atom().data() + 10);
  // No charge per byte is added, although the result is 65526 bytes long.
  EXPECT_EQ(r.cost.value(), mpz_from_uint64(1));
}

// Each operator listed below must fail on its estimated cost before it does the work. The budget
// of 1000000 is well below what two 1 MiB operands cost: concat alone would charge 3 for each of
// 2097152 bytes, about 6.3 million.
TEST(Budget, ExpensiveOperatorsRefuseBeforeTheWork) {
  // (* X X) with 1 MiB operands costs about 8.6e7; a budget of 1e6 is refused
  // with the evaluator's own failure, carrying the limit's atom.
  const NodePtr x = make_atom(ruvo::Bytes(1 << 20, 0x7f));
  // Both elements refer to the same node, so one 1 MiB operand serves for both.
  const NodePtr args = make_pair(x, make_pair(x, nil_node()));
  const NodePtr limit = make_atom(int_to_bytes(std::int64_t{1000000}));
  // The budget is given the address of limit, so limit is a named variable that stays in scope for
  // all the calls. Its atom is what the error is expected to carry.
  const Budget budget(1000000, &limit);
  for (const char* op : {"*", "sha256", "concat", "divmod", "/"}) {
    try {
      OPERATOR_LOOKUP()(opcode(op), args, budget);
      ADD_FAILURE() << op << " accepted";
    } catch (const EvalError& e) {
      // Same text for all five operators, none of which puts its own name in front.
      EXPECT_STREQ(e.what(), "cost exceeded") << op;
      EXPECT_EQ(hex_of(e.sexp()), hex_of(tree("1000000"))) << op;
    }
  }
  // A pair among the operands is still reported as such.
  const NodePtr bad = make_pair(x, make_pair(x, make_pair(tree("(1)"), nil_node())));
  // The first two operands already go past the budget and the pair comes third, yet the type error
  // must win. Giving up at the first excess without looking at the remaining elements would break
  // this.
  try {
    OPERATOR_LOOKUP()(opcode("*"), bad, budget);
    ADD_FAILURE() << "accepted";
  } catch (const EvalError& e) {
    EXPECT_STREQ(e.what(), "* requires int args");
  }
}

// 7 and 23 add up to the 30 entries of the standard dictionary, so no operator of one group
// replaces one of the other. Adding an operator to either group means changing the count here.
TEST(Groups, NamesAndCounts) {
  EXPECT_EQ(core_ops::functions().size(), 7u);
  EXPECT_EQ(more_ops::functions().size(), 23u);
}

}  // namespace
}  // namespace rlvm
