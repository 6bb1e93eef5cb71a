/*
 * Checks tree replacement through Program::replace: which positions change, which nodes stay the
 * same objects, and which error wins when several apply. Good cases compare the result with a tree
 * built by hand; refused ones run from a table of trees, paths and exact messages. The last test
 * goes down a path of 100000 steps.
 */
#include "vedi_di/replace.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "base/error_kinds.hpp"
#include "vedi_di/program.hpp"

namespace vedi_di {
namespace {

using rlvm::Castable;
using rlvm::list;
using rlvm::tuple;

// Keeps the order given. Values are copied, because the elements of an initializer_list are const.
PathValues paths_of(std::initializer_list<std::pair<const char*, Castable>> entries) {
  PathValues out;
  for (const auto& [path, value] : entries) out.emplace_back(path, value);
  return out;
}

TEST(Replace, AtPaths) {
  const Program p = Program::to(list({100, 200, 300}));
  EXPECT_EQ(p.replace(paths_of({{"f", 105}})), list({105, 200, 300}));
  // A list is a chain of pairs ending in nil, so "rrf" skips 100 and 200 and names the third item.
  EXPECT_EQ(p.replace(paths_of({{"rrf", list({301, 302})}})), list({100, 200, list({301, 302})}));
  EXPECT_EQ(p.replace(paths_of({{"f", 105}, {"rrf", list({301, 302})}})), list({105, 200, list({301, 302})}));
}

TEST(Replace, TheEmptyPathReplacesTheWholeTreeAtomsToo) {
  EXPECT_EQ(Program::to(7).replace(paths_of({{"", list({1})}})), list({1}));
  const Program atom = Program::to(7);
  // With no paths at all the very same node comes back, not an equal copy.
  EXPECT_TRUE(atom.replace({}).is_same_object(atom));
}

TEST(Replace, UntouchedNodesAndReplacementNodesAreShared) {
  const Program p = Program::to(tuple(1, 2));
  const Program q = p.replace(paths_of({{"r", 7}}));
  EXPECT_EQ(q, tuple(1, 7));
  // Equality alone would not show sharing, so the objects themselves are compared.
  EXPECT_TRUE(q.first()->is_same_object(*p.first()));
  const Program node = Program::to(list({9}));
  const Program r = p.replace(paths_of({{"f", node}}));
  EXPECT_TRUE(r.first()->is_same_object(node));
}

struct FaultCase {
  const char* name;
  Castable tree;
  std::vector<std::string> paths;
  const char* message;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class ReplaceFaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(ReplaceFaultTest, Refused) {
  PathValues paths;
  for (const std::string& p : GetParam().paths) paths.emplace_back(p, 1);
  try {
    Program::to(GetParam().tree).replace(std::move(paths));
    FAIL() << "replaced";
  } catch (const ruvo::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
}

// With "f" and "ff", the two have become "" and "f" at the first child, so they clash there. With
// "rr" and "fx" over (1 . 2), both first steps are good; then the first child meets x before the
// rest child could find a step left at the atom 2.
INSTANTIATE_TEST_SUITE_P(
    Paths, ReplaceFaultTest,
    testing::Values(
        FaultCase{"prefix_of_another", list({list({1}), 2}), {"f", "ff"}, "conflicting paths"},
        FaultCase{"empty_beside_another", list({1}), {"", "f"}, "conflicting paths"},
        FaultCase{"bad_character", list({1}), {"x"}, "bad path containing x: must only contain `f` and `r`"},
        FaultCase{"upper_case", list({1}), {"F"}, "bad path containing F: must only contain `f` and `r`"},
        FaultCase{"into_atom", Castable(5), {"f"}, "path into atom"},
        // Characters are checked before the node: fx at a pair whose first
        // is an atom names x; ffx there runs into the atom first.
        FaultCase{"bad_character_before_atom_test", tuple(1, 2), {"fx"}, "bad path containing x: must only contain `f` and `r`"},
        FaultCase{"atom_before_bad_character", tuple(1, 2), {"ffx"}, "path into atom"},
        // The first subtree is done wholly before the rest.
        FaultCase{"first_subtree_reported_first", tuple(1, 2), {"rr", "fx"}, "bad path containing x: must only contain `f` and `r`"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Replace, LongPathsUseNoCallStack) {
  Castable v = 0;
  const int depth = 100000;
  // Each round puts the tree so far in the first place, so the starting 0 ends up 100000 first
  // steps down.
  for (int i = 0; i < depth; ++i) v = tuple(std::move(v), 0);
  const Program deep = Program::to(v);
  const Program replaced = deep.replace(paths_of({{std::string(depth, 'f').c_str(), 9}}));
  std::optional<Program> at = replaced;
  for (int i = 0; i < depth; ++i) at = at->first();
  EXPECT_EQ(*at, 9);
}

}  // namespace
}  // namespace vedi_di
