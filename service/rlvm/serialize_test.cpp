/*
 * Checks the tree writer and readers first against hand-written hex, then against each other on
 * random, shared and very deep trees. Hex text becomes nodes through atom_hex or read_hex and
 * returns to hex through write_hex, so expectations can be read byte by byte. Malformed inputs go
 * through three readers, which must agree on the error text. Each test builds its own inputs, and
 * the random trees use a fixed seed, so a failure repeats.
 */
#include "rlvm/serialize.hpp"

#include <gtest/gtest.h>

#include <random>

#include "base/error_kinds.hpp"
#include "qvrx_rs/sized_byte_class.hpp"
#include "rlvm/sexp.hpp"

namespace rlvm {
namespace {

using qvrx_rs::bytes_to_hex;
using qvrx_rs::hexstr_to_bytes;

NodePtr atom_hex(const char* hex) { return make_atom(hexstr_to_bytes(hex)); }

// The returned tree may outlive the local `bytes`, because sexp_from_stream copies atoms out of
// the reader's memory.
NodePtr read_hex(const char* hex) {
  const ruvo::Bytes bytes = hexstr_to_bytes(hex);
  qvrx_rs::ByteReader f(bytes);
  return sexp_from_stream(f);
}

std::string write_hex(const NodePtr& tree) { return bytes_to_hex(sexp_to_bytes(tree)); }

TEST(Serialise, AtomForms) {
  EXPECT_EQ(write_hex(nil_node()), "80");
  EXPECT_EQ(write_hex(atom_hex("00")), "00");
  EXPECT_EQ(write_hex(atom_hex("7f")), "7f");
  // From 80 up a single byte needs the prefix 81: a bare 80 would read as nil, and a bare ff as
  // the start of a pair.
  EXPECT_EQ(write_hex(atom_hex("80")), "8180");
  EXPECT_EQ(write_hex(atom_hex("ff")), "81ff");
  EXPECT_EQ(write_hex(make_atom(ruvo::Bytes{'a', 'b', 'c'})), "83616263");
}

TEST(Serialise, SizePrefixesAtClassBounds) {
  // Sizes come as the last one that fits a prefix length and the first that needs one byte more.
  // For example 0x1FFF fits two bytes (C0 | 1F, then FF), while 0x2000 takes three (E0 20 00).
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0x3F, "bf"},           {0x40, "c040"},           {0x1FFF, "dfff"},         {0x2000, "e02000"},
      {0xFFFFF, "efffff"},    {0x100000, "f0100000"},   {0x7FFFFFF, "f7ffffff"},  {0x8000000, "f808000000"},
      {0x3FFFFFFFF, "fbffffffff"}};
  for (auto [size, prefix] : cases) EXPECT_EQ(bytes_to_hex(atom_size_prefix(size)), prefix) << size;
  EXPECT_THROW(atom_size_prefix(0x400000000ULL), ruvo::ValueError);
  // A real atom at a bound, written whole.
  const NodePtr big = make_atom(ruvo::Bytes(0x40, 7));
  const ruvo::Bytes form = sexp_to_bytes(big);
  ASSERT_EQ(form.size(), 0x42u);
  EXPECT_EQ(form[0], 0xC0);
  EXPECT_EQ(form[1], 0x40);
}

TEST(Serialise, PairsAndLists) {
  EXPECT_EQ(write_hex(make_pair(nil_node(), nil_node())), "ff8080");
  EXPECT_EQ(write_hex(to_sexp_type(list({1, 2}))), "ff01ff0280");
  // The inner list closes with its own 80 before the outer one does: ff 01 ff, then ff 02 ff 03
  // 80, then 80.
  EXPECT_EQ(write_hex(to_sexp_type(list({1, list({2, 3})}))), "ff01ffff02ff038080");
}

