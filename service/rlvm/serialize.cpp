#include "rlvm/serialize.hpp"

#include <string>
#include <unordered_map>
#include <vector>

#include "base/error_kinds.hpp"

namespace rlvm {

namespace {

[[noreturn]] void bad_encoding() { throw ruvo::ValueError("bad encoding"); }

// A 16 GiB atom cannot be shown; its size says enough.
[[noreturn]] void too_long(std::uint64_t size) {
  throw ruvo::ValueError("sexp too long (an atom of " + std::to_string(size) + " bytes)");
}

// Reads the size of an atom whose prefix byte `b` (not 80, not 00..7F, not
// FF) was just read; `f` yields the further prefix bytes.
std::uint64_t read_atom_size(std::uint8_t b, qvrx_rs::ByteReader& f) {
  std::uint8_t mask = 0x80;
  unsigned bit_count = 0;
  while (b & mask) {
    ++bit_count;
    b = static_cast<std::uint8_t>(b & (0xff ^ mask));
    mask >>= 1;
  }
  std::uint64_t size = b;
  if (bit_count > 1) {
    ruvo::ByteView more = f.read(bit_count - 1);
    if (more.size() != bit_count - 1) bad_encoding();
    for (std::uint8_t m : more) size = (size << 8) | m;
  }
  if (size >= MAX_ATOM_BYTES) throw ruvo::ValueError("blob too large");
  return size;
}

enum class ReadOp : std::uint8_t { read, cons };

template <class MakeAtom>
NodePtr read_tree(qvrx_rs::ByteReader& f, MakeAtom&& make) {
  // One tag per pending step, not a callable: a run of FF bytes grows the
  // stack by two bytes per pair.
  std::vector<ReadOp> ops{ReadOp::read};
  std::vector<NodePtr> values;
  while (!ops.empty()) {
    const ReadOp op = ops.back();
    ops.pop_back();
    if (op == ReadOp::cons) {
      NodePtr rest = std::move(values.back());
      values.pop_back();
      NodePtr first = std::move(values.back());
      values.back() = make_pair(std::move(first), std::move(rest));
      continue;
    }
    if (f.at_end()) bad_encoding();
    const std::uint8_t b = f.read(1)[0];
    if (b == CONS_BOX_MARKER) {
      ops.push_back(ReadOp::cons);
      ops.push_back(ReadOp::read);
      ops.push_back(ReadOp::read);
      continue;
    }
    if (b == 0x80) {
      values.push_back(nil_node());
    } else if (b <= MAX_SINGLE_BYTE) {
      values.push_back(byte_atom_node(b));
    } else {
      const std::uint64_t size = read_atom_size(b, f);
      // Checked before anything is allocated: five bytes may declare 16 GiB.
      if (size > f.remaining_size()) bad_encoding();
      values.push_back(make(f.read(static_cast<std::size_t>(size))));
    }
  }
  return std::move(values.back());
}

}  // namespace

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
  // Post-order walk; sizes of shared nodes are memoised, so a tree whose
  // written form doubles at every level costs one visit per distinct node.
  std::unordered_map<const Node*, std::uint64_t> memo;
  struct Frame {
    const Node* node;
    bool expanded;
  };
  std::vector<Frame> todo{{tree.get(), false}};
  std::vector<std::uint64_t> sizes;
  auto add = [&](std::uint64_t a, std::uint64_t b) {
    const std::uint64_t total = a + b;
    if (total > limit || total < a) throw ruvo::ValueError("sexp too long (over " + std::to_string(limit) + " bytes)");
    return total;
  };
  while (!todo.empty()) {
    Frame frame = todo.back();
    todo.pop_back();
    const Node* node = frame.node;
    if (!frame.expanded) {
      if (auto cached = node->cached_serialisation()) {
        sizes.push_back(add(0, cached->size()));
        continue;
      }
      if (node->is_atom()) {
        sizes.push_back(add(0, atom_serialised_length(node->atom())));
        continue;
      }
      if (node->use_count() > 1) {
        auto it = memo.find(node);
        if (it != memo.end()) {
          sizes.push_back(it->second);
          continue;
        }
      }
      todo.push_back({node, true});
      todo.push_back({node->rest().get(), false});
      todo.push_back({node->first().get(), false});
      continue;
    }
    const std::uint64_t b = sizes.back();
    sizes.pop_back();
    const std::uint64_t a = sizes.back();
    sizes.back() = add(add(1, a), b);
    if (node->use_count() > 1) memo.emplace(node, sizes.back());
  }
  return sizes.back();
}

namespace {
// Appends the tree to `out`, which the caller has sized for it.
void write_tree(const NodePtr& tree, ruvo::Bytes& out) {
  std::vector<const Node*> todo{tree.get()};
  while (!todo.empty()) {
    const Node* node = todo.back();
    todo.pop_back();
    if (auto cached = node->cached_serialisation()) {
      out.insert(out.end(), cached->begin(), cached->end());
    } else if (node->is_pair()) {
      out.push_back(CONS_BOX_MARKER);
      todo.push_back(node->rest().get());
      todo.push_back(node->first().get());
    } else {
      const ruvo::ByteView atom = node->atom();
      if (atom.empty()) {
        out.push_back(0x80);
      } else if (atom.size() == 1 && atom[0] <= MAX_SINGLE_BYTE) {
        out.push_back(atom[0]);
      } else {
        const ruvo::Bytes prefix = atom_size_prefix(atom.size());
        out.insert(out.end(), prefix.begin(), prefix.end());
        out.insert(out.end(), atom.begin(), atom.end());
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
  ruvo::Bytes out;
  out.reserve(static_cast<std::size_t>(length));
  write_tree(tree, out);
  return out;
}

NodePtr sexp_from_stream(qvrx_rs::ByteReader& f) {
  return read_tree(f, [](ruvo::ByteView bytes) { return make_atom(bytes); });
}

NodePtr sexp_from_shared_bytes(const std::shared_ptr<const ruvo::Bytes>& blob, std::size_t* consumed) {
  qvrx_rs::ByteReader f(*blob);
  std::shared_ptr<const void> owner = blob;
  NodePtr root = read_tree(f, [&owner](ruvo::ByteView bytes) {
    if (bytes.size() <= 1) return make_atom(bytes);
    return NodePtr(new AtomNode(owner, bytes.data(), bytes.size()));
  });
  if (consumed) *consumed = f.tell();
  return root;
}

std::size_t serialised_tree_length(ruvo::ByteView bytes) {
  qvrx_rs::ByteReader f(bytes);
  std::uint64_t depth = 1;
  while (depth > 0) {
    --depth;
    if (f.at_end()) bad_encoding();
    const std::uint8_t b = f.read(1)[0];
    if (b == CONS_BOX_MARKER) {
      depth += 2;
    } else if (b > MAX_SINGLE_BYTE && b != 0x80) {
      const std::uint64_t size = read_atom_size(b, f);
      if (size > f.remaining_size()) bad_encoding();
      f.skip(static_cast<std::size_t>(size));
    }
  }
  return f.tell();
}

ruvo::Bytes sexp_buffer_from_stream(qvrx_rs::ByteReader& f) {
  const std::size_t length = serialised_tree_length(f.remaining());
  ruvo::ByteView bytes = f.read(length);
  return ruvo::Bytes(bytes.begin(), bytes.end());
}

}  // namespace rlvm
