/*
 * Checks the flat node table against hand-written blobs: the triples for well-formed input, the
 * exact message for malformed input, and the hash kept for each node. Table cases run with and
 * without hashes, since asking for them must not change the triples. The remaining tests fix how
 * hashes line up with triples and how a starting cursor affects offsets.
 */
#include "vedi_di/de.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "base/error_kinds.hpp"
#include "qvrx_rs/sized_byte_class.hpp"
#include "vedi_di/tree_hash.hpp"

namespace vedi_di {

// Stands outside the unnamed namespace, next to Triple's own namespace members, so that
// argument-dependent lookup finds it when a failed comparison prints a vector of triples.
void PrintTo(const Triple& t, std::ostream* os) { *os << "(" << t.start << ", " << t.end << ", " << t.third << ")"; }

namespace {

using qvrx_rs::hexstr_to_bytes;

struct TableCase {
  const char* name;
  const char* blob;
  std::vector<Triple> triples;
};

void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name << " (" << c.blob << ")"; }

class NodeTableTest : public testing::TestWithParam<TableCase> {};

TEST_P(NodeTableTest, TriplesInPreOrder) {
  const ruvo::Bytes blob = hexstr_to_bytes(GetParam().blob);
  for (bool with_hashes : {false, true}) {
    const NodeTable table = deserialize_as_tuples(blob, 0, with_hashes);
    EXPECT_EQ(table.triples, GetParam().triples);
    // The optional is empty, not an empty vector, when hashes were not asked for.
    EXPECT_EQ(table.tree_hashes.has_value(), with_hashes);
  }
}

// In ff0180 the root is {0, 3, 2}: bytes 0 to 3, with its rest at index 2. In ffff010203 the
// root's rest has index 4, because the nested pair and its two atoms take indices 1 to 3.
INSTANTIATE_TEST_SUITE_P(
    Blobs, NodeTableTest,
    testing::Values(TableCase{"nil", "80", {{0, 1, 1}}}, TableCase{"lone_byte", "01", {{0, 1, 0}}},
                    TableCase{"list_of_one", "ff0180", {{0, 3, 2}, {1, 2, 0}, {2, 3, 1}}},
                    TableCase{"first_nested", "ffff010203", {{0, 5, 4}, {1, 4, 3}, {2, 3, 0}, {3, 4, 0}, {4, 5, 0}}},
                    TableCase{"trailing_byte_ignored", "0102", {{0, 1, 0}}},
                    TableCase{"long_prefix_for_lone_byte", "8105", {{0, 2, 1}}},
                    TableCase{"two_byte_prefix_for_nil", "c000", {{0, 2, 2}}},
                    TableCase{"seven_byte_prefix", "fe000000000002abcd", {{0, 9, 7}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
  const char* name;
  const char* blob;
  const char* message;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name << " (" << c.blob << ")"; }

class MalformedBlobTest : public testing::TestWithParam<FailureCase> {};

TEST_P(MalformedBlobTest, Refused) {
  const ruvo::Bytes blob = hexstr_to_bytes(GetParam().blob);
  try {
    deserialize_as_tuples(blob, 0, true);
    FAIL() << "accepted";
  } catch (const ruvo::ValueError& e) {
    EXPECT_STREQ(e.what(), GetParam().message);
  }
}

// The message depends on where the input stops: ff01 lacks a whole node for the rest, a bad
// encoding, while 8201 declares two bytes and has one, the end of the stream.
INSTANTIATE_TEST_SUITE_P(
    Blobs, MalformedBlobTest,
    testing::Values(FailureCase{"empty", "", "bad encoding"}, FailureCase{"pair_marker_alone", "ff", "bad encoding"},
                    FailureCase{"rest_missing", "ff01", "bad encoding"},
                    FailureCase{"atom_bytes_short", "8201", "end of stream"},
                    FailureCase{"two_byte_prefix_cut", "c0", "end of stream"},
                    FailureCase{"seven_byte_prefix_cut", "fe0000", "end of stream"},
                    FailureCase{"seven_byte_prefix_size_short", "fe000000000003abcd", "end of stream"},
                    // 2^48 - 1 declared in a 7-byte prefix: refused without
                    // overflow or allocation.
                    FailureCase{"huge_declared_size", "feffffffffffff00", "end of stream"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NodeTable, HashesOfEveryNodeFromTheSamePass) {
  const ruvo::Bytes blob = hexstr_to_bytes("ff0180");
  const NodeTable table = deserialize_as_tuples(blob, 0, true);
  // ASSERT stops the test here on a wrong count, before the indexing below could run past the
  // vector.
  ASSERT_EQ(table.tree_hashes->size(), 3u);
  const auto& h = *table.tree_hashes;
  const std::uint8_t one = 1;
  EXPECT_EQ(h[1], shatree_atom(ruvo::ByteView(&one, 1)));
  EXPECT_EQ(h[2], shatree_atom({}));
  // The pair sits at index 0 though its hash is computed last, when both children's hashes exist.
  EXPECT_EQ(h[0], shatree_pair(h[1], h[2]));
}

TEST(NodeTable, NilHashIsSha256OfTheAtomPrefix) {
  const ruvo::Bytes blob = hexstr_to_bytes("80");
  const NodeTable table = deserialize_as_tuples(blob, 0, true);
  // The empty atom adds nothing after the prefix, so this is the SHA-256 of the single byte 01.
  EXPECT_EQ(qvrx_rs::bytes_to_hex((*table.tree_hashes)[0]),
            "4bf5122f344554c53bde2ebb8cd2b7e3d1600ad631c385a5d7cce23c7785459a");
}

TEST(NodeTable, CursorGivesOffsetsInTheWholeBlob) {
  const ruvo::Bytes blob = hexstr_to_bytes("01ff0180");
  const NodeTable table = deserialize_as_tuples(blob, 1, false);
  // Starts and ends count from the blob's first byte, so the root starts at 1. Its third value, 2,
  // is still an index into the table, where the root is 0.
  EXPECT_EQ(table.triples, (std::vector<Triple>{{1, 4, 2}, {2, 3, 0}, {3, 4, 1}}));
  // Offset 4 is the blob's size: a cursor exactly at the end is refused like one far past it.
  EXPECT_THROW(deserialize_as_tuples(blob, 4, false), ruvo::ValueError);
  EXPECT_THROW(deserialize_as_tuples(blob, 100, false), ruvo::ValueError);
}

}  // namespace
}  // namespace vedi_di
