// Trees a million levels deep, in both directions, go through every walk of
// the layer and are freed without exhausting the call stack.

#include <gtest/gtest.h>

#include "qvrx_rs/byte_stream.hpp"
#include "rlvm/tree_hash.hpp"
#include "vedi_di/program.hpp"
#include "vedi_di/ser.hpp"

namespace vedi_di {
namespace {

constexpr std::size_t DEPTH = 1000000;

// FF repeated, then the innermost atom, then the closing atoms.
ruvo::Bytes first_nested_blob(std::size_t depth) {
  ruvo::Bytes blob(depth, 0xFF);
  blob.push_back(0x01);
  blob.insert(blob.end(), depth, 0x80);
  return blob;
}

ruvo::Bytes long_list_blob(std::size_t depth) {
  ruvo::Bytes blob;
  blob.reserve(2 * depth + 1);
  for (std::size_t i = 0; i < depth; ++i) blob.insert(blob.end(), {0xFF, 0x01});
  blob.push_back(0x80);
  return blob;
}

class DeepTreeTest : public testing::TestWithParam<bool> {
 protected:
  ruvo::Bytes blob(std::size_t depth = DEPTH) const {
    return GetParam() ? first_nested_blob(depth) : long_list_blob(depth);
  }
};

TEST_P(DeepTreeTest, LazyProgramHashedWrittenAndFreed) {
  const ruvo::Bytes bytes = blob();
  const Program lazy = Program::from_bytes(bytes, false);
  EXPECT_EQ(lazy.tree_hash(), rlvm::tree_hash_from_serialised(bytes));  // keeps a hash on every view
  EXPECT_EQ(lazy.to_bytes(), bytes);
}

TEST_P(DeepTreeTest, LazyProgramWalkedAndFreed) {
  // Each step makes two views, two programs and their child caches: a
  // quarter of the depth keeps the test quick, and the chains are still far
  // too deep to free recursively.
  const std::size_t depth = DEPTH / 4;
  const ruvo::Bytes bytes = blob(depth);
  const Program hashed = Program::from_bytes(bytes);
  EXPECT_EQ(hashed.tree_hash(), rlvm::tree_hash_from_serialised(bytes));
  // Walking the rests makes a program for every pair along them, each over
  // a view of its own: both chains are freed at the end.
  EXPECT_EQ(hashed.list_len(), GetParam() ? 1u : depth);
}

TEST_P(DeepTreeTest, BuiltProgramHashedWrittenAndFreed) {
  const ruvo::Bytes bytes = blob();
  qvrx_rs::ByteReader f(bytes);
  const Program built = Program::parse(f);
  EXPECT_EQ(vedi_di::sexp_to_bytes(built.node()), bytes);
  EXPECT_EQ(built.tree_hash(), rlvm::tree_hash_from_serialised(bytes));
  EXPECT_EQ(built.list_len(), GetParam() ? 1u : DEPTH);
}

INSTANTIATE_TEST_SUITE_P(Shapes, DeepTreeTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "first_nested" : "long_list"; });

}  // namespace
}  // namespace vedi_di
