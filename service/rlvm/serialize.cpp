#include "rlvm/serialize.hpp"

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error_kinds.hpp"
#include "rlvm/node_access.hpp"

namespace rlvm {

namespace {

[[noreturn]] void bad_encoding() { throw ruvo::ValueError("bad encoding"); }

// A 16 GiB atom cannot be shown; its size says enough.
[[noreturn]] void too_long(std::uint64_t size) {
  throw ruvo::ValueError("sexp too long (an atom of " + std::to_string(size) + " bytes)");
}

// Reads one tree from [begin, end) and sets `consumed` to its length. Pairs
// go into `arena`, built from the top: each FF makes a pair at once, and the
// places of its children wait on `slots` until their bytes come (a list
// keeps two places open, a tree as many as it is deep, never recursion).
// `make(data, size)` makes the atoms of two bytes or more.
template <class MakeAtom>
NodePtr read_tree(const std::uint8_t* begin, const std::uint8_t* end, std::size_t& consumed, NodeArena& arena,
                  MakeAtom&& make) {
  const NodePtr* const small = &byte_atom_node(0);
  const NodePtr& nil = nil_node();
  NodePtr root;
  std::vector<NodePtr*> slots{&root};
  const std::uint8_t* p = begin;
  while (!slots.empty()) {
    NodePtr* const slot = slots.back();
    slots.pop_back();
    if (p == end) bad_encoding();
    const std::uint8_t b = *p++;
    if (b == CONS_BOX_MARKER) {
      NodeArena::OpenPair pair = arena.open_pair();
      *slot = std::move(pair.node);
      slots.push_back(pair.rest);
      slots.push_back(pair.first);
    } else if (b == 0x80) {
      *slot = nil;
    } else if (b <= MAX_SINGLE_BYTE) {
      *slot = small[b];
    } else {
      const std::uint64_t size = read_atom_size(b, p, end);
      // Checked before anything is allocated: five bytes may declare 16 GiB.
      if (size > static_cast<std::uint64_t>(end - p)) bad_encoding();
      *slot = make(p, static_cast<std::size_t>(size));
      p += size;
    }
  }
  consumed = static_cast<std::size_t>(p - begin);
  return root;
}

}  // namespace

std::uint64_t read_atom_size(std::uint8_t b, const std::uint8_t*& p, const std::uint8_t* end) {
  std::uint8_t mask = 0x80;
  unsigned bit_count = 0;
  while (b & mask) {
    ++bit_count;
    b = static_cast<std::uint8_t>(b & (0xff ^ mask));
    mask >>= 1;
  }
  std::uint64_t size = b;
  if (bit_count > 1) {
    if (static_cast<std::size_t>(end - p) < bit_count - 1) bad_encoding();
    for (unsigned i = 1; i < bit_count; ++i) size = (size << 8) | *p++;
  }
  if (size >= MAX_ATOM_BYTES) throw ruvo::ValueError("blob too large");
  return size;
}

ruvo::Bytes atom_size_prefix(std::uint64_t size) {
  if (size < 0x40) return {static_cast<std::uint8_t>(0x80 | size)};
  if (size < 0x2000) return {static_cast<std::uint8_t>(0xC0 | (size >> 8)), static_cast<std::uint8_t>(size & 0xff)};
  if (size < 0x100000)
    return {static_cast<std::uint8_t>(0xE0 | (size >> 16)), static_cast<std::uint8_t>((size >> 8) & 0xff),
            static_cast<std::uint8_t>(size & 0xff)};
  if (size < 0x8000000)
    return {static_cast<std::uint8_t>(0xF0 | (size >> 24)), static_cast<std::uint8_t>((size >> 16) & 0xff),
            static_cast<std::uint8_t>((size >> 8) & 0xff), static_cast<std::uint8_t>(size & 0xff)};
  if (size < MAX_ATOM_BYTES)
    return {static_cast<std::uint8_t>(0xF8 | (size >> 32)), static_cast<std::uint8_t>((size >> 24) & 0xff),
            static_cast<std::uint8_t>((size >> 16) & 0xff), static_cast<std::uint8_t>((size >> 8) & 0xff),
            static_cast<std::uint8_t>(size & 0xff)};
  too_long(size);
}

namespace {
std::uint64_t atom_serialised_length(ruvo::ByteView atom) {
  const std::uint64_t size = atom.size();
  if (size == 0 || (size == 1 && atom[0] <= MAX_SINGLE_BYTE)) return 1;
  if (size < 0x40) return 1 + size;
  if (size < 0x2000) return 2 + size;
  if (size < 0x100000) return 3 + size;
  if (size < 0x8000000) return 4 + size;
  if (size < MAX_ATOM_BYTES) return 5 + size;
  too_long(size);
}
}  // namespace

void atom_to_stream(ruvo::ByteView atom, qvrx_rs::ByteWriter& f) {
  if (atom.empty()) {
    f.write_byte(0x80);
  } else if (atom.size() == 1 && atom[0] <= MAX_SINGLE_BYTE) {
    f.write_byte(atom[0]);
  } else {
    f.write(atom_size_prefix(atom.size()));
    f.write(atom);
  }
}

std::uint64_t serialised_length(const NodePtr& tree, std::uint64_t limit) {
  // A running total over a pre-order walk. A shared pair is sized once: a
  // marker after its subtree records the total it added, and later visits
  // add that. A tree whose written form doubles at every level so costs one
  // visit per distinct node, and the limit stops it early.
  std::unordered_map<const Node*, std::uint64_t> memo;
  struct Frame {
    const Node* node;
    std::uint64_t start;  // for a marker: the total before the subtree
    bool marker;
  };
  std::vector<Frame> todo{{tree.get(), 0, false}};
  std::uint64_t total = 0;
  auto add = [&](std::uint64_t size) {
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
    if (auto cached = node_access::cached_serialisation(node)) {
      add(cached->size());
      continue;
    }
    if (!node_access::is_pair(node)) {
      add(atom_serialised_length(node_access::atom(node)));
      continue;
    }
    if (node->use_count() > 1) {
      auto it = memo.find(node);
      if (it != memo.end()) {
        add(it->second);
        continue;
      }
      todo.push_back({node, total, true});
    }
    add(1);
    todo.push_back({node_access::rest(node), 0, false});
    todo.push_back({node_access::first(node), 0, false});
  }
  return total;
}

namespace {
// Writes the size prefix of an atom of `size` bytes (2 to 2^34 - 1) at `out`;
// answers the byte after it.
std::uint8_t* write_size_prefix(std::uint64_t size, std::uint8_t* out) noexcept {
  if (size < 0x40) {
    *out++ = static_cast<std::uint8_t>(0x80 | size);
  } else if (size < 0x2000) {
    *out++ = static_cast<std::uint8_t>(0xC0 | (size >> 8));
    *out++ = static_cast<std::uint8_t>(size);
  } else if (size < 0x100000) {
    *out++ = static_cast<std::uint8_t>(0xE0 | (size >> 16));
    *out++ = static_cast<std::uint8_t>(size >> 8);
    *out++ = static_cast<std::uint8_t>(size);
  } else if (size < 0x8000000) {
    *out++ = static_cast<std::uint8_t>(0xF0 | (size >> 24));
    *out++ = static_cast<std::uint8_t>(size >> 16);
    *out++ = static_cast<std::uint8_t>(size >> 8);
    *out++ = static_cast<std::uint8_t>(size);
  } else {
    *out++ = static_cast<std::uint8_t>(0xF8 | (size >> 32));
    *out++ = static_cast<std::uint8_t>(size >> 24);
    *out++ = static_cast<std::uint8_t>(size >> 16);
    *out++ = static_cast<std::uint8_t>(size >> 8);
    *out++ = static_cast<std::uint8_t>(size);
  }
  return out;
}

// Writes the tree at `out`, which has room for the size serialised_length
// gave: the two walks read the same unchanging nodes the same way, so it
// fits exactly.
void write_tree(const NodePtr& tree, std::uint8_t* out) {
  std::vector<const Node*> todo{tree.get()};
  while (!todo.empty()) {
    const Node* node = todo.back();
    todo.pop_back();
    if (auto cached = node_access::cached_serialisation(node)) {
      if (!cached->empty()) std::memcpy(out, cached->data(), cached->size());
      out += cached->size();
    } else if (node_access::is_pair(node)) {
      *out++ = CONS_BOX_MARKER;
      todo.push_back(node_access::rest(node));
      todo.push_back(node_access::first(node));
    } else {
      const ruvo::ByteView atom = node_access::atom(node);
      if (atom.empty()) {
        *out++ = 0x80;
      } else if (atom.size() == 1 && atom[0] <= MAX_SINGLE_BYTE) {
        *out++ = atom[0];
      } else {
        out = write_size_prefix(atom.size(), out);
        std::memcpy(out, atom.data(), atom.size());
        out += atom.size();
      }
    }
  }
}
}  // namespace

void sexp_to_stream(const NodePtr& tree, qvrx_rs::ByteWriter& f, std::uint64_t limit) {
  f.write(sexp_to_bytes(tree, limit));
}

ruvo::Bytes sexp_to_bytes(const NodePtr& tree, std::uint64_t limit) {
  // The size walk checks the limit before any byte is written, and sizes the
  // buffer once.
  const std::uint64_t length = serialised_length(tree, limit);
  ruvo::Bytes out(static_cast<std::size_t>(length));
  write_tree(tree, out.data());
  return out;
}

NodePtr sexp_from_stream(qvrx_rs::ByteReader& f) {
  const ruvo::ByteView bytes = f.remaining();
  NodeArena arena;
  std::size_t consumed = 0;
  NodePtr root = read_tree(bytes.data(), bytes.data() + bytes.size(), consumed, arena,
                           [](const std::uint8_t* data, std::size_t size) { return make_atom(ruvo::ByteView(data, size)); });
  f.skip(consumed);
  return root;
}

NodePtr sexp_from_shared_bytes(const std::shared_ptr<const ruvo::Bytes>& blob, std::size_t* consumed) {
  NodeArena arena(blob);
  std::size_t length = 0;
  NodePtr root = read_tree(blob->data(), blob->data() + blob->size(), length, arena,
                           [&arena](const std::uint8_t* data, std::size_t size) { return arena.slice(data, size); });
  if (consumed) *consumed = length;
  return root;
}

std::size_t serialised_tree_length(ruvo::ByteView bytes) {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  std::uint64_t depth = 1;
  while (depth > 0) {
    --depth;
    if (p == end) bad_encoding();
    const std::uint8_t b = *p++;
    if (b == CONS_BOX_MARKER) {
      depth += 2;
    } else if (b > MAX_SINGLE_BYTE && b != 0x80) {
      const std::uint64_t size = read_atom_size(b, p, end);
      if (size > static_cast<std::uint64_t>(end - p)) bad_encoding();
      p += size;
    }
  }
  return static_cast<std::size_t>(p - bytes.data());
}

ruvo::Bytes sexp_buffer_from_stream(qvrx_rs::ByteReader& f) {
  const std::size_t length = serialised_tree_length(f.remaining());
  ruvo::ByteView bytes = f.read(length);
  return ruvo::Bytes(bytes.begin(), bytes.end());
}

}  // namespace rlvm
