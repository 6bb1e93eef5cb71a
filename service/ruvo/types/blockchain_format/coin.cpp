/*
 * Computes coin ids and the hash of a list of coin ids, both with SHA-256 over joined bytes.
 */
#include "ruvo/types/blockchain_format/coin.hpp"

#include <algorithm>
#include <functional>

#include "crypto/sha256.hpp"
#include "rlvm/casts.hpp"

namespace ruvo::types::blockchain_format {

qvrx_rs::bytes32 Coin::name() const {
  // The amount's length varies with its value: 1000 gives 03 e8, and 0 gives no bytes, so that id
  // covers just the two 32-byte fields.
  const ruvo::Bytes amount_bytes = rlvm::int_to_bytes(qvrx_rs::to_mpz(amount));
  return qvrx_rs::bytes32(crypto::sha256({parent_coin_info.view(), puzzle_hash.view(), ruvo::ByteView(amount_bytes)}));
}

std::tuple<qvrx_rs::bytes32, qvrx_rs::bytes32, qvrx_rs::uint64> coin_as_list(const Coin& c) {
  return {c.parent_coin_info, c.puzzle_hash, qvrx_rs::uint64(c.amount)};
}

qvrx_rs::bytes32 hash_coin_ids(std::vector<qvrx_rs::bytes32>& coin_ids) {
  if (coin_ids.size() == 1) return qvrx_rs::bytes32(crypto::sha256(coin_ids[0].view()));
  // Sorting first makes the hash independent of the order in which the caller collected the ids.
  std::sort(coin_ids.begin(), coin_ids.end(), std::greater<>());
  crypto::Sha256 h;
  for (const auto& id : coin_ids) h.update(id.view());
  return qvrx_rs::bytes32(h.finish());
}

}  // namespace ruvo::types::blockchain_format
