#include "vedi_di/ser.hpp"

#include <string>
#include <unordered_map>
#include <utility>

#include "base/error_kinds.hpp"
#include "rlvm/serialize.hpp"

namespace vedi_di {

ruvo::Bytes size_blob_for_blob(std::uint64_t size) {
  // An atom this large cannot be shown in a message; its size says enough.
  if (size >= MAX_ATOM_BYTES) throw ruvo::ValueError("blob too long (an atom of " + std::to_string(size) + " bytes)");
  return rlvm::atom_size_prefix(size);
}

ByteIterator::ByteIterator(NodePtr sexp) : root_(std::move(sexp)) {}

std::optional<ruvo::ByteView> ByteIterator::next() {
  static constexpr std::uint8_t MARKER[1] = {CONS_BOX_MARKER};
  static constexpr std::uint8_t NIL[1] = {0x80};
  if (atom_after_prefix_) return std::exchange(atom_after_prefix_, std::nullopt);
  if (!started_) {
    started_ = true;
    pending_.push_back(root_.get());
  }
  if (pending_.empty()) return std::nullopt;
  const Node* node = pending_.back();
  pending_.pop_back();
  if (auto cached = node->cached_serialisation()) return cached;
  if (node->is_pair()) {
    pending_.push_back(node->rest().get());
    pending_.push_back(node->first().get());
    return ruvo::ByteView(MARKER);
  }
  const ruvo::ByteView atom = node->atom();
  if (atom.empty()) return ruvo::ByteView(NIL);
  if (atom.size() == 1 && atom[0] <= MAX_SINGLE_BYTE) return atom;
  prefix_ = size_blob_for_blob(atom.size());
  atom_after_prefix_ = atom;
  return ruvo::ByteView(prefix_);
}

std::uint64_t serialised_length(const NodePtr& sexp, std::uint64_t limit) {
  // A running total over a pre-order walk. A shared pair is sized once: a
  // marker after its subtree records what it added, and later visits add
  // that. A result that conses a value with itself at every level so costs
  // one visit per distinct node, and the limit stops it early.
  std::unordered_map<const Node*, std::uint64_t> memo;
  struct Frame {
    const Node* node;
    std::uint64_t start;  // for a marker: the total before the subtree
    bool marker;
  };
  std::vector<Frame> todo{{sexp.get(), 0, false}};
  std::uint64_t total = 0;
  const auto add = [&](std::uint64_t size) {
    const std::uint64_t sum = total + size;
    if (sum > limit || sum < total) throw ruvo::ValueError("sexp too long (over " + std::to_string(limit) + " bytes)");
    total = sum;
  };
  while (!todo.empty()) {
    const Frame frame = todo.back();
    todo.pop_back();
    const Node* node = frame.node;
    if (frame.marker) {
      memo.emplace(node, total - frame.start);
      continue;
    }
    if (auto cached = node->cached_serialisation()) {
      add(cached->size());
      continue;
    }
    if (!node->is_pair()) {
      const ruvo::ByteView atom = node->atom();
      if (atom.empty() || (atom.size() == 1 && atom[0] <= MAX_SINGLE_BYTE))
        add(1);
      else
        add(size_blob_for_blob(atom.size()).size() + atom.size());
      continue;
    }
    if (node->use_count() > 1) {
      if (const auto it = memo.find(node); it != memo.end()) {
        add(it->second);
        continue;
      }
      todo.push_back({node, total, true});
    }
    add(1);
    todo.push_back({node->rest().get(), 0, false});
    todo.push_back({node->first().get(), 0, false});
  }
  return total;
}

void sexp_to_stream(const NodePtr& sexp, qvrx_rs::ByteWriter& f, std::uint64_t limit) {
  // Sized first: a tree over the limit is refused before anything is written.
  (void)vedi_di::serialised_length(sexp, limit);
  ByteIterator chunks(sexp);
  while (auto chunk = chunks.next()) f.write(*chunk);
}

ruvo::Bytes sexp_to_bytes(const NodePtr& sexp, std::uint64_t limit) {
  const std::uint64_t length = vedi_di::serialised_length(sexp, limit);
  ruvo::Bytes out;
  out.reserve(static_cast<std::size_t>(length));
  ByteIterator chunks(sexp);
  while (auto chunk = chunks.next()) out.insert(out.end(), chunk->begin(), chunk->end());
  return out;
}

namespace {

[[noreturn]] void bad_encoding() { throw ruvo::ValueError("bad encoding"); }

NodePtr atom_from_stream(qvrx_rs::ByteReader& f, std::uint8_t b, const AtomMaker& new_atom_f) {
  if (b == 0x80) return new_atom_f({});
  if (b <= MAX_SINGLE_BYTE) {
    const std::uint8_t one[1] = {b};
    return new_atom_f(ruvo::ByteView(one));
  }
  const ruvo::ByteView rest = f.remaining();
  const std::uint8_t* p = rest.data();
  const std::uint64_t size = rlvm::read_atom_size(b, p, rest.data() + rest.size());
  f.read(static_cast<std::size_t>(p - rest.data()));
  // Five bytes may declare 16 GiB: the size is checked before it is used.
  if (size > f.remaining_size()) bad_encoding();
  return new_atom_f(f.read(static_cast<std::size_t>(size)));
}

}  // namespace

NodePtr sexp_from_stream(qvrx_rs::ByteReader& f, const PairMaker& new_pair_f, const AtomMaker& new_atom_f) {
  enum Op : std::uint8_t { READ_SEXP, CONS };
  std::vector<std::uint8_t> op_stack{READ_SEXP};
  std::vector<NodePtr> val_stack;
  while (!op_stack.empty()) {
    const std::uint8_t op = op_stack.back();
    op_stack.pop_back();
    if (op == CONS) {
      NodePtr right = std::move(val_stack.back());
      val_stack.pop_back();
      NodePtr left = std::move(val_stack.back());
      val_stack.back() = new_pair_f(std::move(left), std::move(right));
      continue;
    }
    const ruvo::ByteView b = f.read(1);
    if (b.empty()) bad_encoding();
    if (b[0] == CONS_BOX_MARKER) {
      op_stack.push_back(CONS);
      op_stack.push_back(READ_SEXP);
      op_stack.push_back(READ_SEXP);
      continue;
    }
    val_stack.push_back(atom_from_stream(f, b[0], new_atom_f));
  }
  return std::move(val_stack.back());
}

}  // namespace vedi_di
