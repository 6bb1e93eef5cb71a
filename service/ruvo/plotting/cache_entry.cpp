/*
 * Turns an opened prover into a cache entry by splitting its memo, passing the farmer and pool
 * keys through the optional key pool, and deriving the plot public key from the local and farmer
 * keys.
 */
#include <variant>

#include "base/error_kinds.hpp"
#include "ruvo/plotting/cache.hpp"
#include "ruvo/plotting/plot_memo.hpp"
#include "ruvo/types/blockchain_format/proof_of_space.hpp"
#include "ruvo/wallet/derive_keys.hpp"

namespace ruvo::plotting {

std::shared_ptr<CacheEntry> CacheEntry::from_disk_prover(const qvrxpos::DiskProver& prover, double now,
                                                         SharedKeyPool* shared_keys) {
  const ruvo::Bytes& memo = prover.get_memo();
  // Throws on a memo of unknown length, so the two-way size test below only has to tell the two
  // valid layouts apart.
  const PlotMemoParts parts = parse_plot_info(memo);
  // The memo's layouts: the pool part (a 48-byte key or a 32-byte hash),
  // then the farmer key.
  const std::size_t farmer_at = memo.size() == PLOT_MEMO_PK_SIZE ? 48 : 32;
  // The pool looks a key up by its serialised bytes, so the offset must be where that same key
  // starts in the memo: the farmer key fills bytes 48 to 95 after a pool key, 32 to 79 after a
  // contract hash.
  const auto share = [&](const qvrx_rs::G1Element& key, std::size_t at) -> SharedG1Element {
    if (!shared_keys) return key;
    return shared_keys->get(ruvo::ByteView(memo).subspan(at, qvrx_rs::G1Element::SIZE), key);
  };
  std::optional<SharedG1Element> pool_public_key;
  std::optional<qvrx_rs::bytes32> pool_contract_puzzle_hash;
  if (const auto* key = std::get_if<qvrx_rs::G1Element>(&parts.pool)) {
    pool_public_key = share(*key, 0);
  } else {
    pool_contract_puzzle_hash = std::get<qvrx_rs::bytes32>(parts.pool);
  }
  const qvrx_rs::PrivateKey local_sk = wallet::master_sk_to_local_sk(parts.local_master_sk);
  // The last argument adds the taproot part, so the pool branch above must have run first.
  const qvrx_rs::G1Element plot_public_key = types::blockchain_format::generate_plot_public_key(
      local_sk.get_g1(), parts.farmer_public_key, pool_contract_puzzle_hash.has_value());
  return std::make_shared<CacheEntry>(prover, share(parts.farmer_public_key, farmer_at), std::move(pool_public_key),
                                      pool_contract_puzzle_hash, plot_public_key, now);
}

}  // namespace ruvo::plotting
