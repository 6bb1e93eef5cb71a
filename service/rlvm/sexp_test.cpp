#include "rlvm/sexp.hpp"

#include <functional>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qvrx_rs/sized_byte_class.hpp"
#include "qvrx_rs/sized_bytes.hpp"

namespace rlvm {
namespace {

using qvrx_rs::bytes_to_hex;
using qvrx_rs::hexstr_to_bytes;

std::string hex_of(const Castable& v) { return SExp::to(v).str(); }

ruvo::Bytes b(const char* hex) { return hexstr_to_bytes(hex); }

TEST(Conversion, HostValuesToTrees) {
  const std::pair<Castable, const char*> cases[] = {
      {list({}), "80"},
      {Castable(), "80"},
      {0, "80"},
      {false, "80"},
      {"", "80"},
      {ruvo::Bytes{}, "80"},
      {true, "01"},
      {qvrx_rs::uint64(1), "01"},
      {qvrx_rs::uint64(200), "8200c8"},
      {"abc", "83616263"},
      {mpz_class("-129"), "82ff7f"},
      {list({1, 2}), "ff01ff0280"},
      {tuple(1, 2), "ff0102"},
      {tuple(1, Castable()), "ff0180"},
      {tuple(1, list({})), "ff0180"},
      {list({list({})}), "ff8080"},
      {tuple(1, list({2, 3})), "ff01ff02ff0380"},
      {tuple(1, tuple(2, 3)), "ff01ff0203"},
  };
  for (const auto& [value, hex] : cases) EXPECT_EQ(hex_of(value), hex) << value.repr();
  const qvrx_rs::bytes32 hash = qvrx_rs::bytes32::from_hexstr(std::string(64, 'a'));
  EXPECT_EQ(hex_of(hash), "a0" + std::string(64, 'a'));
}

TEST(Conversion, RefusedValues) {
  const std::pair<Castable, const char*> cases[] = {
      {Castable::tuple({1, 2, 3}), "can't cast tuple of size 3"},
      {Castable::tuple({}), "can't cast tuple of size 0"},
      {list({1, 1.5}), "can't cast float (1.5) to bytes"},
      // Of two bad items the later one is met first.
      {list({0.25, 2, 1.5}), "can't cast float (1.5) to bytes"},
      {tuple(0.25, 1.5), "can't cast float (0.25) to bytes"},
  };
  for (const auto& [value, message] : cases) {
    try {
      SExp::to(value);
      ADD_FAILURE() << value.repr() << " converted";
    } catch (const ruvo::ValueError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

TEST(Conversion, NodesAreSharedNotCopied) {
  const SExp inner = SExp::to(list({7, 8}));
  const SExp outer = SExp::to(list({inner, tuple(inner, 1)}));
  EXPECT_EQ(outer.first().node(), inner.node());
  EXPECT_EQ(outer.rest().first().first().node(), inner.node());
  EXPECT_EQ(SExp::to(inner).node(), inner.node());
}

TEST(Conversion, DeeplyNestedHostValue) {
  Castable nested = list({});
  for (int i = 0; i < 100'000; ++i) {
    std::vector<Castable> one;
    one.push_back(std::move(nested));
    nested = Castable::list(std::move(one));
  }
  const SExp value = SExp::to(nested);
  std::size_t depth = 0;
  for (const Node* at = value.node().get(); at->is_pair(); at = at->first().get()) ++depth;
  EXPECT_EQ(depth, 100'000u);
  // Read back, the innermost empty list is nil: empty bytes.
  EXPECT_TRUE(SExp::to(value.as_native()) == value);
}

TEST(SExpValue, KindsAndAccess) {
  EXPECT_TRUE(SExp::null().nullp());
  EXPECT_FALSE(SExp::to(b("00")).nullp());
  EXPECT_FALSE(SExp::to(tuple(1, 2)).nullp());
  EXPECT_FALSE(SExp::null().listp());
  EXPECT_EQ(SExp::null().as_int(), 0);
  EXPECT_EQ(SExp::to(b("ff")).as_int(), -1);
  EXPECT_THROW(SExp::to(tuple(1, 2)).as_int(), ruvo::TypeError);
  try {
    SExp::null().first();
    ADD_FAILURE();
  } catch (const EvalError& e) {
    EXPECT_STREQ(e.what(), "first of non-cons");
    EXPECT_EQ(e.sexp(), SExp::null().node());
  }
  EXPECT_THROW(SExp::to(5).rest(), EvalError);
  EXPECT_EQ(SExp::false_().node(), SExp::null_value().node());
  EXPECT_TRUE(SExp::true_() == Castable(1));
  EXPECT_TRUE(SExp::true_() == Castable(b("01")));
  EXPECT_EQ(SExp::to(1).cons(list({2})).str(), "ff01ff0280");
}

TEST(SExpValue, ListWalks) {
  const SExp improper = SExp::to(tuple(1, tuple(2, 3)));
  EXPECT_EQ(improper.list_len(), 2u);
  std::vector<mpz_class> seen;
  try {
    for (const SExp& item : improper.as_iter()) seen.push_back(item.as_int());
    ADD_FAILURE();
  } catch (const EvalError& e) {
    EXPECT_STREQ(e.what(), "first of non-cons");
    EXPECT_EQ(SExp(e.sexp()).as_int(), 3);
  }
  EXPECT_EQ(seen, (std::vector<mpz_class>{1, 2}));
  EXPECT_EQ(SExp::null().list_len(), 0u);
  EXPECT_TRUE(SExp::null().as_list().empty());
  EXPECT_EQ(SExp::to(5).list_len(), 0u);
  EXPECT_THROW(SExp::to(5).as_list(), EvalError);
}

TEST(SExpValue, TextForms) {
  const SExp value = SExp::to(list({1, 2}));
  EXPECT_EQ(value.str(), "ff01ff0280");
  EXPECT_EQ(value.repr(), "SExp(ff01ff0280)");
  EXPECT_EQ(SExp::null().str(), "80");
  EXPECT_EQ(to_sexp_f(list({1, 2})), value);
}

TEST(SExpValue, Equality) {
  EXPECT_TRUE(SExp::null() == Castable(ruvo::Bytes{}));
  EXPECT_TRUE(SExp::null() == Castable());
  EXPECT_TRUE(SExp::to(list({1, 2})) == list({1, 2}));
  EXPECT_FALSE(SExp::to(list({1, 2})) == list({1, 3}));
  EXPECT_FALSE(SExp::to(list({1, 2})) == Castable::tuple({1, 2, 3}));
  EXPECT_FALSE(SExp::to(1) == Castable(1.5));
  // Different nodes with the same bytes are equal values.
  EXPECT_NE(new_atom(b("0102")), new_atom(b("0102")));
  EXPECT_TRUE(SExp(new_atom(b("0102"))) == SExp(new_atom(b("0102"))));

  NodePtr a = nil_node();
  NodePtr c = nil_node();
  NodePtr deep_a = nil_node();
  NodePtr deep_c = nil_node();
  for (int i = 0; i < 1'000'000; ++i) {
    a = make_pair(byte_atom_node(9), std::move(a));
    c = make_pair(byte_atom_node(9), std::move(c));
    deep_a = make_pair(std::move(deep_a), nil_node());
    deep_c = make_pair(std::move(deep_c), nil_node());
  }
  EXPECT_TRUE(SExp(a) == SExp(c));
  EXPECT_TRUE(SExp(deep_a) == SExp(deep_c));
}

TEST(Equality, SharedSubtreesBuiltApartCompareInLinearTime) {
  // Each level is (x . x) with x the level below: 64 levels name 2^64 paths.
  // The two sides are built apart, so no pair of nodes is one node.
  const auto shared_tree = [](ruvo::Bytes leaf) {
    NodePtr tree = new_atom(std::move(leaf));
    for (int i = 0; i < 64; ++i) tree = make_pair(tree, tree);
    return tree;
  };
  const NodePtr a = shared_tree(b("0102"));
  const NodePtr c = shared_tree(b("0102"));
  const NodePtr other = shared_tree(b("0103"));
  EXPECT_TRUE(SExp(a) == SExp(c));
  EXPECT_FALSE(SExp(a) == SExp(other));
  // A shared side against a plain full tree of the same shape, equal and with
  // one leaf changed.
  const auto full_tree = [](int depth, const ruvo::Bytes& leaf, bool change_one) {
    std::vector<NodePtr> level;
    for (int i = 0; i < (1 << depth); ++i) level.push_back(new_atom(leaf));
    if (change_one) level[level.size() / 3] = new_atom(b("ff"));
    while (level.size() > 1) {
      std::vector<NodePtr> up;
      for (std::size_t i = 0; i < level.size(); i += 2) up.push_back(make_pair(level[i], level[i + 1]));
      level = std::move(up);
    }
    return level.front();
  };
  NodePtr shared = new_atom(b("0102"));
  for (int i = 0; i < 12; ++i) shared = make_pair(shared, shared);
  EXPECT_TRUE(SExp(shared) == SExp(full_tree(12, b("0102"), false)));
  EXPECT_FALSE(SExp(full_tree(12, b("0102"), true)) == SExp(shared));
}

// Levels of many distinct nodes of one value, each level's nodes choosing
// their children from the level below, the two sides choosing differently:
// every node of one side meets many nodes of the other. The comparison
// settles each node once (about 10^5 a side); remembering pairs of nodes
// instead would visit some 10^8 pairs.
TEST(Equality, ManyEqualNodesChosenDifferentlyBySidesSettleEachNodeOnce) {
  constexpr int kLevels = 100;
  constexpr int kWidth = 1000;
  // `choose(level, j)`: the two children of node j of `level`, as indices into
  // the level below. `spoil`: the node of level 0 (or of `spoiled_level`, which
  // becomes an atom) that differs, or -1.
  const auto build = [](const std::function<std::pair<int, int>(int, int)>& choose, int spoiled_level, int spoil) {
    std::vector<NodePtr> level;
    for (int j = 0; j < kWidth; ++j) level.push_back(new_atom(b(spoiled_level == 0 && j == spoil ? "0103" : "0102")));
    for (int l = 1; l <= kLevels; ++l) {
      std::vector<NodePtr> up;
      for (int j = 0; j < kWidth; ++j) {
        const auto [first, rest] = choose(l, j);
        up.push_back(l == spoiled_level && j == spoil ? new_atom(b("0102")) : make_pair(level[first], level[rest]));
      }
      level = std::move(up);
    }
    NodePtr top = nil_node();
    for (const NodePtr& node : level) top = make_pair(node, std::move(top));
    return top;
  };
  const auto by_formula = [](int, int j) { return std::pair{(j * 7 + 1) % kWidth, (j * 13 + 5) % kWidth}; };
  std::vector<std::vector<std::pair<int, int>>> drawn(kLevels + 1);
  std::mt19937 random(3);
  for (auto& level : drawn) {
    for (int j = 0; j < kWidth; ++j) level.emplace_back(int(random() % kWidth), int(random() % kWidth));
  }
  const auto by_draw = [&drawn](int l, int j) { return drawn[std::size_t(l)][std::size_t(j)]; };

  const NodePtr a = build(by_formula, -1, -1);
  EXPECT_TRUE(SExp(a) == SExp(build(by_draw, -1, -1)));
  EXPECT_TRUE(SExp(build(by_draw, -1, -1)) == SExp(a));
  // A leaf with another value, and a node of a middle level that is an atom
  // where a pair should be, are found among the equal nodes around them.
  // A node of `level` that the drawn side's top reaches: down the firsts.
  const auto reached = [&by_draw](int level) {
    int j = 0;
    for (int l = kLevels; l > level; --l) j = by_draw(l, j).first;
    return j;
  };
  EXPECT_FALSE(SExp(a) == SExp(build(by_draw, 0, reached(0))));
  EXPECT_FALSE(SExp(build(by_draw, kLevels / 2, reached(kLevels / 2))) == SExp(a));
}

TEST(AsNative, Shapes) {
  const std::pair<Castable, Castable> cases[] = {
      {Castable(), Castable(ruvo::Bytes{})},
      {list({1, 2}), list({b("01"), b("02")})},
      {tuple(1, 2), tuple(b("01"), b("02"))},
      {tuple(1, Castable()), list({b("01")})},
      {tuple(Castable(), Castable()), list({ruvo::Bytes{}})},
      {list({1, 2, 3}), list({b("01"), b("02"), b("03")})},
      {tuple(1, tuple(2, 3)), tuple(b("01"), tuple(b("02"), b("03")))},
      {list({list({1}), tuple(2, 3)}), list({list({b("01")}), tuple(b("02"), b("03"))})},
  };
  for (const auto& [value, native] : cases) EXPECT_EQ(SExp::to(value).as_native(), native) << value.repr();
}

TEST(AsNative, MillionLongList) {
  NodePtr tree = nil_node();
  for (int i = 0; i < 1'000'000; ++i) tree = make_pair(byte_atom_node(1), std::move(tree));
  const Castable native = SExp(tree).as_native();
  EXPECT_EQ(native.kind(), Castable::Kind::list);
  EXPECT_EQ(native.items().size(), 1'000'000u);
}

}  // namespace
}  // namespace rlvm
