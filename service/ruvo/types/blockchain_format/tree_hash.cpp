/*
 * Adapts the rlvm tree hash to the sized bytes32 type, copying any known hashes into the set type
 * rlvm takes.
 */
#include "ruvo/types/blockchain_format/tree_hash.hpp"

#include "rlvm/tree_hash.hpp"

namespace ruvo::types::blockchain_format {

qvrx_rs::bytes32 sha256_treehash(const rlvm::NodePtr& sexp, const std::set<qvrx_rs::bytes32>* precalculated) {
  // A null or empty set takes the plain overload.
  if (!precalculated || precalculated->empty()) return qvrx_rs::bytes32(rlvm::sha256_treehash(sexp));
  std::set<rlvm::TreeHash> set;
  for (const auto& h : *precalculated) set.insert(h.array());
  return qvrx_rs::bytes32(rlvm::sha256_treehash(sexp, set));
}

}  // namespace ruvo::types::blockchain_format