TEST(Deserialise, ReadsOneTreeAndLeavesTheRest) {
  // The trailing 99 lies outside the tree; a reader that went past the tree's end would change the
  // remaining size checked below.
  const ruvo::Bytes bytes = hexstr_to_bytes("ff0180" "99");
  qvrx_rs::ByteReader f(bytes);
  const NodePtr tree = sexp_from_stream(f);
  EXPECT_EQ(write_hex(tree), "ff0180");
  EXPECT_EQ(f.remaining_size(), 1u);

  qvrx_rs::ByteReader g(bytes);
  EXPECT_EQ(bytes_to_hex(sexp_buffer_from_stream(g)), "ff0180");
  EXPECT_EQ(g.remaining_size(), 1u);
}

// Reading into nodes drops the prefix length, so writing again gives the shortest form; the buffer
// reader must keep the input's own prefix. In fe000000000003 the first byte has seven leading one
// bits and the six bytes after it hold the size 3.
TEST(Deserialise, AcceptsLongerPrefixesThanNeeded) {
  const std::pair<const char*, const char*> cases[] = {
      {"8105", "05"}, {"c000", "80"}, {"c0050102030405", "850102030405"}, {"fe000000000003616263", "83616263"}};
  for (auto [input, canonical] : cases) {
    EXPECT_EQ(write_hex(read_hex(input)), canonical) << input;
    const ruvo::Bytes bytes = hexstr_to_bytes(input);
    qvrx_rs::ByteReader f(bytes);
    EXPECT_EQ(bytes_to_hex(sexp_buffer_from_stream(f)), input);
  }
}

struct MalformedCase {
  const char* hex;
  const char* message;
};

class Malformed : public ::testing::TestWithParam<MalformedCase> {};

// The message is compared exactly, and an exception other than ValueError escapes the helper and
// fails the test. Each stream reader gets a fresh ByteReader, so it starts at the first byte.
TEST_P(Malformed, IsRefusedByEveryReader) {
  const ruvo::Bytes bytes = hexstr_to_bytes(GetParam().hex);
  auto expect_refused = [&](auto&& read) {
    try {
      read();
      ADD_FAILURE() << GetParam().hex << " was accepted";
    } catch (const ruvo::ValueError& e) {
      EXPECT_STREQ(e.what(), GetParam().message) << GetParam().hex;
    }
  };
  expect_refused([&] {
    qvrx_rs::ByteReader f(bytes);
    sexp_from_stream(f);
  });
  expect_refused([&] {
    qvrx_rs::ByteReader f(bytes);
    sexp_buffer_from_stream(f);
  });
  expect_refused([&] { sexp_from_shared_bytes(std::make_shared<const ruvo::Bytes>(bytes)); });
}

// The two large sizes sit on either side of MAX_ATOM_BYTES. fc0400000000 declares 0x400000000, the
// limit itself, so it is too large; fbffffffff declares 0x3FFFFFFFF, one less, and fails only
// because no atom bytes follow.
INSTANTIATE_TEST_SUITE_P(
    Streams, Malformed,
    ::testing::Values(MalformedCase{"", "bad encoding"}, MalformedCase{"ff", "bad encoding"},
                      MalformedCase{"ff01", "bad encoding"}, MalformedCase{"c0", "bad encoding"},
                      MalformedCase{"856162", "bad encoding"}, MalformedCase{"fc0400000000", "blob too large"},
                      // Five bytes that declare a 16 GiB atom: refused before any allocation.
                      MalformedCase{"fbffffffff", "bad encoding"}, MalformedCase{"ffff01ff02", "bad encoding"},
                      // Cut short after an atom of the blob was read: the reader frees it.
                      MalformedCase{"ffff826162", "bad encoding"}));

