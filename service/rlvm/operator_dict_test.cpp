// The keyword tables and the operator dictionary's construction and lookup.
#include "rlvm/operator_dict.hpp"

#include <gtest/gtest.h>

#include "base/error_kinds.hpp"
#include "rlvm/core_ops.hpp"
#include "rlvm/more_ops.hpp"
#include "rlvm/text_tree_test_util.hpp"

namespace rlvm {
namespace {

using testing::tree;

// Samples both ends of the table, the five "." numbers and some neighbours of each, where a
// slipped index would show.
TEST(KeywordTables, OpcodeNumbers) {
  const auto& k = KEYWORDS();
  const std::pair<std::size_t, std::string_view> rows[] = {
      {0, "."},       {1, "q"},          {2, "a"},       {3, "i"},        {9, "="},
      {10, ">s"},     {11, "sha256"},    {14, "concat"}, {15, "."},       {16, "+"},
      {20, "divmod"}, {21, ">"},         {27, "lognot"}, {28, "."},       {29, "point_add"},
      {30, "pubkey_for_exp"}, {31, "."}, {32, "not"},    {35, "."},       {36, "softfork"},
  };
  for (const auto& [n, keyword] : rows) EXPECT_EQ(k[n], keyword) << n;
  EXPECT_EQ(KEYWORD_FROM_ATOM().size(), 37u);
  // Opcode 0 is the empty atom, not 0x00, so the lookup uses empty bytes.
  EXPECT_EQ(KEYWORD_FROM_ATOM().at(ruvo::Bytes{}), ".");
  EXPECT_EQ(KEYWORD_FROM_ATOM().at(ruvo::Bytes{0x24}), "softfork");
}

// 37 numbers share 33 keywords because "." stands for five of them. Its row keeps the place of
// number 0 but carries the atom of number 35, and the order of the other rows follows from that.
TEST(KeywordTables, KeywordToAtomKeepsFirstAppearanceAndLastAtom) {
  const KeywordTable& t = KEYWORD_TO_ATOM();
  ASSERT_EQ(t.size(), 33u);
  EXPECT_EQ(t[0].first, ".");
  EXPECT_EQ(t[0].second, ruvo::Bytes{0x23});
  EXPECT_EQ(t[1].first, "q");
  EXPECT_EQ(t[2].first, "a");
  EXPECT_EQ(t[3].first, "i");
  EXPECT_EQ(t[4].first, "c");
  EXPECT_EQ(QUOTE_ATOM(), ruvo::Bytes{0x01});
  EXPECT_EQ(APPLY_ATOM(), ruvo::Bytes{0x02});
  EXPECT_EQ(*keyword_to_atom(">s"), ruvo::Bytes{0x0a});
  EXPECT_FALSE(keyword_to_atom("nope"));
  EXPECT_EQ(OP_REWRITE().size(), 13u);
}

// Checks which opcodes have an entry and that the atoms and handler are the standard ones. Quote
// and apply must have no entry here, as the evaluator handles them itself.
TEST(OperatorLookup, ThirtyOperatorsAndNoQuoteOrApply) {
  const OperatorDict& d = OPERATOR_LOOKUP();
  EXPECT_EQ(d.size(), 30u);
  EXPECT_EQ(d.get(ruvo::Bytes{0x01}), nullptr);
  EXPECT_EQ(d.get(ruvo::Bytes{0x02}), nullptr);
  EXPECT_EQ(d.get(ruvo::Bytes{0x03}), &core_ops::op_if);
  EXPECT_EQ(d.get(ruvo::Bytes{0x0a}), &more_ops::op_gr_bytes);
  EXPECT_EQ(d.get(ruvo::Bytes{0x24}), &more_ops::op_softfork);
  // Opcodes are matched byte for byte, so a leading zero makes this a different opcode from 0x03.
  EXPECT_EQ(d.get(ruvo::Bytes{0x00, 0x03}), nullptr);
  EXPECT_EQ(d.quote_atom(), QUOTE_ATOM());
  EXPECT_EQ(d.apply_atom(), APPLY_ATOM());
  EXPECT_EQ(d.unknown_op_handler(), &default_unknown_op);
}

// A handler whose cost differs from the 1 that default_unknown_op charges for 0x0f, so the result
// tells which of the two ran.
OpResult always_seven(ruvo::ByteView, const NodePtr&, const Budget&) { return {7, nil_node()}; }

// Builds a chain of three dictionaries to see what is passed on: entries and atoms are, the
// handler is not.
TEST(OperatorDictConstruction, FromAnotherDictionary) {
  const OperatorDict copy(OPERATOR_LOOKUP(), std::nullopt, std::nullopt);
  EXPECT_EQ(copy.entries(), OPERATOR_LOOKUP().entries());
  EXPECT_EQ(copy.quote_atom(), ruvo::Bytes{0x01});
  EXPECT_EQ(copy.unknown_op_handler(), &default_unknown_op);
  // The handler is never inherited.
  const OperatorDict custom(OPERATOR_LOOKUP(), std::nullopt, std::nullopt, always_seven);
  // 0x0f has no entry, so the call falls through to the handler and returns its cost of 7.
  EXPECT_EQ(custom(ruvo::Bytes{0x0f}, nil_node()).cost.value(), 7);
  // Replaces only the quote atom. Apply must still come from the source, and the handler must fall
  // back to the default although the source had its own.
  const OperatorDict again(custom, ruvo::Bytes{0x05}, std::nullopt);
  EXPECT_EQ(again.unknown_op_handler(), &default_unknown_op);
  EXPECT_EQ(again.quote_atom(), ruvo::Bytes{0x05});
  EXPECT_EQ(again.apply_atom(), ruvo::Bytes{0x02});
}

// Each atom is left out in turn, since either one missing must be refused.
TEST(OperatorDictConstruction, PlainMapNeedsBothAtoms) {
  EXPECT_THROW(OperatorDict::from_map({}, std::nullopt, ruvo::Bytes{0x02}), ruvo::AssertionFailure);
  EXPECT_THROW(OperatorDict::from_map({}, ruvo::Bytes{0x01}, std::nullopt), ruvo::AssertionFailure);
  // The two atoms may be equal; from_map demands their presence, not that they differ.
  const OperatorDict same = OperatorDict::from_map({}, ruvo::Bytes{0x01}, ruvo::Bytes{0x01});
  EXPECT_EQ(same.quote_atom(), same.apply_atom());
}

// Sets 0x03 and then replaces it through update(), which shows that the direct table for one-byte
// opcodes is rebuilt and does not keep op_cons.
TEST(OperatorDictConstruction, SetAndUpdateReplaceEntries) {
  OperatorDict d({}, ruvo::Bytes{0x01}, ruvo::Bytes{0x02});
  d.set(ruvo::Bytes{0x03}, core_ops::op_cons);
  d.set(ruvo::Bytes{0x00, 0x03}, core_ops::op_if);
  d.update({{ruvo::Bytes{0x03}, core_ops::op_first}});
  EXPECT_EQ(d.get(ruvo::Bytes{0x03}), &core_ops::op_first);
  // The two-byte entry is found through the map and was left alone by the update of 0x03. Calling
  // it runs op_if, where a nil condition picks the third element, 2.
  EXPECT_EQ(d(ruvo::Bytes{0x00, 0x03}, tree("(() 1 2)")).value->atom()[0], 2);
}

// "op_q" gets an entry like any other name: leaving quote out of the standard dictionary is up to
// its groups, not to operators_for_dict. Without rewriting, "i" and "r" look for op_i and op_r, so
// only op_q is found.
TEST(OperatorsForDict, NamesWithoutFunctionsArePassedOver) {
  const OperatorGroup group{{"op_if", core_ops::op_if}, {"op_q", core_ops::op_cons}, {"op_rest", core_ops::op_rest}};
  const OperatorMap m = operators_for_dict(KEYWORD_TO_ATOM(), group, OP_REWRITE());
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m.at(ruvo::Bytes{0x03}), &core_ops::op_if);
  EXPECT_EQ(m.at(ruvo::Bytes{0x01}), &core_ops::op_cons);
  EXPECT_EQ(m.at(ruvo::Bytes{0x06}), &core_ops::op_rest);
  // Without the rewrite table "i" looks for op_i.
  EXPECT_EQ(operators_for_dict(KEYWORD_TO_ATOM(), group).size(), 1u);
}

TEST(ArgsLen, LengthsAndPairs) {
  // Lengths are those of the written atoms: 0x0002 counts 2 bytes although its value needs one,
  // and nil counts 0.
  EXPECT_EQ(args_len("unknown op", tree("(1 0x0002 ())")), (std::vector<std::size_t>{1, 2, 0}));
  EXPECT_THROW(args_len("unknown op", tree("(1 (2))")), EvalError);
}

}  // namespace
}  // namespace rlvm
