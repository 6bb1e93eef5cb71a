/*
 * Exercises Program through its whole life: made from host values, hex or blobs, taken apart,
 * hashed, written, curried, run and compared. Expected results are mostly serialised hex, because
 * one short string fixes both the shape and the atoms of a tree. Comparisons with == go through
 * tree hashes and fill that cache, and bytes() fills the serialisation cache, so checks that a
 * cache is empty come before either call. The run limit is the one piece of process-wide state
 * touched, and the other running tests pass their own cost.
 */
#include "vedi_di/program.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "base/error_kinds.hpp"
#include "qvrx_rs/sized_byte_class.hpp"
#include "rlvm/eval_error.hpp"
#include "rlvm/ruvo_runner.hpp"
#include "rlvm/sexp.hpp"
#include "rlvm/tree_hash.hpp"
#include "vedi_di/rlvm_tree.hpp"
#include "support/thrown_text.hpp"

namespace vedi_di {
namespace {

using qvrx_rs::bytes_to_hex;
using qvrx_rs::hexstr_to_bytes;
using rlvm::Castable;
using rlvm::list;
using rlvm::tuple;

// Goes through bytes(), so calling it leaves the serialisation cached; tests that need that cache
// empty use stream() instead.
std::string hex(const Program& p) { return bytes_to_hex(p.bytes()); }

TEST(Program, PlainConstructionIsNil) {
  const Program p;
  EXPECT_TRUE(p.nullp());
  EXPECT_FALSE(p.listp());
  EXPECT_EQ(hex(p), "80");
  EXPECT_EQ(p.str(), "80");
  EXPECT_EQ(p.repr(), "Program(80)");
}

// The name becomes the suffix of the generated test name, so it must be unique within the suite
// and hold only letters, digits and underscores.
struct ToCase {
  const char* name;
  Castable value;
  const char* serialised;
};

// Found by googletest through argument-dependent lookup; without it a failing case would be
// printed as a dump of the struct's raw bytes.
void PrintTo(const ToCase& c, std::ostream* os) { *os << c.name; }

class ToTest : public testing::TestWithParam<ToCase> {};

TEST_P(ToTest, Serialises) { EXPECT_EQ(hex(Program::to(GetParam().value)), GetParam().serialised); }

// A list ends in nil and a tuple does not: list({1, 2}) is ff 01 ff 02 80, while tuple(1, 2) is ff
// 01 02. Zero and the empty list both become the empty atom, 80. The text takes a length prefix,
// 83 for three bytes, where small values such as 5 are their own single byte.
INSTANTIATE_TEST_SUITE_P(Values, ToTest,
                         testing::Values(ToCase{"five", 5, "05"}, ToCase{"empty_list", list({}), "80"},
                                         ToCase{"zero", 0, "80"}, ToCase{"list", list({1, 2}), "ff01ff0280"},
                                         ToCase{"tuple", tuple(1, 2), "ff0102"}, ToCase{"text", "abc", "83616263"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Program, ToAndWrapGiveAProgramBackAsItself) {
  const Program p = Program::to(list({1, 2}));
  EXPECT_TRUE(Program::to(p).is_same_object(p));
  EXPECT_TRUE(Program::wrap(p.node()).is_same_object(p));
  // Another node kind is wrapped and read through.
  const Program over_sexp = Program::to(rlvm::SExp::to(list({1, 2})));
  EXPECT_EQ(hex(over_sexp), "ff01ff0280");
}

TEST(Program, FromBytesIgnoresTrailingBytesAndTheCursorMovesPastOneTree) {
  EXPECT_TRUE(Program::from_bytes(hexstr_to_bytes("8001")).nullp());
  const ruvo::Bytes blob = hexstr_to_bytes("01ff0180");
  // The returned offset counts from the start of the blob, not from the cursor: reading at 0 takes
  // one byte and gives 1, then reading at 1 takes the three bytes ff 01 80 and gives 4. That is
  // the blob's size, so a further read at 4 has no tree to find and throws.
  auto [a, at_a] = Program::from_bytes_with_cursor(blob, 0);
  EXPECT_EQ(hex(a), "01");
  EXPECT_EQ(at_a, 1u);
  auto [b, at_b] = Program::from_bytes_with_cursor(blob, 1);
  EXPECT_EQ(hex(b), "ff0180");
  EXPECT_EQ(at_b, 4u);
  EXPECT_THROW(Program::from_bytes_with_cursor(blob, 4), ruvo::ValueError);
}

TEST(Program, ParsedProgramsStartWithTheirCaches) {
  const ruvo::Bytes blob = hexstr_to_bytes("ff01ff0280");
  const Program hashed = Program::from_bytes(blob);
  const Program plain = Program::from_bytes(blob, false);
  // These cache checks must stay ahead of the tree_hash() comparison below, which computes and
  // keeps the hash of the unhashed program.
  EXPECT_NE(hashed.node()->cached_tree_hash(), nullptr);
  // The child is made only here, yet has its hash at once, taken over from the read node.
  EXPECT_NE(hashed.rest()->node()->cached_tree_hash(), nullptr);
  EXPECT_EQ(plain.node()->cached_tree_hash(), nullptr);
  EXPECT_TRUE(plain.node()->cached_serialisation());
  EXPECT_EQ(hashed.tree_hash(), plain.tree_hash());
}

TEST(Program, FromHex) {
  EXPECT_EQ(hex(Program::fromhex("FF 01 80")), "ff0180");
  EXPECT_THROW(Program::fromhex("0g"), ruvo::ValueError);
  // Half a byte: an odd number of digits is refused like a wrong digit.
  EXPECT_THROW(Program::fromhex("f"), ruvo::ValueError);
  EXPECT_THROW(Program::fromhex(""), ruvo::ValueError);  // no tree
}

TEST(Program, ParseBuildsEveryNodeAndStreamWritesTheSameBytes) {
  // One tree followed by a stray 03, which parse must leave unread in the reader.
  const ruvo::Bytes blob = hexstr_to_bytes("ff83616263ff028003");
  qvrx_rs::ByteReader f(blob);
  const Program p = Program::parse(f);
  EXPECT_EQ(bytes_to_hex(f.remaining()), "03");
  // A parsed program starts with neither cache, unlike one from from_bytes. Both checks would be
  // spoiled by an earlier hex() or ==.
  EXPECT_EQ(p.node()->cached_tree_hash(), nullptr);
  EXPECT_FALSE(p.node()->cached_serialisation());
  qvrx_rs::ByteWriter out;
  p.stream(out);
  EXPECT_EQ(bytes_to_hex(out.data()), "ff83616263ff0280");
  EXPECT_FALSE(p.node()->cached_serialisation());  // stream caches nothing
  EXPECT_EQ(p, Program::from_bytes(blob));
}

TEST(Program, BytesAreTheSameViewOnEveryCall) {
  // Covers both origins of the bytes: the first program has to serialise itself on the first call,
  // the second already holds the bytes it was read from.
  for (const Program& p : {Program::to(list({1, "x"})), Program::fromhex("ff0180")}) {
    const ruvo::ByteView first = p.bytes();
    EXPECT_EQ(p.bytes().data(), first.data());
    EXPECT_EQ(p.to_bytes(), ruvo::Bytes(first.begin(), first.end()));
  }
}

TEST(Program, StringFormIsCutPast76Characters) {
  // The length prefix adds one byte, so 37 bytes are written as 38, which is exactly 76 hex
  // characters and still uncut.
  const Program fits = Program::to(ruvo::Bytes(37, 0xab));  // 38 bytes written
  EXPECT_EQ(fits.str().size(), 76u);
  EXPECT_EQ(fits.str(), bytes_to_hex(fits.bytes()));
  const Program cut = Program::to(ruvo::Bytes(38, 0xab));  // 39 bytes written
  const std::string full = bytes_to_hex(cut.bytes());
  EXPECT_EQ(cut.str(), full.substr(0, 70) + "..." + full.substr(full.size() - 6));
  // 70 + 3 + 6 characters; the full text here has 78.
  EXPECT_EQ(cut.str().size(), 79u);
}

TEST(Program, EqualityByTreeHash) {
  EXPECT_TRUE(Program::to(1) == 1);
  // An empty list, zero and nil are all the empty atom, so they share one tree hash.
  EXPECT_TRUE(Program::null() == list({}));
  EXPECT_TRUE(Program::null() == 0);
  EXPECT_FALSE(Program::null() == Castable());                   // none does not convert
  EXPECT_FALSE(Program::one() == Castable::tuple({1, 2, 3}));     // nor a tuple of three
  EXPECT_TRUE(Program::one() != 2);
  const ruvo::Bytes blob = hexstr_to_bytes("ff0102");
  const Program a = Program::from_bytes(blob);
  const Program b = Program::from_bytes(blob);
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a.is_same_object(b));
}

TEST(Program, ListAccess) {
  EXPECT_FALSE(Program::one().first());
  EXPECT_FALSE(Program::one().rest());
  EXPECT_EQ(Program::to(list({1, 2, 3})).list_len(), 3u);
  EXPECT_EQ(Program::one().list_len(), 0u);
  // Only the pair counts; the closing atom 2 is not an element.
  EXPECT_EQ(Program::to(tuple(1, 2)).list_len(), 1u);
  std::vector<std::string> items;
  // The range holds its own Program, so the tree outlives the temporary it was made from. The walk
  // yields 1 and 2 and stops at the atom 3 without producing it.
  for (const Program& item : Program::to(tuple(1, tuple(2, 3))).as_iter()) items.push_back(hex(item));
  EXPECT_EQ(items, (std::vector<std::string>{"01", "02"}));
}

TEST(Program, PairChildrenAreMadeOnceAndShared) {
  const Program p = Program::fromhex("ff0180");
  auto first_read = p.pair();
  auto second_read = p.pair();
  EXPECT_TRUE(first_read->first.is_same_object(second_read->first));
  EXPECT_TRUE(first_read->second.is_same_object(*p.rest()));
}

TEST(Program, Integers) {
  // Nil means no bytes, not the value zero: the one-byte atom 00 reads as 0 but is not nil.
  EXPECT_FALSE(Program::to(ruvo::Bytes{0}).nullp());
  EXPECT_EQ(*Program::to(ruvo::Bytes{0}).as_int(), 0);
  EXPECT_EQ(*Program::null().as_int(), 0);
  EXPECT_EQ(*Program::to(ruvo::Bytes{0xff}).as_int(), -1);
  // Atoms are signed, big-endian two's complement: ff is -1, and 128 needs the leading 00 to keep
  // its top bit from being read as a sign.
  EXPECT_EQ(*Program::to(ruvo::Bytes{0x00, 0x80}).as_int(), 128);
  EXPECT_FALSE(Program::to(tuple(1, 2)).as_int());
  EXPECT_EQ(Program::one().to_int(), 1);
  try {
    Program::to(tuple(1, 2)).to_int();
    FAIL();
  } catch (const ruvo::ValueError& e) {
    EXPECT_STREQ(e.what(), "can't cast pair to int");
  }
}

TEST(Program, Paths) {
  const Program p = Program::to(list({10, 20, 30}));
  // Letters apply left to right: r drops the 10, then f takes the 20.
  EXPECT_EQ(*p.at("rf"), 20);
  // Three rests reach the closing nil; the fourth cannot step into an atom, so the result is none,
  // not an error.
  EXPECT_FALSE(p.at("rrrr"));
  const auto many = p.at_many({"f", "rf", "rrf"});
  ASSERT_EQ(many.size(), 3u);
  EXPECT_EQ(*many[0], 10);
  EXPECT_EQ(*many[1], 20);
  EXPECT_EQ(*many[2], 30);
  EXPECT_TRUE(p.at("rf")->is_same_object(p.rest()->first().value()));
}

TEST(Program, ReplaceLeavesTheOriginal) {
  const Program p = Program::to(list({100, 200, 300}));
  PathValues paths;
  paths.emplace_back("f", 105);
  EXPECT_EQ(p.replace(std::move(paths)), list({105, 200, 300}));
  EXPECT_EQ(hex(p), bytes_to_hex(Program::to(list({100, 200, 300})).bytes()));
  // With nothing to replace, no node is rebuilt and the same object comes back.
  EXPECT_TRUE(p.replace({}).is_same_object(p));
}

TEST(Program, SharedConstants) {
  EXPECT_TRUE(Program::null().is_same_object(Program::null()));
  EXPECT_TRUE(Program::one().is_same_object(Program::one()));
  EXPECT_EQ(Program::one().to_int(), 1);
  EXPECT_TRUE(Program::null().nullp());
}

TEST(Program, CurryForms) {
  const Program mod = Program::to(5);
  const Program no_args = mod.curry({});
  // Reads as (2 (1 . 5) 1): the module is quoted, and the bare 1 stands where arguments would be
  // built up.
  EXPECT_EQ(hex(no_args), "ff02ffff0105ff0180");
  const Program one_arg = mod.curry({7});
  // The argument wraps that closing 1: (2 (1 . 5) (4 (1 . 7) 1)).
  EXPECT_EQ(hex(one_arg), "ff02ffff0105ffff04ffff0107ff018080");

  auto [m1, a1] = one_arg.uncurry();
  EXPECT_EQ(m1, 5);
  ASSERT_TRUE(a1);
  ASSERT_EQ(a1->size(), 1u);
  EXPECT_EQ((*a1)[0], 7);
  auto [m0, a0] = no_args.uncurry();
  EXPECT_EQ(m0, 5);
  // An empty list and none differ: the first means curried with no arguments, the second not
  // curried at all.
  ASSERT_TRUE(a0);
  EXPECT_TRUE(a0->empty());
  auto [same, none] = mod.uncurry();
  EXPECT_TRUE(same.is_same_object(mod));
  EXPECT_FALSE(none);
}

TEST(Program, CurryHashFromHashesAlone) {
  const Program mod = Program::to(5);
  const TreeHash arg = Program::to(7).tree_hash();
  // Only the hash of 7 is passed in, yet the result must match hashing the real curried tree.
  EXPECT_EQ(mod.curry_hash({arg}), mod.curry({7}).tree_hash());
  EXPECT_EQ(mod.curry_hash({}), mod.curry({}).tree_hash());
  const ruvo::Bytes short_hash(31, 0x11);
  try {
    mod.curry_hash({short_hash});
    FAIL();
  } catch (const ruvo::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "arguments must be bytes of len 32: " + bytes_to_hex(short_hash));
  }
}

TEST(Program, RunNeedsTheCostLimitFirst) {
  // The only test that sets the process-wide limit.
  const Program identity = Program::one();  // returns its whole argument
  // Holds only while nothing in this process has set the limit, as no call clears it again.
  EXPECT_FALSE(Program::run_unsafe_max_cost());
  try {
    identity.run(list({1, 2}));
    FAIL() << "ran without a limit";
  } catch (const ruvo::ValueError& e) {
    EXPECT_STREQ(e.what(), "please call `set_run_unsafe_max_cost` before using `run`");
  }
  Program::set_run_unsafe_max_cost(1000);
  EXPECT_EQ(Program::run_unsafe_max_cost(), 1000u);
  const Program result = identity.run(list({1, 2}));
  EXPECT_EQ(result, list({1, 2}));
  EXPECT_EQ(result, identity.run_with_cost(list({1, 2}), 1000).second);
}

TEST(Program, RunWithCost) {
  // (c (q . 7) 1): conses 7 onto the whole argument.
  const Program cons_seven = Program::to(list({4, tuple(1, 7), 1}));
  auto [cost, result] = cons_seven.run_with_cost(list({8}), 100000);
  // Must precede the comparison below, which fills this cache.
  EXPECT_EQ(result.node()->cached_tree_hash(), nullptr);  // computed when asked for
  EXPECT_EQ(result, list({7, 8}));
  EXPECT_GT(cost, 0);
  // A tuple of three does not convert, so this fails before the runner is called.
  EXPECT_THROW(cons_seven.run_with_cost(Castable::tuple({1, 2, 3}), 100000), ruvo::ValueError);
}

TEST(Program, RunnerFailureIsAnEvalErrorWithTheFailingValue) {
  // (x 5): raise with the value (5).
  const Program raise = Program::to(list({8, tuple(1, 5)}));
  std::string expected_message;
  rlvm::NodePtr expected_value;
  try {
    // The runner is called directly first, to learn the message and value that the Program call
    // must reproduce.
    rlvm::run_ruvo_program(raise.bytes(), Program::null().bytes(), 100000, 0);
  } catch (const rlvm::EvalError& e) {
    expected_message = e.what();
    expected_value = e.sexp();
  }
  // Also catches the runner not failing at all, since the block above would then leave this empty.
  ASSERT_TRUE(expected_value);
  try {
    raise.run_with_cost(list({}), 100000);
    FAIL() << "ran";
  } catch (const EvalError& e) {
    EXPECT_EQ(e.what(), expected_message);
    // Compared by hash because the two runs build separate nodes.
    EXPECT_EQ(Program::wrap(e.sexp()).tree_hash(), rlvm::sha256_treehash(expected_value));
  }
}

// A result that conses a value with itself at every level, as a run can
// make one: 200 levels hold 2^200 leaves but only 201 distinct nodes. Each
// shared node must be visited once; walked as a tree, none of these would
// ever end.
template <class F>
std::string error_of(F&& f) {
  // The fallback text makes a missing failure show up as a plain string mismatch.
  return quorvex::test::thrown_text<std::exception>(f, "(no error)");
}

// Each pass adds one node whose two sides are the same pointer, so depth 2 gives 3 nodes but 4
// leaves when walked as a tree; depth 0 gives the bare atom.
rlvm::NodePtr doubled(int depth, std::uint8_t leaf) {
  rlvm::NodePtr node = rlvm::byte_atom_node(leaf);
  for (int i = 0; i < depth; ++i) node = rlvm::make_pair(node, node);
  return node;
}

TEST(Program, AResultThatSharesItsSubtreesIsHashedComparedAndRefusedWithoutWalkingThemAgain) {
  constexpr int depth = 200;
  const Program result = Program::wrap(doubled(depth, 5));
  EXPECT_EQ(result.tree_hash(), rlvm::sha256_treehash(result.node()));
  // A copy made apart (no node in common) is equal, and one leaf apart is not.
  EXPECT_TRUE(result == Program::wrap(doubled(depth, 5)));
  EXPECT_FALSE(result == Program::wrap(doubled(depth, 6)));
  // Its written form would be 2^201 bytes: refused before anything is written.
  EXPECT_EQ(error_of([&] { (void)result.bytes(); }), "sexp too long (over 2147483648 bytes)");
  qvrx_rs::ByteWriter out;
  EXPECT_THROW(result.stream(out), ruvo::ValueError);
  EXPECT_EQ(out.data().size(), 0u);
  // Taken apart, both children are one program, all the way down; a child's
  // hash is then at hand.
  Program at = result;
  // Goes down one side only, since walking both would double the work at each level; after 200
  // steps it stands on the leaf.
  for (int i = 0; i < depth; ++i) {
    const auto children = at.pair();
    ASSERT_TRUE(children);
    ASSERT_TRUE(children->first.is_same_object(children->second)) << "level " << i;
    at = children->first;
  }
  EXPECT_EQ(at.as_int(), 5);
  EXPECT_EQ(result.first()->tree_hash(), rlvm::sha256_treehash(doubled(depth - 1, 5)));
  // A tree of moderate size still writes out whole.
  const Program small = Program::wrap(doubled(10, 5));
  // 1024 leaves of one byte each plus 1023 pair markers make 2047 bytes: sharing is not kept in
  // the written form.
  EXPECT_EQ(small.bytes().size(), 2u * 1024 - 1);
  EXPECT_EQ(Program::from_bytes(small.bytes()), small);
}

}  // namespace
}  // namespace vedi_di
