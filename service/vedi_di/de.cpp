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

enum class OpKind : std::uint8_t { parse_obj, save_index, save_cursor };
struct DeserOp {
  OpKind kind;
  std::uint64_t index;  // the open pair of save_index / save_cursor
};

}  // namespace

NodeTable deserialize_as_tuples(ruvo::ByteView blob, std::size_t cursor, bool calculate_tree_hash) {
  NodeTable out;
  std::vector<Triple>& obj_list = out.triples;
  std::vector<crypto::Sha256Digest> tree_hash_list;
  std::vector<DeserOp> op_stack{{OpKind::parse_obj, 0}};
  std::uint64_t c = cursor;
  while (!op_stack.empty()) {
    const DeserOp op = op_stack.back();
    op_stack.pop_back();
    switch (op.kind) {
      case OpKind::parse_obj: {
        if (c >= blob.size()) bad_encoding();
        if (blob[c] == CONS_BOX_MARKER) {
          const std::uint64_t i = obj_list.size();
          obj_list.push_back({c, 0, 0});
          op_stack.push_back({OpKind::save_cursor, i});
          op_stack.push_back({OpKind::parse_obj, 0});
          op_stack.push_back({OpKind::save_index, i});
          op_stack.push_back({OpKind::parse_obj, 0});
          if (calculate_tree_hash) tree_hash_list.emplace_back();  // filled when the pair closes
          c += 1;
        } else {
          const AtomSize atom = atom_size_from_cursor(blob, c);
          if (calculate_tree_hash) {
            tree_hash_list.push_back(rlvm::shatree_atom_digest(
                blob.subspan(c + atom.prefix_length, atom.new_cursor - c - atom.prefix_length)));
          }
          obj_list.push_back({c, atom.new_cursor, atom.prefix_length});
          c = atom.new_cursor;
        }
        break;
      }
      case OpKind::save_index: obj_list[op.index].third = obj_list.size(); break;
      case OpKind::save_cursor: {
        Triple& pair = obj_list[op.index];
        if (blob[pair.start] != CONS_BOX_MARKER) throw ruvo::AssertionFailure();
        pair.end = c;
        if (calculate_tree_hash) {
          tree_hash_list[op.index] =
              rlvm::shatree_pair_digest(tree_hash_list[op.index + 1], tree_hash_list[pair.third]);
        }
        break;
      }
    }
  }
  if (calculate_tree_hash) out.tree_hashes = std::move(tree_hash_list);
  return out;
}

}  // namespace vedi_di
