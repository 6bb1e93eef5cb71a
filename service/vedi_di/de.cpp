#include "vedi_di/de.hpp"

#include "base/error_kinds.hpp"
#include "rlvm/tree_hash.hpp"

namespace vedi_di {

namespace {

[[noreturn]] void bad_encoding() { throw ruvo::ValueError("bad encoding"); }
[[noreturn]] void end_of_stream() { throw ruvo::ValueError("end of stream"); }

struct AtomSize {
  std::uint64_t prefix_length;
  std::uint64_t new_cursor;
};

// The atom that begins at `c` (inside the blob, not a pair).
AtomSize atom_size_from_cursor(ruvo::ByteView blob, std::uint64_t c) {
  std::uint8_t b = blob[c];
  if (b == 0x80) return {1, c + 1};
  if (b <= MAX_SINGLE_BYTE) return {0, c + 1};
  std::uint8_t bit_mask = 0x80;
  std::uint64_t bit_count = 0;
  while (b & bit_mask) {
    ++bit_count;
    b = static_cast<std::uint8_t>(b & (0xFF ^ bit_mask));
    bit_mask >>= 1;
  }
  const std::uint64_t remaining = blob.size() - c;
  // A prefix cut short by the end fails whatever size its bytes would state.
  if (bit_count > remaining) end_of_stream();
  std::uint64_t size = b;
  for (std::uint64_t i = 1; i < bit_count; ++i) size = (size << 8) | blob[c + i];
  // At most 7 prefix bytes: a size below 2^48, no overflow in the compare.
  if (size > remaining - bit_count) end_of_stream();
  return {bit_count, c + bit_count + size};
}

// The number of nodes of the tree at `c`, read the way the walk reads it
// (the same failures, in the same places), so that the walk's table and hash
// list are allocated once, at their size: growing them by doubling costs a
// large blob more in copies and fresh pages than the walk itself.
std::uint64_t count_nodes(ruvo::ByteView blob, std::uint64_t c) {
  std::uint64_t nodes = 0;
  std::uint64_t to_read = 1;
  while (to_read > 0) {
    --to_read;
    if (c >= blob.size()) bad_encoding();
    ++nodes;
    if (blob[c] == CONS_BOX_MARKER) {
      to_read += 2;
      c += 1;
    } else {
      c = atom_size_from_cursor(blob, c).new_cursor;
    }
  }
  return nodes;
}

}  // namespace

NodeTable deserialize_as_tuples(ruvo::ByteView blob, std::size_t cursor, bool calculate_tree_hash) {
  NodeTable out;
  std::vector<Triple>& obj_list = out.triples;
  std::vector<crypto::Sha256Digest> tree_hash_list;
  const std::uint64_t nodes = count_nodes(blob, cursor);
  obj_list.reserve(nodes);
  if (calculate_tree_hash) tree_hash_list.reserve(nodes);
  // One entry per open pair: its index, and in the low bit whether its first
  // subtree is done (its rest index saved). Nodes are appended in pre-order;
  // a pair is finished (end, hash) once its rest is done, so both children's
  // hashes exist by then.
  std::vector<std::uint64_t> open_pairs;
  std::uint64_t c = cursor;
  for (;;) {
    if (c >= blob.size()) bad_encoding();
    if (blob[c] == CONS_BOX_MARKER) {
      open_pairs.push_back(obj_list.size() << 1);
      obj_list.push_back({c, 0, 0});
      if (calculate_tree_hash) tree_hash_list.emplace_back();  // filled when the pair closes
      c += 1;
      continue;
    }
    const AtomSize atom = atom_size_from_cursor(blob, c);
    if (calculate_tree_hash) {
      tree_hash_list.push_back(
          rlvm::shatree_atom_digest(blob.subspan(c + atom.prefix_length, atom.new_cursor - c - atom.prefix_length)));
    }
    obj_list.push_back({c, atom.new_cursor, atom.prefix_length});
    c = atom.new_cursor;
    // Close what this atom completes: a pair whose first just ended now
    // waits for its rest; a pair whose rest just ended is finished.
    for (;;) {
      if (open_pairs.empty()) {
        if (calculate_tree_hash) out.tree_hashes = std::move(tree_hash_list);
        return out;
      }
      std::uint64_t& top = open_pairs.back();
      const std::uint64_t index = top >> 1;
      if ((top & 1) == 0) {
        obj_list[index].third = obj_list.size();
        top |= 1;
        break;
      }
      Triple& pair = obj_list[index];
      if (blob[pair.start] != CONS_BOX_MARKER) throw ruvo::AssertionFailure();
      pair.end = c;
      if (calculate_tree_hash) {
        tree_hash_list[index] = rlvm::shatree_pair_digest(tree_hash_list[index + 1], tree_hash_list[pair.third]);
      }
      open_pairs.pop_back();
    }
  }
}

}  // namespace vedi_di
