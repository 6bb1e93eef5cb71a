/*
 * Turns a master key into role keys by building a short path and walking it one child step at a
 * time. The three path walkers do the derivation; the role functions choose a path and a walker.
 * The searches at the end build on the role functions: they derive candidates in index order and
 * compare them with a given public key or set of puzzle hashes.
 */
#include "ruvo/wallet/derive_keys.hpp"

#include "base/error_kinds.hpp"
#include "ruvo/consensus/coinbase.hpp"

namespace ruvo::wallet {

using qvrx_rs::AugSchemeMPL;

namespace {

// Each role's path starts with these two numbers, so changing either moves every role key, and
// addresses made from the old keys would no longer match.
constexpr std::uint32_t kPurpose = 12381;
constexpr std::uint32_t kCoinType = 8444;

std::vector<std::uint32_t> path_of(std::uint32_t kind) { return {kPurpose, kCoinType, kind}; }
std::vector<std::uint32_t> path_of(std::uint32_t kind, std::uint32_t index) { return {kPurpose, kCoinType, kind, index}; }

}  // namespace

// Each child becomes the parent of the next step, so the order of the elements matters.
PrivateKey _derive_path(const PrivateKey& sk, const std::vector<std::uint32_t>& path) {
  PrivateKey key = sk;
  for (std::uint32_t element : path) key = AugSchemeMPL::derive_child_sk(key, element);
  return key;
}

PrivateKey _derive_path_unhardened(const PrivateKey& sk, const std::vector<std::uint32_t>& path) {
  PrivateKey key = sk;
  for (std::uint32_t element : path) key = AugSchemeMPL::derive_child_sk_unhardened(key, element);
  return key;
}

// Public counterpart of _derive_path_unhardened: for the same path it gives the public key of the
// secret key derived there.
G1Element _derive_pk_unhardened(const G1Element& pk, const std::vector<std::uint32_t>& path) {
  G1Element key = pk;
  for (std::uint32_t element : path) key = AugSchemeMPL::derive_child_pk_unhardened(key, element);
  return key;
}

PrivateKey master_sk_to_farmer_sk(const PrivateKey& master) { return _derive_path(master, path_of(0, 0)); }

PrivateKey master_sk_to_pool_sk(const PrivateKey& master) { return _derive_path(master, path_of(1, 0)); }

PrivateKey master_sk_to_wallet_sk_intermediate(const PrivateKey& master) { return _derive_path(master, path_of(2)); }

// Finishing from the intermediate key equals one full walk: index 7 gives 12381/8444/2/7. A caller
// that needs many indexes can keep the intermediate key and save three steps for each.
PrivateKey master_sk_to_wallet_sk(const PrivateKey& master, qvrx_rs::uint32 index) {
  return _derive_path(master_sk_to_wallet_sk_intermediate(master), {index.value()});
}

PrivateKey master_sk_to_wallet_sk_unhardened_intermediate(const PrivateKey& master) {
  return _derive_path_unhardened(master, path_of(2));
}

PrivateKey master_sk_to_wallet_sk_unhardened(const PrivateKey& master, qvrx_rs::uint32 index) {
  return _derive_path_unhardened(master_sk_to_wallet_sk_unhardened_intermediate(master), {index.value()});
}

G1Element master_pk_to_wallet_pk_unhardened_intermediate(const G1Element& master) {
  return _derive_pk_unhardened(master, path_of(2));
}

G1Element master_pk_to_wallet_pk_unhardened(const G1Element& master, qvrx_rs::uint32 index) {
  return _derive_pk_unhardened(master_pk_to_wallet_pk_unhardened_intermediate(master), {index.value()});
}

PrivateKey master_sk_to_local_sk(const PrivateKey& master) { return _derive_path(master, path_of(3, 0)); }

PrivateKey master_sk_to_backup_sk(const PrivateKey& master) { return _derive_path(master, path_of(4, 0)); }

// The pool wallet index is itself the last path element, which lets find_owner_sk recover it by
// trying indexes.
PrivateKey master_sk_to_singleton_owner_sk(const PrivateKey& master, qvrx_rs::uint32 pool_wallet_index) {
  return _derive_path(master, path_of(5, pool_wallet_index.value()));
}

PrivateKey master_sk_to_pooling_authentication_sk(const PrivateKey& master, qvrx_rs::uint32 pool_wallet_index,
                                                  qvrx_rs::uint32 index) {
  // Both indexes share one path element, so the limits keep the pairs distinct: wallet 2 with
  // index 5 gives 20005, while index 10000 under wallet 0 would equal index 0 under wallet 1. The
  // largest sum, 99,999,999, also fits in 32 bits.
  if (index.value() >= 10000) throw ruvo::AssertionFailure();
  if (pool_wallet_index.value() >= 10000) throw ruvo::AssertionFailure();
  return _derive_path(master, path_of(6, pool_wallet_index.value() * 10000 + index.value()));
}

std::optional<std::pair<PrivateKey, qvrx_rs::uint32>> find_owner_sk(const std::vector<PrivateKey>& all_sks,
                                                                     const G1Element& owner_pk) {
  // The index is the outer loop, so every key is tried at one index before the next index begins.
  // A search without a match costs 100 derivations for each key, of four hardened steps apiece.
  for (std::uint32_t pool_wallet_index = 0; pool_wallet_index < MAX_POOL_WALLETS; ++pool_wallet_index) {
    for (const PrivateKey& sk : all_sks) {
      PrivateKey candidate = master_sk_to_singleton_owner_sk(sk, qvrx_rs::uint32(pool_wallet_index));
      if (candidate.get_g1() == owner_pk) return std::make_pair(candidate, qvrx_rs::uint32(pool_wallet_index));
    }
  }
  return std::nullopt;
}

std::optional<PrivateKey> find_authentication_sk(const std::vector<PrivateKey>& all_sks, const G1Element& owner_pk) {
  // The loops must keep the order used in find_owner_sk, or the two could settle on different
  // pairs when a key is reachable twice. The owner key serves only for the comparison; the
  // authentication key is derived from the master key, not from it.
  for (std::uint32_t pool_wallet_index = 0; pool_wallet_index < MAX_POOL_WALLETS; ++pool_wallet_index) {
    for (const PrivateKey& sk : all_sks) {
      if (master_sk_to_singleton_owner_sk(sk, qvrx_rs::uint32(pool_wallet_index)).get_g1() == owner_pk)
        return master_sk_to_pooling_authentication_sk(sk, qvrx_rs::uint32(pool_wallet_index), qvrx_rs::uint32(0));
    }
  }
  return std::nullopt;
}

std::set<qvrx_rs::bytes32> match_address_to_sk(const std::optional<PrivateKey>& sk,
                                               const std::vector<qvrx_rs::bytes32>& addresses_to_search,
                                               const PuzzleHashForPk& puzzle_hash_for_pk,
                                               std::int64_t max_ph_to_search) {
  std::set<qvrx_rs::bytes32> found_addresses;
  if (!sk || addresses_to_search.empty()) return found_addresses;
  // The set folds duplicate addresses together, so it becomes empty once each distinct one is
  // found.
  std::set<qvrx_rs::bytes32> search_list(addresses_to_search.begin(), addresses_to_search.end());
  // A limit of 0 or less skips the loop and gives an empty result.
  for (std::int64_t i = 0; i < max_ph_to_search; ++i) {
    const qvrx_rs::uint32 index(i);
    const qvrx_rs::bytes32 hardened = puzzle_hash_for_pk(master_sk_to_wallet_sk(*sk, index).get_g1());
    const qvrx_rs::bytes32 unhardened = puzzle_hash_for_pk(master_sk_to_wallet_sk_unhardened(*sk, index).get_g1());
    for (const qvrx_rs::bytes32& hash : search_list)
      if (hash == hardened || hash == unhardened) found_addresses.insert(hash);
    // Erasing waits until the loop over search_list has ended, since removing the current element
    // inside it would invalidate the iterator. With two addresses that match at indexes 0 and 3,
    // the search stops after index 3 even when the limit is 500.
    for (const qvrx_rs::bytes32& hash : found_addresses) search_list.erase(hash);
    if (search_list.empty()) return found_addresses;
  }
  return found_addresses;
}

std::set<qvrx_rs::bytes32> match_address_to_sk(const std::optional<PrivateKey>& sk,
                                               const std::vector<qvrx_rs::bytes32>& addresses_to_search,
                                               std::int64_t max_ph_to_search) {
  return match_address_to_sk(sk, addresses_to_search, PuzzleHashForPk(consensus::create_puzzlehash_for_pk),
                             max_ph_to_search);
}

}  // namespace ruvo::wallet
