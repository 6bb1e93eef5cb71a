#pragma once
// The BLS key of each role, derived from a master private key along a fixed
// path 12381 / 8444 / kind [/ index] (the EIP-2334 layout): 0 farmer, 1 pool,
// 2 wallet, 3 a plot's local key, 4 backup, 5 singleton owner, 6 pooling
// authentication. Hardened steps are EIP-2333 child keys; unhardened steps
// (wallet keys only) have a public form, so public keys can be derived
// without the secret. No path mixes the two kinds.
//
// Pure functions; no derivation is cached; any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "qvrx_rs/bls/bls.hpp"
#include "qvrx_rs/sized_bytes.hpp"
#include "qvrx_rs/sized_ints.hpp"

namespace ruvo::wallet {

using qvrx_rs::G1Element;
using qvrx_rs::PrivateKey;

// Pool wallet indexes 0..99 are searched for owner keys.
inline constexpr std::uint32_t MAX_POOL_WALLETS = 100;

// Path walkers: one child step per element, in order; an empty path gives
// the key itself.
PrivateKey _derive_path(const PrivateKey& sk, const std::vector<std::uint32_t>& path);
PrivateKey _derive_path_unhardened(const PrivateKey& sk, const std::vector<std::uint32_t>& path);
G1Element _derive_pk_unhardened(const G1Element& pk, const std::vector<std::uint32_t>& path);

PrivateKey master_sk_to_farmer_sk(const PrivateKey& master);   // 12381/8444/0/0
PrivateKey master_sk_to_pool_sk(const PrivateKey& master);     // 12381/8444/1/0
PrivateKey master_sk_to_wallet_sk_intermediate(const PrivateKey& master);  // 12381/8444/2
PrivateKey master_sk_to_wallet_sk(const PrivateKey& master, qvrx_rs::uint32 index);
PrivateKey master_sk_to_wallet_sk_unhardened_intermediate(const PrivateKey& master);
PrivateKey master_sk_to_wallet_sk_unhardened(const PrivateKey& master, qvrx_rs::uint32 index);
G1Element master_pk_to_wallet_pk_unhardened_intermediate(const G1Element& master);
G1Element master_pk_to_wallet_pk_unhardened(const G1Element& master, qvrx_rs::uint32 index);
PrivateKey master_sk_to_local_sk(const PrivateKey& master);    // 12381/8444/3/0
PrivateKey master_sk_to_backup_sk(const PrivateKey& master);   // 12381/8444/4/0
PrivateKey master_sk_to_singleton_owner_sk(const PrivateKey& master, qvrx_rs::uint32 pool_wallet_index);
// 12381/8444/6/(pool_wallet_index * 10000 + index); an index, then a pool
// wallet index, of 10000 or more: ruvo::AssertionFailure.
PrivateKey master_sk_to_pooling_authentication_sk(const PrivateKey& master, qvrx_rs::uint32 pool_wallet_index,
                                                  qvrx_rs::uint32 index);

// The singleton owner key, from one of the master keys, whose public key is
// owner_pk, with its pool wallet index; the lowest index wins, then the
// earlier key. None when no pair of index 0..99 and key matches.
std::optional<std::pair<PrivateKey, qvrx_rs::uint32>> find_owner_sk(const std::vector<PrivateKey>& all_sks,
                                                                     const G1Element& owner_pk);

// The pooling authentication key (authentication index 0) of the master key
// and pool wallet index at which find_owner_sk would match.
std::optional<PrivateKey> find_authentication_sk(const std::vector<PrivateKey>& all_sks, const G1Element& owner_pk);

// The standard puzzle hash of a public key.
using PuzzleHashForPk = std::function<qvrx_rs::bytes32(const G1Element&)>;

// Those of the puzzle hashes that belong to a wallet key of `sk` (hardened or
// unhardened) at an index below max_ph_to_search, by `puzzle_hash_for_pk`.
// Stops as soon as every hash is found. Empty for an absent key or list.
std::set<qvrx_rs::bytes32> match_address_to_sk(const std::optional<PrivateKey>& sk,
                                               const std::vector<qvrx_rs::bytes32>& addresses_to_search,
                                               const PuzzleHashForPk& puzzle_hash_for_pk,
                                               std::int64_t max_ph_to_search = 500);
// The same with the standard puzzle hash of a key (the reward puzzle hash).
std::set<qvrx_rs::bytes32> match_address_to_sk(const std::optional<PrivateKey>& sk,
                                               const std::vector<qvrx_rs::bytes32>& addresses_to_search,
                                               std::int64_t max_ph_to_search = 500);

}  // namespace ruvo::wallet
