#include "rlvm/sexp.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <unordered_set>
#include <utility>
#include <vector>

namespace rlvm {

bool tree_equal(const Node* a, const Node* b) {
  // Rests are compared before firsts, as a list's tail differs most often.
  // A pair of pair nodes is compared once: trees whose subtrees are shared (a
  // node reachable along many paths) would otherwise take time exponential in
  // their depth, also when the two sides were built apart and are not one node.
  // Only pairs with a shared side are remembered: a pair of nodes that each
  // have one reference (their parent's) is reached only from its parents' pair,
  // which is itself visited once, so plain trees need no memory for this.
  struct PairHash {
    std::size_t operator()(const std::pair<const Node*, const Node*>& p) const noexcept {
      const auto x = reinterpret_cast<std::uintptr_t>(p.first);
      const auto y = reinterpret_cast<std::uintptr_t>(p.second);
      return std::hash<std::uintptr_t>{}(x * 0x9e3779b97f4a7c15ULL ^ y);
    }
  };
  std::unordered_set<std::pair<const Node*, const Node*>, PairHash> compared;
  std::vector<std::pair<const Node*, const Node*>> todo{{a, b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x == y) continue;
    if (x->is_pair()) {
      if (!y->is_pair()) return false;
      if ((x->use_count() > 1 || y->use_count() > 1) && !compared.emplace(x, y).second) continue;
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
