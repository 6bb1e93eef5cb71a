/*
 * Builds, hashes and takes apart the curried form for one dialect. The constructor hashes the
 * dialect's atoms and the byte 01 once, and the hashing methods combine those digests with the
 * caller's, so they need no tree. curry wraps the environment from the last argument outwards,
 * while uncurry peels it from the outside in, so both keep the arguments in the same order.
 */
#include "vedi_di/curry_and_treehash.hpp"

#include <algorithm>
#include <string>

#include "base/error_kinds.hpp"
#include "qvrx_rs/sized_byte_class.hpp"
#include "vedi_di/at.hpp"

namespace vedi_di {

CurryTreehasher::CurryTreehasher(const Dialect& dialect)
    : dialect_(dialect),
      q_kw_treehash_(shatree_atom(dialect.Q_KW)),
      c_kw_treehash_(shatree_atom(dialect.C_KW)),
      a_kw_treehash_(shatree_atom(dialect.A_KW)),
      null_treehash_(shatree_atom(dialect.NULL_ATOM)),
      one_treehash_(shatree_atom(ONE)) {}

TreeHash CurryTreehasher::curried_values_tree_hash(const std::vector<ruvo::ByteView>& arguments) const {
  // From the last argument back to the first: E(i) = (c (q . Ai) E(i+1)).
  TreeHash env = one_treehash_;
  for (auto it = arguments.rbegin(); it != arguments.rend(); ++it) {
    // With env still the hash of 01, a single argument A1 gives the hash of (c (q . A1) 1);
    // pairing env with the nil hash is what ends that three-element list. With no arguments the
    // result is the hash of 01 itself.
    env = shatree_pair(c_kw_treehash_, shatree_pair(shatree_pair(q_kw_treehash_, *it), shatree_pair(env, null_treehash_)));
  }
  return env;
}

TreeHash CurryTreehasher::curry_and_treehash(ruvo::ByteView hash_of_quoted_mod_hash,
                                             const std::vector<ruvo::ByteView>& hashed_arguments) const {
  for (ruvo::ByteView h : hashed_arguments) {
    if (h.size() == 32) continue;
    // Bounded: a message never carries a huge value.
    constexpr std::size_t SHOWN = 64;
    // The min keeps first() within a short value: 33 bytes are shown whole, as 66 digits.
    std::string shown = qvrx_rs::bytes_to_hex(h.first(std::min(h.size(), SHOWN)));
    if (h.size() > SHOWN) shown += "... (" + std::to_string(h.size()) + " bytes)";
    throw ruvo::ValueError("arguments must be bytes of len 32: " + shown);
  }
  const TreeHash env = curried_values_tree_hash(hashed_arguments);
  return shatree_pair(a_kw_treehash_, shatree_pair(hash_of_quoted_mod_hash, shatree_pair(env, null_treehash_)));
}

TreeHash CurryTreehasher::calculate_hash_of_quoted_mod_hash(ruvo::ByteView mod_hash) const {
  return shatree_pair(q_kw_treehash_, mod_hash);
}

rlvm::Castable CurryTreehasher::curry(const rlvm::NodePtr& mod, std::vector<rlvm::Castable> args) const {
  rlvm::Castable env(1);
  for (auto it = args.rbegin(); it != args.rend(); ++it) {
    env = rlvm::list({rlvm::Castable(dialect_.C_KW), rlvm::tuple(rlvm::Castable(dialect_.Q_KW), std::move(*it)),
                      std::move(env)});
  }
  return rlvm::list(
      {rlvm::Castable(dialect_.A_KW), rlvm::tuple(rlvm::Castable(dialect_.Q_KW), rlvm::Castable(mod)), std::move(env)});
}

namespace {
// An absent node or a pair does not match, so uncurry can test a path that leads nowhere without a
// null check of its own.
bool matches(const rlvm::NodePtr& node, const ruvo::Bytes& atom) {
  if (!node || node->is_pair()) return false;
  const ruvo::ByteView bytes = node->atom();
  return std::equal(bytes.begin(), bytes.end(), atom.begin(), atom.end());
}
}  // namespace

std::pair<rlvm::NodePtr, std::optional<std::vector<rlvm::NodePtr>>> CurryTreehasher::uncurry(
    const rlvm::NodePtr& sexp) const {
  const Dialect& d = dialect_;
  auto not_curried = [&] { return std::pair(sexp, std::optional<std::vector<rlvm::NodePtr>>()); };
  // In (a (q . MOD) E), rff is the q, rfr is MOD, rrf is E and rrr is the list's end. Testing rrr
  // is what refuses a fourth element.
  if (!matches(at(sexp, "f"), d.A_KW) || !matches(at(sexp, "rff"), d.Q_KW) || !matches(at(sexp, "rrr"), d.NULL_ATOM))
    return not_curried();
  rlvm::NodePtr mod = at(sexp, "rfr");
  std::vector<rlvm::NodePtr> items;
  rlvm::NodePtr core = at(sexp, "rrf");
  // Each layer must be (c (q . A) E) until the atom 01 is reached; anything else drops the items
  // gathered so far and returns sexp whole.
  while (!matches(core, d.ONE)) {
    if (!matches(at(core, "f"), d.C_KW) || !matches(at(core, "rff"), d.Q_KW) || !matches(at(core, "rrr"), d.NULL_ATOM))
      return not_curried();
    items.push_back(at(core, "rfr"));
    core = at(core, "rrf");
  }
  return {std::move(mod), std::move(items)};
}

}  // namespace vedi_di
