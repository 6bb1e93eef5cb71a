#pragma once
// sha256_treehash: the tree hash of any RLVM value, the puzzle hash of a
// puzzle. An atom A hashes to SHA-256(01 || A), a pair to SHA-256(02 ||
// hash(first) || hash(rest)). Hash values in `precalculated` are presumed to
// have been hashed already: an atom equal to one of them stands for itself.
// No recursion (any depth); the caller's set is not changed. Any thread.

#include <set>

#include "qvrx_rs/sized_bytes.hpp"
#include "rlvm/node.hpp"

namespace ruvo::types::blockchain_format {

qvrx_rs::bytes32 sha256_treehash(const rlvm::NodePtr& sexp, const std::set<qvrx_rs::bytes32>* precalculated = nullptr);

}  // namespace ruvo::types::blockchain_format
