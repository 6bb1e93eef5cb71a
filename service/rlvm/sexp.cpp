#include "rlvm/sexp.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace rlvm {

namespace {

// The classes of nodes taken to be equal while two trees are compared, over
// the nodes of both sides (a union-find with path halving and union by size).
class EqualClasses {
 public:
  // Puts `x` and `y` in one class; false when they were in one already.
  bool join(const Node* x, const Node* y) {
    std::uint32_t rx = root(id(x));
    std::uint32_t ry = root(id(y));
    if (rx == ry) return false;
    if (size_[rx] < size_[ry]) std::swap(rx, ry);
    parent_[ry] = rx;
    size_[rx] += size_[ry];
    return true;
  }

 private:
  std::uint32_t id(const Node* node) {
    const auto [at, added] = ids_.try_emplace(node, static_cast<std::uint32_t>(parent_.size()));
    if (added) {
      parent_.push_back(at->second);
      size_.push_back(1);
    }
    return at->second;
  }
  std::uint32_t root(std::uint32_t i) {
    while (parent_[i] != i) {
      parent_[i] = parent_[parent_[i]];
      i = parent_[i];
    }
    return i;
  }

  std::unordered_map<const Node*, std::uint32_t> ids_;
  std::vector<std::uint32_t> parent_;
  std::vector<std::uint32_t> size_;
};

}  // namespace

bool tree_equal(const Node* a, const Node* b) {
  // Rests are compared before firsts, as a list's tail differs most often.
  // Two pair nodes met together are taken to be equal from then on (their
  // classes are joined) and only their children are compared; any difference
  // ends the whole comparison with false, so the assumption is only ever
  // relied on when it holds. Each join merges two classes, so a node is
  // settled once, however many nodes of the other side it meets: trees whose
  // subtrees are shared (reachable along many paths) take time linear in
  // their node count, not in their paths or in pairs of their nodes.
  // Only pairs with a shared side are joined: a pair of nodes that each have
  // one reference (their parent's) is reached only from its parents' pair,
  // which is itself compared once, so plain trees need no memory for this.
  EqualClasses classes;
  std::vector<std::pair<const Node*, const Node*>> todo{{a, b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x == y) continue;
    if (x->is_pair()) {
      if (!y->is_pair()) return false;
      if ((x->use_count() > 1 || y->use_count() > 1) && !classes.join(x, y)) continue;
      todo.emplace_back(x->first().get(), y->first().get());
      todo.emplace_back(x->rest().get(), y->rest().get());
    } else {
      if (y->is_pair()) return false;
      const ruvo::ByteView xa = x->atom();
      const ruvo::ByteView ya = y->atom();
      if (xa.size() != ya.size() || !std::equal(xa.begin(), xa.end(), ya.begin())) return false;
    }
  }
  return true;
}

std::string to_hex(ruvo::ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

const SExp& SExp::false_() {
  static const SExp value(nil_node());
  return value;
}

const SExp& SExp::true_() {
  static const SExp value(byte_atom_node(1));
  return value;
}

}  // namespace rlvm
