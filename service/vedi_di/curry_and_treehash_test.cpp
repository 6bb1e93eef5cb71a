/*
 * Checks currying from both sides: hashes made from hashes alone must equal the tree hashes of
 * trees really built, and uncurry must undo curry while leaving other trees whole. The cases share
 * the hasher that Program uses, so the atoms are those of its dialect, where 2 is a, 1 is q and 4
 * is c. Trees are written as castable values and turned into programs before they are hashed or
 * taken apart.
 */
#include "vedi_di/curry_and_treehash.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "base/error_kinds.hpp"
#include "qvrx_rs/sized_byte_class.hpp"
#include "vedi_di/program.hpp"

namespace vedi_di {
namespace {

using qvrx_rs::bytes_to_hex;
using rlvm::Castable;
using rlvm::list;
using rlvm::tuple;

const CurryTreehasher& hasher() { return Program::curry_treehasher(); }

TEST(CurryTreehasher, HashesFromHashesAlone) {
  EXPECT_EQ(hasher().curried_values_tree_hash({}), Program::one().tree_hash());
  const Program mod = Program::to(5);
  const TreeHash quoted = hasher().calculate_hash_of_quoted_mod_hash(mod.tree_hash());
  EXPECT_EQ(quoted, Program::to(tuple(1, mod)).tree_hash());
  // Without arguments the environment is the bare atom 1, so the expected tree is (2 (1 . 5) 1).
  EXPECT_EQ(hasher().curry_and_treehash(quoted, {}), Program::to(list({2, tuple(1, mod), 1})).tree_hash());
  const TreeHash x = Program::to(list({1, 2})).tree_hash();
  const TreeHash y = Program::to("y").tree_hash();
  // x and y are tree hashes, whereas mod.curry gets the values themselves; the two routes must
  // meet in one hash.
  EXPECT_EQ(hasher().curry_and_treehash(quoted, {x, y}), mod.curry({list({1, 2}), "y"}).tree_hash());
}

TEST(CurryTreehasher, CurryBuildsTheFormAroundTheGivenNodes) {
  const Program mod = Program::to(5);
  const Program x = Program::to(list({3}));
  const Program curried = Program::to(hasher().curry(mod.node(), {x}));
  // Read as ff 02, then ff (ff 01 05) for the quoted module, then ff and the environment (4 (1 .
  // (3)) 1), and a last 80 closing the outer list.
  EXPECT_EQ(bytes_to_hex(curried.bytes()), "ff02ffff0105ffff04ffff01ff0380ff018080");
  EXPECT_TRUE(curried.at("rfr")->is_same_object(mod));
  // rrf reaches the environment, the next rf its quoted argument, and the last r steps past the
  // quote to x.
  EXPECT_TRUE(curried.at("rrfrfr")->is_same_object(x));
}

TEST(CurryTreehasher, BadArgumentHashesAreRefusedBeforeHashing) {
  const TreeHash good = Program::one().tree_hash();
  const ruvo::Bytes long_hash(33, 0x22);
  try {
    // The first hash is well formed, so the loop must go on to the second; at 33 bytes it is below
    // the display limit and appears in full.
    hasher().curry_and_treehash(good, {good, long_hash});
    FAIL();
  } catch (const ruvo::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "arguments must be bytes of len 32: " + bytes_to_hex(long_hash));
  }
  // A huge one is shown cut short.
  const ruvo::Bytes huge(100000, 0x33);
  try {
    hasher().curry_and_treehash(good, {huge});
    FAIL();
  } catch (const ruvo::ValueError& e) {
    // The text is 35 characters of message, 128 hex digits for 64 bytes and 18 for "... (100000
    // bytes)": 181 in all.
    EXPECT_LT(std::string(e.what()).size(), 200u);
  }
}

// The arguments count is compared only when curried is true.
struct UncurryCase {
  const char* name;
  Castable tree;
  bool curried;
  std::size_t arguments;
};

void PrintTo(const UncurryCase& c, std::ostream* os) { *os << c.name; }

class UncurryTest : public testing::TestWithParam<UncurryCase> {};

TEST_P(UncurryTest, TakesApartOnlyTheCurriedForm) {
  const Program tree = Program::to(GetParam().tree);
  auto [mod, args] = hasher().uncurry(tree.node());
  if (!GetParam().curried) {
    // A refused tree comes back in the module's place, with no argument list rather than an empty
    // one.
    EXPECT_EQ(mod, tree.node());
    EXPECT_FALSE(args);
    return;
  }
  ASSERT_TRUE(args);
  EXPECT_EQ(args->size(), GetParam().arguments);
  EXPECT_EQ(Program::wrap(mod), 9);
}

// M = 9, X = 10, Y = 11.
INSTANTIATE_TEST_SUITE_P(
    Trees, UncurryTest,
    testing::Values(
        UncurryCase{"atom", Castable(5), false, 0},
        UncurryCase{"no_arguments", list({2, tuple(1, 9), 1}), true, 0},
        UncurryCase{"two_arguments", list({2, tuple(1, 9), list({4, tuple(1, 10), list({4, tuple(1, 11), 1})})}), true, 2},
        UncurryCase{"environment_ends_in_two", list({2, tuple(1, 9), list({4, tuple(1, 10), 2})}), false, 0},
        UncurryCase{"argument_not_quoted", list({2, tuple(1, 9), list({4, 10, 1})}), false, 0},
        UncurryCase{"argument_quoted_by_another_atom", list({2, tuple(1, 9), list({4, tuple(3, 10), 1})}), false, 0},
        UncurryCase{"fourth_element", list({2, tuple(1, 9), 1, 12}), false, 0},
        UncurryCase{"module_not_quoted", list({2, 9, 1}), false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CurryTreehasher, UncurryOfCurryGivesTheValuesBack) {
  const Program mod = Program::to(list({1, 2}));
  auto [m, args] = mod.curry({10, list({11})}).uncurry();
  EXPECT_TRUE(m.is_same_object(mod));
  ASSERT_TRUE(args);
  ASSERT_EQ(args->size(), 2u);
  EXPECT_EQ((*args)[0], 10);
  // Equality with a castable goes through tree hashes, so this compares content, not node
  // identity.
  EXPECT_EQ((*args)[1], list({11}));
}

}  // namespace
}  // namespace vedi_di
