#include <variant>

#include "base/error_kinds.hpp"
#include "ruvo/plotting/cache.hpp"
#include "ruvo/plotting/plot_memo.hpp"
#include "ruvo/types/blockchain_format/proof_of_space.hpp"
#include "ruvo/wallet/derive_keys.hpp"

namespace ruvo::plotting {

std::shared_ptr<CacheEntry> CacheEntry::from_disk_prover(const qvrxpos::DiskProver& prover, double now) {
  const PlotMemoParts parts = parse_plot_info(prover.get_memo());
  std::optional<qvrx_rs::G1Element> pool_public_key;
  std::optional<qvrx_rs::bytes32> pool_contract_puzzle_hash;
  if (const auto* key = std::get_if<qvrx_rs::G1Element>(&parts.pool)) {
    pool_public_key = *key;
  } else {
    pool_contract_puzzle_hash = std::get<qvrx_rs::bytes32>(parts.pool);
  }
  const qvrx_rs::PrivateKey local_sk = wallet::master_sk_to_local_sk(parts.local_master_sk);
  const qvrx_rs::G1Element plot_public_key = types::blockchain_format::generate_plot_public_key(
      local_sk.get_g1(), parts.farmer_public_key, pool_contract_puzzle_hash.has_value());
  return std::make_shared<CacheEntry>(prover, parts.farmer_public_key, pool_public_key, pool_contract_puzzle_hash,
                                      plot_public_key, now);
}

}  // namespace ruvo::plotting
