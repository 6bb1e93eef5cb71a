#pragma once
// RLVMTree: a node of a serialised blob read lazily. The blob is indexed once
// into a node table (deserialize_as_tuples); a view is one node of it. Its
// atom is a slice of the blob, its serialised bytes are the slice it was read
// from (as written, longer prefixes kept), and with parse-time hashes its
// tree hash is a table look-up, so neither is ever computed again. Child
// views are made when a pair is first taken apart, once, and then kept.
//
// All views of one tree share the blob copy, the table and the hashes; they
// live until the last view is gone. A view never changes what it stands for;
// its child views and (without parse-time hashes) a hash stored by a walker
// are published once, safely from any thread.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "rlvm/node.hpp"
#include "vedi_di/de.hpp"
#include "vedi_di/once_hash.hpp"

namespace vedi_di {

using rlvm::NodePtr;

class RLVMTree final : public rlvm::Node {
 public:
  struct Shared {
    ruvo::Bytes blob;
    std::vector<Triple> triples;
    std::vector<crypto::Sha256Digest> tree_hashes;  // empty without parse-time hashes
  };

  // The root view of the tree at the start of `blob`; only the tree's own
  // bytes are kept (trailing bytes are not). The errors of
  // deserialize_as_tuples.
  static NodePtr from_bytes(ruvo::ByteView blob, bool calculate_tree_hash = true);

  RLVMTree(std::shared_ptr<const Shared> shared, std::size_t index) noexcept;
  ~RLVMTree() override;

  bool is_pair() const noexcept override { return is_pair_; }
  ruvo::ByteView atom() const noexcept override;
  // Make the child views on first use (an allocation failure there ends the
  // process, as for any noexcept allocation).
  const NodePtr& first() const noexcept override;
  const NodePtr& rest() const noexcept override;
  std::optional<ruvo::ByteView> cached_serialisation() const noexcept override { return serialisation(); }
  const crypto::Sha256Digest* cached_tree_hash() const noexcept override;
  bool store_tree_hash(const crypto::Sha256Digest& hash) const noexcept override;

  // The node's serialised bytes inside the shared blob.
  ruvo::ByteView serialisation() const noexcept;
  // An independent copy of them.
  ruvo::Bytes to_bytes() const { return ruvo::Bytes(serialisation().begin(), serialisation().end()); }
  // Lower-case hex of the bytes; the debug form "<RLVMTree: hex>".
  std::string str() const;
  std::string repr() const;
  std::size_t index() const noexcept { return index_; }

 private:
  struct Children {
    NodePtr first;
    NodePtr rest;
  };
  const Children& children() const noexcept;
  void release_children(std::vector<Node*>& dying) noexcept override;

  std::shared_ptr<const Shared> shared_;
  std::size_t index_;
  bool is_pair_;
  mutable std::atomic<Children*> children_{nullptr};
  OnceHash own_hash_;
};

}  // namespace vedi_di
