/*
 * Tests path walks over node trees, then the RUVO_DIALECT table and the EvalError type. In the
 * walk tests a null pointer means that the path ran into an atom, while nil is a real node that a
 * path can reach.
 */
#include "vedi_di/at.hpp"

#include <gtest/gtest.h>

#include "base/error_kinds.hpp"
#include "vedi_di/eval_error.hpp"
#include "vedi_di/program.hpp"
#include "vedi_di/ruvo_dialect.hpp"

namespace vedi_di {
namespace {

using rlvm::list;

// Answers "no error" when nothing is thrown, so a missing refusal shows up as a text mismatch.
std::string illegal_character_message(const NodePtr& node, std::string_view path) {
  try {
    at(node, path);
  } catch (const ruvo::ValueError& e) {
    return e.what();
  }
  return "no error";
}

TEST(At, WalksFirstAndRestInEitherCase) {
  const Program p = Program::to(list({10, 20, 30, list({15, 17}), 40, 50}));
  // Three rests pass 10, 20 and 30, f enters the inner list (15 17), and r then f reach 17.
  for (const char* path : {"rrrfrf", "RRRFRF"}) {
    const NodePtr reached = at(p.node(), path);
    ASSERT_TRUE(reached) << path;
    EXPECT_EQ(Program::wrap(reached), 17) << path;
  }
}

TEST(At, AnAtomBeforeTheEndAnswersNone) {
  const NodePtr ten = Program::to(10).node();
  EXPECT_FALSE(at(ten, "rr"));
  EXPECT_FALSE(at(ten, "zz"));  // the atom comes before the bad character
  const NodePtr one_two = Program::to(list({1, 2})).node();
  // The list is (1 . (2 . nil)), so two rests land on its closing nil; the third step below would
  // have to split that atom and answers none.
  const NodePtr nil = at(one_two, "rr");
  ASSERT_TRUE(nil);
  EXPECT_TRUE(nil->nullp());
  EXPECT_FALSE(at(one_two, "rrf"));
  EXPECT_EQ(at(one_two, ""), one_two);
}

TEST(At, IllegalCharacterNamedLowered) {
  const NodePtr pair = Program::to(list({1, 2})).node();
  EXPECT_EQ(illegal_character_message(pair, "x"), "`at` got illegal character `x`. Only `f` & `r` allowed");
  EXPECT_EQ(illegal_character_message(pair, "X"), "`at` got illegal character `x`. Only `f` & `r` allowed");
  // The r step lands on the pair (2 . nil), so the next character is looked at. It takes two bytes
  // in UTF-8 and must be named whole, though the walk stops at its first byte.
  EXPECT_EQ(illegal_character_message(pair, "r\xc3\xa9"), "`at` got illegal character `\xc3\xa9`. Only `f` & `r` allowed");
}

TEST(Dialect, RuvoDialect) {
  const Dialect& d = RUVO_DIALECT();
  EXPECT_EQ(d.KEYWORDS.size(), 37u);
  EXPECT_EQ(d.KEYWORDS[0x01], "q");
  EXPECT_EQ(d.KEYWORDS[0x0b], "sha256");
  EXPECT_EQ(d.KEYWORDS[0x1d], "point_add");
  // Index 0x24 is 36, the last of the 37 entries.
  EXPECT_EQ(d.KEYWORDS[0x24], "softfork");
  EXPECT_EQ(d.Q_KW, d.ONE);
  EXPECT_EQ(d.A_KW, d.TWO);
  EXPECT_EQ(d.C_KW, ruvo::Bytes{0x04});
  EXPECT_TRUE(d.NULL_ATOM.empty());
  Dialect copy = d;
  EXPECT_EQ(copy, d);
  copy.C_KW = {0x05};
  EXPECT_NE(copy, d);
}

TEST(EvalError, TextIsTheMessageAndItCarriesTheValue) {
  const Program value = Program::to(3);
  try {
    throw EvalError("path into atom", value.node());
  } catch (const ruvo::ValueError& e) {
    EXPECT_STREQ(e.what(), "path into atom");
    // Checks for the very same node, not just an equal value; the cast is needed because the error
    // is caught as its base type.
    EXPECT_TRUE(Program::wrap(dynamic_cast<const EvalError&>(e).sexp()).is_same_object(value));
  }
}

}  // namespace
}  // namespace vedi_di
