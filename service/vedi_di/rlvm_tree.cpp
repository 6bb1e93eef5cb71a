/*
 * Copies a serialised tree once, indexes it, and serves each node as a small view: a pointer to
 * the shared data plus an index into the table. Atoms and serialised bytes are slices of the
 * shared blob, and child views are made on demand and published through an atomic pointer. Whether
 * the shared hash list is empty decides if a hash comes from there or from the view's own slot.
 */
#include "vedi_di/rlvm_tree.hpp"

#include "qvrx_rs/sized_byte_class.hpp"

namespace vedi_di {

NodePtr RLVMTree::from_bytes(ruvo::ByteView blob, bool calculate_tree_hash) {
  NodeTable table = deserialize_as_tuples(blob, 0, calculate_tree_hash);
  auto shared = std::make_shared<Shared>();
  // Entry 0 is the root, so its end is where the first tree stops and trailing bytes begin.
  const std::uint64_t length = table.triples.front().end;
  shared->blob.assign(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(length));
  shared->triples = std::move(table.triples);
  if (table.tree_hashes) shared->tree_hashes = std::move(*table.tree_hashes);
  return NodePtr(new RLVMTree(std::move(shared), 0));
}

RLVMTree::RLVMTree(std::shared_ptr<const Shared> shared, std::size_t index) noexcept
    : shared_(std::move(shared)), index_(index) {
  is_pair_ = shared_->blob[shared_->triples[index_].start] == CONS_BOX_MARKER;
}

RLVMTree::~RLVMTree() { delete children_.load(std::memory_order_acquire); }

ruvo::ByteView RLVMTree::atom() const noexcept {
  if (is_pair_) return {};
  const Triple& t = shared_->triples[index_];
  // For an atom, `third` is the length of the size prefix: 8105 has start 0, end 2 and third 1,
  // which leaves 05.
  return ruvo::ByteView(shared_->blob).subspan(t.start + t.third, t.end - t.start - t.third);
}

ruvo::ByteView RLVMTree::serialisation() const noexcept {
  const Triple& t = shared_->triples[index_];
  return ruvo::ByteView(shared_->blob).subspan(t.start, t.end - t.start);
}

const RLVMTree::Children& RLVMTree::children() const noexcept {
  if (Children* made = children_.load(std::memory_order_acquire)) return *made;
  const Triple& t = shared_->triples[index_];
  // The table is in pre-order, so a pair's first child is the next entry, while `third` holds the
  // index of the rest. In ff0180 the root is entry 0, 01 is entry 1 and 80 is entry 2.
  auto* mine = new Children{NodePtr(new RLVMTree(shared_, index_ + 1)), NodePtr(new RLVMTree(shared_, t.third))};
  Children* expected = nullptr;
  if (children_.compare_exchange_strong(expected, mine, std::memory_order_acq_rel, std::memory_order_acquire))
    return *mine;
  delete mine;  // another thread published equal views first
  return *expected;
}

const NodePtr& RLVMTree::first() const noexcept { return children().first; }
const NodePtr& RLVMTree::rest() const noexcept { return children().rest; }

const crypto::Sha256Digest* RLVMTree::cached_tree_hash() const noexcept {
  if (!shared_->tree_hashes.empty()) return &shared_->tree_hashes[index_];
  return own_hash_.get();
}

bool RLVMTree::store_tree_hash(const crypto::Sha256Digest& hash) const noexcept {
  if (shared_->tree_hashes.empty()) own_hash_.store(hash);
  return true;
}

void RLVMTree::release_children(std::vector<Node*>& dying) noexcept {
  // Taking the pointer out leaves null behind, so the destructor's later delete has nothing to
  // free a second time.
  Children* made = children_.exchange(nullptr, std::memory_order_acq_rel);
  if (!made) return;
  drop_child(made->first, dying);
  drop_child(made->rest, dying);
  delete made;
}

std::string RLVMTree::str() const { return qvrx_rs::bytes_to_hex(serialisation()); }
std::string RLVMTree::repr() const { return "<RLVMTree: " + str() + ">"; }

}  // namespace vedi_di
