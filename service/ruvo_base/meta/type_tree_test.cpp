/*
 * Drives a TypeTree over shared strings, with a seeded map, one builder for lists and a fallback
 * for everything else. GoogleTest makes a new fixture for each test, so the map starts with int
 * alone and both counters start at zero. The tests ask for descriptors, then look at the value,
 * the counters and the keys left in the map; together these tell a remembered value from one built
 * again.
 */
#include "ruvo_base/meta/type_tree.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace ruvo_base::meta {
namespace {

using Value = std::shared_ptr<const std::string>;  // empty: null

Value value(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

const TypeDesc kInt = TypeDesc::plain("int");
const TypeDesc kStr = TypeDesc::plain("str");
const TypeDesc kList = TypeDesc::plain("list");

// A tree whose list builder and fallback count their calls and describe
// what they were given.
struct Counting : ::testing::Test {
  int list_calls = 0;
  int other_calls = 0;
  // Makes the list builder answer null, a value the tree stores but does not take as a hit on the
  // next lookup.
  bool list_gives_empty = false;
  SimpleTypeLookup<Value> simple{{OriginArgsType{kInt, std::nullopt}, value("int-reader")}};
  CompoundLookup<Value> compound{{kList, [this](const TypeDesc&, const ArgsType& args, TypeTree<Value>& tree) -> Value {
                                    ++list_calls;
                                    if (list_gives_empty) return nullptr;
                                    if (!args) return value("bare list");
                                    // Calls back into the tree for the element, so list[int] gives
                                    // "list of int-reader". Only the first argument is read.
                                    return value("list of " + *tree((*args)[0]));
                                  }}};
  OtherHandler<Value> other = [this](const TypeDesc& origin, const ArgsType&, TypeTree<Value>& tree) -> Value {
    ++other_calls;
    // Asks for the key that is still being built, so the tree throws before the fallback can be
    // entered a second time.
    if (origin.name() == "Self") return tree(origin);  // a type that contains itself
    if (origin.name() == "Boom") throw std::runtime_error("builder failed");
    if (origin.name() == "str") return value("str-reader");
    return nullptr;
  };
  // Declared after the three objects it refers to, so it is destroyed before them.
  TypeTree<Value> tree{simple, compound, other};
};

TEST_F(Counting, SeededPlainTypeComesFromTheMap) {
  EXPECT_EQ(*tree(kInt), "int-reader");
  EXPECT_EQ(list_calls + other_calls, 0);
}

TEST_F(Counting, CompoundIsBuiltOnceThenRemembered) {
  const TypeDesc list_of_int = GenericAlias(kList, {kInt});
  EXPECT_EQ(*tree(list_of_int), "list of int-reader");
  EXPECT_EQ(*tree(list_of_int), "list of int-reader");
  EXPECT_EQ(list_calls, 1);
  EXPECT_TRUE(simple.contains(OriginArgsType{kList, std::vector<TypeDesc>{kInt}}));
}

TEST_F(Counting, FallbackValuesAreRemembered) {
  EXPECT_EQ(*tree(GenericAlias(kList, {kStr})), "list of str-reader");
  EXPECT_EQ(*tree(kStr), "str-reader");
  // The list's build already asked for str and stored it, so the direct request does not reach the
  // fallback.
  EXPECT_EQ(other_calls, 1);
}

TEST_F(Counting, EmptyArgumentsAndTheBareOriginReachTheBuilderWithoutArguments) {
  EXPECT_EQ(*tree(GenericAlias(kList, {})), "bare list");
  EXPECT_EQ(*tree(kList), "bare list");
  EXPECT_EQ(list_calls, 1);  // one key: (list, none)
}

TEST_F(Counting, EmptyBuilderResultIsStoredAndBuiltAgain) {
  list_gives_empty = true;
  const TypeDesc list_of_int = GenericAlias(kList, {kInt});
  EXPECT_EQ(tree(list_of_int), nullptr);
  EXPECT_TRUE(simple.contains(OriginArgsType{kList, std::vector<TypeDesc>{kInt}}));
  EXPECT_EQ(tree(list_of_int), nullptr);
  // The stored null tests as empty, so the second request runs the builder again.
  EXPECT_EQ(list_calls, 2);
}

TEST_F(Counting, UnhandledTypeNamesTheWholeDescriptor) {
  const TypeDesc odd = GenericAlias(TypeDesc::plain("dict"), {kStr, kInt});
  try {
    (void)tree(odd);
    FAIL() << "built a value";
  } catch (const ruvo::ValueError& e) {
    EXPECT_STREQ(e.what(), "unable to handle type dict[str, int]");
  }
  // The tree throws before its store, so a refused type leaves no key behind.
  EXPECT_FALSE(simple.contains(OriginArgsType{TypeDesc::plain("dict"), std::vector<TypeDesc>{kStr, kInt}}));
}

TEST_F(Counting, TwoSpellingsShareOneEntry) {
  EXPECT_EQ(*tree(GenericAlias(kList, {kInt}, "List[int]")), "list of int-reader");
  // The text is no part of the key, so this finds the entry made under the other spelling.
  EXPECT_EQ(*tree(GenericAlias(kList, {kInt}, "typing.List[int]")), "list of int-reader");
  EXPECT_EQ(list_calls, 1);
}

TEST_F(Counting, SeededCompoundKeyWinsOverItsBuilder) {
  simple.insert_or_assign(OriginArgsType{kList, std::vector<TypeDesc>{kStr}}, value("seeded"));
  EXPECT_EQ(*tree(GenericAlias(kList, {kStr})), "seeded");
  EXPECT_EQ(list_calls, 0);
}

TEST_F(Counting, BuilderErrorsPassThroughAndStoreNothing) {
  EXPECT_THROW((void)tree(TypeDesc::plain("Boom")), std::runtime_error);
  EXPECT_FALSE(simple.contains(OriginArgsType{TypeDesc::plain("Boom"), std::nullopt}));
  EXPECT_THROW((void)tree(TypeDesc::plain("Boom")), std::runtime_error);  // the tree stays usable
  // The second request reaches the fallback again because the mark for a type in progress is
  // removed while the exception unwinds. A mark left behind would turn it into a "recursive type"
  // error, with the count still at 1.
  EXPECT_EQ(other_calls, 2);
}

// Building a type that contains itself would recurse without end.
TEST_F(Counting, SelfContainingTypeIsRefused) {
  try {
    (void)tree(GenericAlias(kList, {TypeDesc::plain("Self")}));
    FAIL() << "built a value";
  } catch (const ruvo::ValueError& e) {
    // Names the inner type: list[Self] is in progress too, but under another key.
    EXPECT_STREQ(e.what(), "recursive type Self");
  }
  EXPECT_EQ(other_calls, 1);
}

}  // namespace
}  // namespace ruvo_base::meta
