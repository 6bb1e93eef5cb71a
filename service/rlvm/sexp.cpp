#include "rlvm/sexp.hpp"

#include <algorithm>

namespace rlvm {

bool tree_equal(const Node* a, const Node* b) {
  // Rests are compared before firsts, as a list's tail differs most often;
  // shared subtrees are recognised by identity and not walked again.
  std::vector<std::pair<const Node*, const Node*>> todo{{a, b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x == y) continue;
    if (x->is_pair()) {
      if (!y->is_pair()) return false;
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
