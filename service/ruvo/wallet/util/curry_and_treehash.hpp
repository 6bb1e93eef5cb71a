#pragma once
// Tree hashes (sha256tree) computed from hashes alone: of an atom, of a pair
// from its halves' hashes, of a list of atoms, of an integer, and of a
// curried puzzle (a (q . MOD) (c (q . A1) (c (q . A2) ... 1))) from the hash
// of (q . MOD) and the argument hashes, without building the puzzle.
// Nothing is checked: a hash of another length enters SHA-256 as it is.
// Pure functions; any thread.

#include <gmpxx.h>

#include <functional>
#include <vector>

#include "base/bytes.hpp"
#include "qvrx_rs/sized_bytes.hpp"

namespace ruvo::wallet::util {

using qvrx_rs::bytes32;

inline const ruvo::Bytes NULL_ATOM{};
inline const ruvo::Bytes ONE{0x01};
inline const ruvo::Bytes TWO{0x02};
inline const ruvo::Bytes Q_KW{0x01};
inline const ruvo::Bytes A_KW{0x02};
inline const ruvo::Bytes C_KW{0x04};

bytes32 shatree_atom(ruvo::ByteView atom);
bytes32 shatree_pair(ruvo::ByteView left_hash, ruvo::ByteView right_hash);
// The proper list of these atoms, closed by nil.
bytes32 shatree_atom_list(const std::vector<ruvo::Bytes>& li);
bytes32 shatree_int(const mpz_class& val);

const bytes32& Q_KW_TREEHASH();
const bytes32& A_KW_TREEHASH();
const bytes32& C_KW_TREEHASH();
const bytes32& ONE_TREEHASH();
const bytes32& NIL_TREEHASH();

// The curried environment (c (q . A1) ... 1) from the argument hashes.
bytes32 curried_values_tree_hash(const std::vector<bytes32>& arguments);
// The curried puzzle's hash from the hash of (q . MOD) and the argument hashes.
bytes32 curry_and_treehash(const bytes32& hash_of_quoted_mod_hash, const std::vector<bytes32>& hashed_arguments);
// The hash of (q . MOD) from MOD's hash.
bytes32 calculate_hash_of_quoted_mod_hash(const bytes32& mod_hash);

using CurryHashFunction = std::function<bytes32(const std::vector<bytes32>&)>;

}  // namespace ruvo::wallet::util
