/*
 * Tests the integer form of atoms and the conversion of host values to trees. A Recorder supplies
 * makers that build real nodes and log each call as text, which lets the tests compare the order
 * of the calls and not only the result. Tables of cases drive the integer, order and refusal
 * tests.
 */
#include "vedi_di/casts.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "base/error_kinds.hpp"
#include "qvrx_rs/sized_byte_class.hpp"

namespace vedi_di {
namespace {

using qvrx_rs::bytes_to_hex;
using rlvm::list;
using rlvm::tuple;

struct IntCase {
  long value;
  const char* hex;
};

// GoogleTest finds this overload by the argument's namespace and uses it to print the case in
// failure messages.
void PrintTo(const IntCase& c, std::ostream* os) { *os << c.value; }

class IntFormTest : public testing::TestWithParam<IntCase> {};

TEST_P(IntFormTest, ShortestFormAndBack) {
  const mpz_class v(GetParam().value);
  EXPECT_EQ(bytes_to_hex(int_to_bytes(v)), GetParam().hex);
  EXPECT_EQ(int_from_bytes(int_to_bytes(v)), v);
}

// The cases sit where the length changes. 127 fits in 7f, but 128 as a lone 80 would read as -128,
// so it takes a leading zero byte, 0080. On the negative side -128 fits in 80 and -129 needs ff7f.
INSTANTIATE_TEST_SUITE_P(Values, IntFormTest,
                         testing::Values(IntCase{0, ""}, IntCase{1, "01"}, IntCase{127, "7f"}, IntCase{128, "0080"},
                                         IntCase{255, "00ff"}, IntCase{256, "0100"}, IntCase{32768, "008000"},
                                         IntCase{-1, "ff"}, IntCase{-128, "80"}, IntCase{-129, "ff7f"},
                                         IntCase{-256, "ff00"}, IntCase{-32768, "8000"}, IntCase{-32769, "ff7fff"}));

// The first byte sets the sign, so extra sign bytes in front change nothing: ff80 reads as -128,
// just like 80. The 00 in 0080 is not extra, since it is what makes the value 128.
TEST(IntForm, ReadingTakesLongerForms) {
  const std::pair<const char*, long> cases[] = {{"", 0},     {"00", 0},   {"0000", 0}, {"ff", -1},  {"ffff", -1},
                                                {"80", -128}, {"0080", 128}, {"ff80", -128}, {"7f", 127}, {"ff7f", -129}};
  for (const auto& [hex, value] : cases) EXPECT_EQ(int_from_bytes(qvrx_rs::hexstr_to_bytes(hex)), value) << hex;
}

TEST(AtomType, FormsOfAtomValues) {
  EXPECT_EQ(to_atom_type(ruvo::Bytes{0, 1}), (ruvo::Bytes{0, 1}));
  EXPECT_EQ(to_atom_type(""), ruvo::Bytes{});
  EXPECT_EQ(to_atom_type("abc"), (ruvo::Bytes{'a', 'b', 'c'}));
  // Zero and false become the empty atom, not a 00 byte.
  EXPECT_EQ(to_atom_type(0), ruvo::Bytes{});
  EXPECT_EQ(to_atom_type(true), ruvo::Bytes{1});
  EXPECT_EQ(to_atom_type(false), ruvo::Bytes{});
}

// Records the makers' calls; atoms and pairs are plain rlvm nodes.
struct Recorder {
  std::vector<std::string> calls;
  // Both makers capture this, so a copied Recorder would go on logging into the original's calls.
  AtomMaker atom = [this](ruvo::ByteView b) {
    const NodePtr n = rlvm::new_atom(b);
    // Nil has no hex digits, so it is logged as "atom " with the trailing space that the order
    // cases expect.
    calls.push_back("atom " + bytes_to_hex(b));
    return n;
  };
  PairMaker pair = [this](NodePtr l, NodePtr r) {
    // Logged before the moves below, which leave both pointers null.
    calls.push_back("pair " + name(l) + " " + name(r));
    return rlvm::make_pair(std::move(l), std::move(r));
  };
  // Recurses into both children, so it suits shallow trees only.
  static std::string name(const NodePtr& n) {
    if (n->is_pair()) return "(" + name(n->first()) + " . " + name(n->rest()) + ")";
    return n->atom().empty() ? "nil" : bytes_to_hex(n->atom());
  }
  NodePtr convert(const Castable& v) { return to_rlvm_object(v, atom, pair); }
};

TEST(ToRlvmObject, ANodeIsTakenAsItIsWithoutMakerCalls) {
  Recorder r;
  const NodePtr node = rlvm::new_atom(ruvo::Bytes{7});
  // Compares pointers: the result is the node passed in, not an equal copy.
  EXPECT_EQ(r.convert(node), node);
  EXPECT_TRUE(r.calls.empty());
}

struct OrderCase {
  // Becomes part of the test's name, so it must be unique in its table and hold only letters,
  // digits and underscores.
  const char* name;
  Castable value;
  std::vector<std::string> calls;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class MakerOrderTest : public testing::TestWithParam<OrderCase> {};

TEST_P(MakerOrderTest, CallsInTheFixedOrder) {
  Recorder r;
  r.convert(GetParam().value);
  EXPECT_EQ(r.calls, GetParam().calls);
}

// Made on first use, so the node exists whenever the case table is evaluated, whatever the order
// of static initialisation.
const NodePtr& x_node() {
  static const NodePtr n = rlvm::new_atom(ruvo::Bytes{0x0a});
  return n;
}
const NodePtr& y_node() {
  static const NodePtr n = rlvm::new_atom(ruvo::Bytes{0x0b});
  return n;
}

// In list_of_two the nil is made first, then 1 and 2, and the pairs are joined from the end: 2
// with nil, then 1 with that. A tuple makes its right side first but still pairs left to right. A
// node inside a tuple causes no atom call. In list_holding_empty_list the two atoms are the outer
// nil, then the inner one.
INSTANTIATE_TEST_SUITE_P(
    Values, MakerOrderTest,
    testing::Values(OrderCase{"empty_list", list({}), {"atom "}},
                    OrderCase{"list_of_two", list({1, 2}), {"atom ", "atom 01", "atom 02", "pair 02 nil", "pair 01 (02 . nil)"}},
                    OrderCase{"tuple_of_two", tuple(1, 2), {"atom 02", "atom 01", "pair 01 02"}},
                    OrderCase{"tuple_of_two_nodes", tuple(x_node(), y_node()), {"pair 0a 0b"}},
                    OrderCase{"tuple_with_one_node", tuple(x_node(), 2), {"atom 02", "pair 0a 02"}},
                    OrderCase{"list_holding_empty_list", list({list({})}), {"atom ", "atom ", "pair nil nil"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
  const char* name;
  Castable value;
  const char* message;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, ValueError) {
  Recorder r;
  try {
    r.convert(GetParam().value);
    FAIL() << "converted";
  } catch (const ruvo::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
}

// A tuple's size is checked only when the conversion reaches it, so nested_tuple_of_three fails
// after the list's nil and the 1 were made. In none_inside the right side goes first, so the error
// comes before the 1 is converted.
INSTANTIATE_TEST_SUITE_P(
    Values, RefusalTest,
    testing::Values(RefusalCase{"empty_tuple", Castable::tuple({}), "can't cast tuple of size 0"},
                    RefusalCase{"tuple_of_one", Castable::tuple({1}), "can't cast tuple of size 1"},
                    RefusalCase{"nested_tuple_of_three", list({1, Castable::tuple({1, 2, 3})}), "can't cast tuple of size 3"},
                    RefusalCase{"none", Castable(), "can't cast NoneType (None) to bytes"},
                    RefusalCase{"none_inside", tuple(1, list({Castable()})), "can't cast NoneType (None) to bytes"},
                    RefusalCase{"float", Castable(1.5), "can't cast float (1.5) to bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ToRlvmObject, DeepNestingConvertsWithoutRecursion) {
  Castable v = list({});
  for (int i = 0; i < 100000; ++i) {
    std::vector<Castable> items;
    items.push_back(std::move(v));  // a move: copying a deep value recurses
    v = Castable::list(std::move(items));
  }
  Recorder r;
  // Replaces the logging makers, whose name() would recurse through the whole depth and write out
  // the full subtree for every pair.
  r.atom = [](ruvo::ByteView b) { return rlvm::new_atom(b); };
  r.pair = [](NodePtr a, NodePtr b) { return rlvm::make_pair(std::move(a), std::move(b)); };
  NodePtr tree = r.convert(v);
  std::size_t depth = 0;
  // Each round made the value so far the only item of a new list, so following first passes one
  // pair per round and ends at the innermost nil. The loop uses plain pointers, as the tree keeps
  // its nodes alive.
  for (const Node* n = tree.get(); n->is_pair(); n = n->first().get()) ++depth;
  EXPECT_EQ(depth, 100000u);
}

}  // namespace
}  // namespace vedi_di