// `budget` must be at least 1, or the pool is empty at the final back(). The first step adds an
// atom, and a pair step takes two entries and returns one, so the pool never empties after that.
NodePtr random_tree(std::mt19937& random, int budget) {
  // Built bottom-up from a pool, so no recursion even for big budgets.
  std::vector<NodePtr> pool;
  for (int i = 0; i < budget; ++i) {
    const int kind = random() % 4;
    if (kind == 0 || pool.size() < 2) {
      // About a third of the atoms get 0 to 69 bytes, enough to cross 0x40 where the prefix grows
      // to two bytes; the others are empty or one byte, the forms with special encodings.
      ruvo::Bytes atom(random() % 3 == 0 ? random() % 70 : random() % 2);
      for (auto& b : atom) b = static_cast<std::uint8_t>(random());
      pool.push_back(make_atom(std::move(atom)));
    } else {
      NodePtr rest = std::move(pool.back());
      pool.pop_back();
      NodePtr first = std::move(pool.back());
      pool.pop_back();
      pool.push_back(make_pair(std::move(first), std::move(rest)));
    }
  }
  // Folds what is left into one tree from the back: the last entry becomes the rest of a pair that
  // replaces the entry before it.
  while (pool.size() > 1) {
    NodePtr rest = std::move(pool.back());
    pool.pop_back();
    pool.back() = make_pair(std::move(pool.back()), std::move(rest));
  }
  return pool.back();
}

TEST(Serialise, RandomTreesRoundTrip) {
  std::mt19937 random(11);
  for (int i = 0; i < 200; ++i) {
    const NodePtr tree = random_tree(random, 1 + i * 3);
    const ruvo::Bytes form = sexp_to_bytes(tree);
    qvrx_rs::ByteReader f(form);
    const NodePtr back = sexp_from_stream(f);
    EXPECT_TRUE(f.at_end());
    EXPECT_TRUE(tree_equal(tree.get(), back.get()));
    // Byte equality holds because the writer picks the shortest prefix, so equal trees have one
    // written form.
    EXPECT_EQ(sexp_to_bytes(back), form);
    std::size_t consumed = 0;
    // The test keeps no pointer to the blob, so the comparison below relies on the sliced atoms
    // keeping it alive.
    const NodePtr shared = sexp_from_shared_bytes(std::make_shared<const ruvo::Bytes>(form), &consumed);
    EXPECT_EQ(consumed, form.size());
    EXPECT_TRUE(tree_equal(tree.get(), shared.get()));
    EXPECT_EQ(serialised_tree_length(form), form.size());
  }
}

TEST(Serialise, SharedSubtreesAreRefusedOverTheSizeLimit) {
  // 64 levels of (x . x): a few dozen nodes whose written form has 2^64 leaves.
  NodePtr tree = make_atom(ruvo::Bytes{'a', 'b'});
  for (int i = 0; i < 64; ++i) tree = make_pair(tree, tree);
  qvrx_rs::ByteWriter sink;
  EXPECT_THROW(sexp_to_stream(tree, sink), ruvo::ValueError);
  // The refusal must come before the first byte is written, so that a caller's stream is not left
  // with half a tree.
  EXPECT_EQ(sink.size(), 0u);
  // Within the limit the same shape is written in full.
  NodePtr small = make_atom(ruvo::Bytes{'a', 'b'});
  for (int i = 0; i < 10; ++i) small = make_pair(small, small);
  // Ten levels give 1024 uses of the leaf at 3 bytes each (82 61 62) and 1023 pair markers, 4095
  // bytes in all.
  EXPECT_EQ(sexp_to_bytes(small).size(), 1023u + 1024u * 3u);
  EXPECT_THROW(sexp_to_bytes(small, 1000), ruvo::ValueError);
}

// The two shapes load explicit stacks differently. tree_equal takes rests before firsts, so the
// rest-deep tree leaves a million firsts waiting on its stack, while the first-deep one keeps it
// short.
TEST(Serialise, MillionDeepTreesInBothPositions) {
  constexpr int depth = 1'000'000;
  NodePtr rest_deep = nil_node();
  NodePtr first_deep = nil_node();
  for (int i = 0; i < depth; ++i) {
    rest_deep = make_pair(byte_atom_node(1), std::move(rest_deep));
    first_deep = make_pair(std::move(first_deep), nil_node());
  }
  for (const NodePtr* tree : {&rest_deep, &first_deep}) {
    const ruvo::Bytes form = sexp_to_bytes(*tree);
    qvrx_rs::ByteReader f(form);
    NodePtr back = sexp_from_stream(f);
    EXPECT_TRUE(tree_equal(tree->get(), back.get()));
    back.reset();  // freed without recursion
  }
  rest_deep.reset();
  first_deep.reset();
}

}  // namespace
}  // namespace rlvm
