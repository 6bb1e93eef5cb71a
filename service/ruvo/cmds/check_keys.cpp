/*
 * Compares the reward addresses in config.yaml with addresses derived from the keychain's keys,
 * fills in missing ones, warns about ones it cannot find and merges the pool public keys into the
 * farmer section. The entry points obtain the keys first and then share one check, which loads the
 * config under its lock, searches, edits the YAML tree in memory and saves it only if something
 * changed. The lock has to cover everything from load to save, or another writer's edit could be
 * lost. The daemon code reaches the check through a registered function.
 */
#include <algorithm>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "base/error_kinds.hpp"
#include "qvrx_rs/bls/aug_scheme_mpl.hpp"
#include "ruvo/cmds/init_funcs.hpp"
#include "ruvo/consensus/coinbase.hpp"
#include "ruvo/daemon/keychain_proxy.hpp"
#include "ruvo/util/bech32m.hpp"
#include "ruvo/util/config.hpp"
#include "ruvo/util/keychain.hpp"
#include "ruvo/wallet/derive_keys.hpp"

namespace ruvo::cmds {

namespace {

// Child indices tried per key. Each index gives an unhardened and a hardened address, so two keys
// yield at most 50 * 2 * 2 = 200 candidates.
constexpr int kNumberOfPhToSearch = 50;

void say(const std::string& line) { std::cout << line << '\n'; }

// nullopt means that there is no entry, and the check then writes one. IsDefined is asked first,
// since yaml-cpp throws when a missing node is asked for its type.
std::optional<std::string> address_of(const YAML::Node& section) {
  if (!section.IsDefined() || !section.IsMap()) return std::nullopt;
  const YAML::Node address = section["zev_target_address"];
  if (!address.IsDefined()) return std::nullopt;
  // An entry left empty counts as configured, with the empty text.
  return address.IsNull() ? std::string() : address.Scalar();
}

// The members of an existing pool_public_keys entry: a list, a set
// (a mapping of keys) or nothing (an empty entry).
std::vector<std::string> existing_pool_keys(const YAML::Node& entry) {
  std::vector<std::string> keys;
  if (!entry.IsDefined() || entry.IsNull()) return keys;
  if (entry.IsSequence()) {
    for (const auto& item : entry) keys.push_back(item.Scalar());
  } else if (entry.IsMap()) {
    for (const auto& item : entry) keys.push_back(item.first.Scalar());
  } else {
    throw ruvo::TypeError("farmer.pool_public_keys is not a collection");
  }
  return keys;
}

qvrx_rs::bytes32 standard_puzzle_hash(const qvrx_rs::G1Element& key) { return consensus::create_puzzlehash_for_pk(key); }

// The check on keys read already, under config.yaml's lock: taken here unless
// the caller holds it (`held`).
void check_read_keys(const std::filesystem::path& new_root, const std::vector<util::PrivateKeyWithEntropy>& all_sks,
                     const PuzzleHashForPk& puzzle_hash_for_pk, const util::Lockfile* held) {
  // Returning here leaves the config untouched and also guarantees that the search below yields at
  // least one address for `first`.
  if (all_sks.empty()) {
    say("No keys are present in the keychain. Add a key to the keychain first");
    return;
  }

  // Declared at function scope so that it outlives the call to save_config. With `held`, the file
  // is loaded under the caller's lock instead.
  std::optional<util::LockedConfig> locked;
  if (held == nullptr) locked.emplace(util::lock_and_load_config(new_root, "config.yaml", util::OnMissingConfig::raise));
  YAML::Node config =
      locked ? locked->config : util::load_held_config(*held, new_root, "config.yaml", util::OnMissingConfig::raise);
  // Lookups through a const node cannot add entries to the tree. `view`, `config` and `farmer` all
  // refer to one tree, so what is written through `farmer` is saved with `config`.
  const YAML::Node& view = config;
  if (!view["farmer"].IsDefined() || !view["farmer"].IsMap()) throw ruvo::KeyError("farmer");
  YAML::Node farmer = config["farmer"];
  const std::string prefix = util::selected_network_address_prefix(config);
  // Checked before the search, so that a bad entry fails before any work.
  const std::vector<std::string> configured_pool_keys = existing_pool_keys(view["farmer"]["pool_public_keys"]);

  std::vector<std::string> pool_child_pubkeys;
  for (const auto& [sk, entropy] : all_sks) pool_child_pubkeys.push_back(wallet::master_sk_to_pool_sk(sk).get_g1().hex());

  const std::optional<std::string> farmer_target = address_of(view["farmer"]);
  const std::optional<std::string> pool_target = address_of(view["pool"]);
  // A missing address leaves nothing to look for. With both missing, only index 0 is derived,
  // which is enough to supply `first`.
  bool stop_searching_for_farmer = !farmer_target;
  bool stop_searching_for_pool = !pool_target;

  struct Intermediates {
    qvrx_rs::PrivateKey observer;
    qvrx_rs::PrivateKey non_observer;
  };
  std::vector<Intermediates> intermediates;
  for (const auto& [sk, entropy] : all_sks)
    intermediates.push_back({wallet::master_sk_to_wallet_sk_unhardened_intermediate(sk),
                             wallet::master_sk_to_wallet_sk_intermediate(sk)});

  std::vector<std::string> all_targets;
  for (std::uint32_t i = 0; i < kNumberOfPhToSearch; ++i) {
    if (stop_searching_for_farmer && stop_searching_for_pool && i > 0) break;
    for (const auto& keys : intermediates) {
      const auto observer = qvrx_rs::AugSchemeMPL::derive_child_sk_unhardened(keys.observer, i).get_g1();
      const auto non_observer = qvrx_rs::AugSchemeMPL::derive_child_sk(keys.non_observer, i).get_g1();
      all_targets.push_back(util::encode_puzzle_hash(puzzle_hash_for_pk(observer), prefix));
      all_targets.push_back(util::encode_puzzle_hash(puzzle_hash_for_pk(non_observer), prefix));
      // Each round adds two addresses, so only those need comparing; an absent target never
      // matches.
      const auto last_two = [&](const std::optional<std::string>& target) {
        return target && (all_targets.back() == *target || all_targets[all_targets.size() - 2] == *target);
      };
      if (last_two(farmer_target)) stop_searching_for_farmer = true;
      if (last_two(pool_target)) stop_searching_for_pool = true;
    }
  }
  const auto found = [&](const std::string& target) {
    return std::find(all_targets.begin(), all_targets.end(), target) != all_targets.end();
  };
  // The first key's unhardened address at index 0, since the observer address is pushed before the
  // hardened one.
  const std::string first = all_targets.front();
  const std::string searched = std::to_string(kNumberOfPhToSearch);

  bool changed = false;
  bool updated_target = false;
  if (!farmer_target) {
    say("Setting the zev destination for the farmer reward (1/8 plus fees, solo and pooling) to " + first);
    farmer["zev_target_address"] = util::config_text(first);
    updated_target = true;
  } else if (!found(*farmer_target)) {
    say("WARNING: using a farmer address which we might not have the private keys for. We searched the first " +
        searched + " addresses. Consider overriding " + *farmer_target + " with " + first);
  }
  // A missing or null pool section gave no pool_target either, so the mapping made here gets its
  // address just below.
  if (!view["pool"].IsDefined() || view["pool"].IsNull()) {
    config["pool"] = YAML::Node(YAML::NodeType::Map);
    changed = true;
  }
  if (!pool_target) {
    say("Setting the zev destination address for pool reward (7/8 for solo only) to " + first);
    config["pool"]["zev_target_address"] = util::config_text(first);
    updated_target = true;
  } else if (!found(*pool_target)) {
    say("WARNING: using a pool address which we might not have the private keys for. We searched the first " +
        searched + " addresses. Consider overriding " + *pool_target + " with " + first);
  }
  if (updated_target) {
    say("To change the ZEV destination addresses, edit the `zev_target_address` entries in " +
        std::filesystem::absolute(new_root / "config" / "config.yaml").string() + ".");
    changed = true;
  }

  std::set<std::string> pool_pubkeys_hex(pool_child_pubkeys.begin(), pool_child_pubkeys.end());
  // Keys already configured stay even when the keychain does not hold them; the merge only adds.
  pool_pubkeys_hex.insert(configured_pool_keys.begin(), configured_pool_keys.end());
  // Written as a sorted list of unique texts; saved only when that differs
  // from what the file holds.
  const std::vector<std::string> sorted(pool_pubkeys_hex.begin(), pool_pubkeys_hex.end());
  const YAML::Node existing = view["farmer"]["pool_public_keys"];
  // Order and repeats count: a list of b, a or of a, a is rewritten. So is a mapping with the
  // right keys, because the entry must end up as a list.
  if (!(existing.IsDefined() && existing.IsSequence() && configured_pool_keys == sorted)) {
    YAML::Node list(YAML::NodeType::Sequence);
    for (const auto& key : sorted) list.push_back(util::config_text(key));
    farmer["pool_public_keys"] = list;
    changed = true;
  }
  if (changed) util::save_config(new_root, "config.yaml", config);
}

}  // namespace

void check_keys(const std::filesystem::path& new_root, util::Keychain* keychain) {
  check_keys(new_root, keychain, standard_puzzle_hash);
}

void check_keys(const std::filesystem::path& new_root, util::Keychain* keychain,
                const PuzzleHashForPk& puzzle_hash_for_pk) {
  // The argument is evaluated before the call, so the keychain is read before the config lock is
  // requested.
  check_read_keys(new_root, detail::keys_for_check(keychain), puzzle_hash_for_pk, nullptr);
}

namespace detail {

std::vector<util::PrivateKeyWithEntropy> keys_for_check(util::Keychain* keychain) {
  std::optional<util::Keychain> default_keychain;
  // A null pointer selects a default-constructed Keychain, which the optional keeps alive until
  // its keys have been read.
  if (!keychain) keychain = &default_keychain.emplace();
  return keychain->get_all_private_keys();
}

// `held` must be the lock on this root's config.yaml and stay held until the return, since no
// other lock is taken here.
void check_keys(const std::filesystem::path& new_root, const std::vector<util::PrivateKeyWithEntropy>& keys,
                const util::Lockfile& held) {
  check_read_keys(new_root, keys, standard_puzzle_hash, &held);
}

}  // namespace detail

// The hook passes a reference, so this path does not fall back to the default keychain.
void install_check_keys() {
  daemon::set_check_keys_function(
      [](const std::filesystem::path& root_path, util::Keychain& keychain) { check_keys(root_path, &keychain); });
}

}  // namespace ruvo::cmds
