#include "rlvm/node.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "rlvm/serialize.hpp"
#include "rlvm/sexp.hpp"

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace rlvm {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// Allocations made by this thread while counting is on (the sanitizer's
// allocator reports each one).
thread_local bool counting_allocations = false;
thread_local std::size_t allocations = 0;
void count_allocation(const volatile void*, std::size_t) {
  if (counting_allocations) ++allocations;
}
void ignore_free(const volatile void*) {}

std::size_t allocations_while(const std::function<void()>& body) {
  static const int installed = __sanitizer_install_malloc_and_free_hooks(count_allocation, ignore_free);
  (void)installed;
  allocations = 0;
  counting_allocations = true;
  body();
  counting_allocations = false;
  return allocations;
}
#endif

// A list of `count` two-byte atoms "i0", "i1", ... as written by the writer:
// enough nodes for several arena chunks when `count` is large.
std::shared_ptr<const ruvo::Bytes> list_blob(int count) {
  NodePtr list = nil_node();
  for (int i = count; i-- > 0;) {
    const std::uint8_t atom[2] = {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    list = make_pair(make_atom(ruvo::ByteView(atom, 2)), std::move(list));
  }
  return std::make_shared<const ruvo::Bytes>(sexp_to_bytes(list));
}

int atom_value(const NodePtr& atom) { return (atom->atom()[0] << 8) | atom->atom()[1]; }

// p = p->rest() where p holds the only reference to its node: the node goes,
// and with it the reference being copied from.
TEST(NodePtr, TakingAChildOfTheOnlyHeldNodeKeepsTheChild) {
  NodePtr list = make_pair(new_atom(ruvo::Bytes{1, 2}), make_pair(new_atom(ruvo::Bytes{3, 4}), nil_node()));
  list = list->rest();
  EXPECT_EQ(list->first()->atom()[1], 4);
}

// The nodes of a tree read from a blob live in shared chunks, and the atoms
// point into the blob: a subtree must keep all of that alive on its own.
TEST(ArenaNodes, ASubtreeOutlivesItsTreeAndTheBlob) {
  auto blob = list_blob(100);
  NodePtr tree = sexp_from_shared_bytes(blob);
  NodePtr tail = tree;
  for (int i = 0; i < 40; ++i) tail = tail->rest();
  tree.reset();
  blob.reset();
  for (int expected = 40; expected < 100; ++expected) {
    ASSERT_TRUE(tail->is_pair());
    EXPECT_EQ(atom_value(tail->first()), expected);
    tail = tail->rest();
  }
  EXPECT_TRUE(tail->nullp());
}

// Pieces of one tree dropped at once by several threads: every chunk must be
// freed exactly once, after its last node (the sanitizer build checks).
TEST(ArenaNodes, PiecesDroppedByManyThreadsFreeEachChunkOnce) {
  constexpr int count = 300'000;
  NodePtr tree = sexp_from_shared_bytes(list_blob(count));
  std::vector<std::vector<NodePtr>> pieces(4);
  NodePtr at = tree;
  for (int i = 0; i < count; ++i, at = at->rest()) {
    if (i % 7 == 0) pieces[i % 4].push_back(at->first());
    if (i % 1000 == 0) pieces[(i / 1000) % 4].push_back(at);
  }
  at.reset();
  tree.reset();
  std::vector<std::thread> threads;
  for (auto& piece : pieces) threads.emplace_back([&piece] { piece.clear(); });
  for (auto& thread : threads) thread.join();
}

TEST(SmallAtoms, AreOneSharedNodeEachThatNoHolderFrees) {
  const Node* seven = byte_atom_node(7).get();
  {
    std::vector<NodePtr> holders(1000, make_atom(ruvo::Bytes{7}));
    for (const NodePtr& holder : holders) EXPECT_EQ(holder.get(), seven);
  }
  EXPECT_GT(seven->use_count(), 1u);  // walks treat it as shared
  EXPECT_EQ(byte_atom_node(7)->atom()[0], 7);
  EXPECT_TRUE(nil_node()->nullp());
}

// Freeing runs in destructors, which cannot report a failure: it must take
// no memory, or a program that has used it all up ends the process. Three
// shapes: a list whose items are pairs (each item used to wait on a list as
// long as the list), a tree nested to the left a million deep, and the same
// list read into arena nodes.
TEST(Freeing, TakesNoMemoryWhateverTheShape) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "allocations are counted through the sanitizer's allocator";
#else
  NodePtr list = nil_node();
  for (int i = 0; i < 200000; ++i) list = make_pair(make_pair(make_atom(ruvo::Bytes{1, 2}), byte_atom_node(3)), std::move(list));
  NodePtr left = nil_node();
  for (int i = 0; i < 1000000; ++i) left = make_pair(std::move(left), make_atom(ruvo::Bytes{4, 5}));
  const ruvo::Bytes blob = sexp_to_bytes(list);
  qvrx_rs::ByteReader reader(blob);
  NodePtr read = sexp_from_stream(reader);
  EXPECT_EQ(allocations_while([&] { list.reset(); }), 0u);
  EXPECT_EQ(allocations_while([&] { left.reset(); }), 0u);
  EXPECT_EQ(allocations_while([&] { read.reset(); }), 0u);
#endif
}

// Equality walks a stack as deep as the trees; it is no noexcept function,
// so running out of memory there is an exception the caller gets.
TEST(Freeing, EqualityMayReportAFailure) {
  const SExp a = SExp::to(rlvm::list({1, 2}));
  static_assert(!noexcept(a == a));
  EXPECT_TRUE(a == SExp::to(rlvm::list({1, 2})));
}

}  // namespace
}  // namespace rlvm
