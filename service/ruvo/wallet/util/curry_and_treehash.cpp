/*
 * Builds tree hashes from the bottom up: an atom is hashed behind the byte 01 and a pair behind
 * 02, which keeps the two kinds apart. Lists and curried arguments are folded from the last
 * element to the first, because a pair needs the hash of its tail. Keyword hashes are computed at
 * first use and kept in function-local statics, whose initialisation is thread-safe.
 */
#include "ruvo/wallet/util/curry_and_treehash.hpp"

#include "crypto/sha256.hpp"
#include "rlvm/casts.hpp"

namespace ruvo::wallet::util {

bytes32 shatree_atom(ruvo::ByteView atom) {
  crypto::Sha256 h;
  h.update(ONE).update(atom);
  return bytes32(h.finish());
}

bytes32 shatree_pair(ruvo::ByteView left_hash, ruvo::ByteView right_hash) {
  crypto::Sha256 h;
  h.update(TWO).update(left_hash).update(right_hash);
  return bytes32(h.finish());
}

bytes32 shatree_atom_list(const std::vector<ruvo::Bytes>& li) {
  bytes32 ret = NIL_TREEHASH();
  for (auto it = li.rbegin(); it != li.rend(); ++it) ret = shatree_pair(shatree_atom(*it), ret);
  return ret;
}

// Zero becomes the empty atom and so hashes like nil, while 128 is hashed as 0080.
bytes32 shatree_int(const mpz_class& val) { return shatree_atom(rlvm::int_to_bytes(val)); }

const bytes32& Q_KW_TREEHASH() {
  static const bytes32 h = shatree_atom(Q_KW);
  return h;
}
const bytes32& A_KW_TREEHASH() {
  static const bytes32 h = shatree_atom(A_KW);
  return h;
}
const bytes32& C_KW_TREEHASH() {
  static const bytes32 h = shatree_atom(C_KW);
  return h;
}
const bytes32& ONE_TREEHASH() {
  static const bytes32 h = shatree_atom(ONE);
  return h;
}
const bytes32& NIL_TREEHASH() {
  static const bytes32 h = shatree_atom(NULL_ATOM);
  return h;
}

bytes32 curried_values_tree_hash(const std::vector<bytes32>& arguments) {
  bytes32 v = ONE_TREEHASH();
  for (auto it = arguments.rbegin(); it != arguments.rend(); ++it)
    v = shatree_pair(C_KW_TREEHASH(),
                     shatree_pair(shatree_pair(Q_KW_TREEHASH(), *it), shatree_pair(v, NIL_TREEHASH())));
  return v;
}

// The first argument must already be the hash of (q . MOD). A plain mod hash has the same type and
// would silently give another result.
bytes32 curry_and_treehash(const bytes32& hash_of_quoted_mod_hash, const std::vector<bytes32>& hashed_arguments) {
  const bytes32 e = curried_values_tree_hash(hashed_arguments);
  return shatree_pair(A_KW_TREEHASH(), shatree_pair(hash_of_quoted_mod_hash, shatree_pair(e, NIL_TREEHASH())));
}

bytes32 calculate_hash_of_quoted_mod_hash(const bytes32& mod_hash) { return shatree_pair(Q_KW_TREEHASH(), mod_hash); }

}  // namespace ruvo::wallet::util
