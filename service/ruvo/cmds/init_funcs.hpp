#pragma once
// First-run set-up of a root folder and migration of an older one. Each
// operation takes its root folder from the caller, reports progress as lines
// on standard output and blocks the calling thread (file I/O, key
// generation, the configuration lock of config/config.yaml). Errors of the
// layers below propagate.
//
// A set-up (ruvo_init, init) is one step under the configuration lock, from
// the check of what the root holds to the database: two runs on one root,
// in two processes or two threads, take their turns, and the later one finds
// the root that the earlier one made. A run kept waiting for more than two
// seconds says once what it waits for ("waiting for another set-up of
// <root> to finish"); the wait itself has no limit.
//
// Nothing here loses what a root already holds: an existing config.yaml is
// never overwritten (checked again under the configuration lock); a CA is
// installed by building a new config/ssl (the CA and the certificates it
// signs) aside and swapping it in by rename, with the old one kept whole
// when the certificates cannot be made, and what a killed installation
// left put right by the next run;
// files are copied through a temporary file and a rename, private keys with
// mode 0600 from the start; links met while copying are skipped, not
// followed.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "qvrx_rs/bls/g1_element.hpp"
#include "qvrx_rs/sized_bytes.hpp"
#include "ruvo/ssl/create_ssl.hpp"
#include "ruvo/util/keychain.hpp"

namespace ruvo::util {
class Lockfile;
}  // namespace ruvo::util

namespace ruvo::cmds {

struct RuvoInitOptions {
  bool should_check_keys = true;
  bool fix_ssl_permissions = false;
  bool testnet = false;
  bool v1_db = false;
  // Passed to create_all_ssl (which nodes get certificates).
  ssl::CreateAllSslOptions ssl_options;
};

// Sets up `root_path`: config/config.yaml from the packaged template (the
// network switched when `testnet`), the certificates, the reward-address
// check and the blockchain database with its version record (2, or 1 with
// `v1_db`). A root whose config.yaml is there but whose CAs, node pairs or
// stamped database are not (an earlier run was killed or failed) is
// finished: its config.yaml and whatever certificates it has are kept, the
// rest is made. A node pair that its CA did not sign, or whose key does not
// belong to its certificate, counts as missing: it is made again, with a
// line saying why. 0 when set up or finished; for a root that was set up
// already only the asked configure / fix_ssl / check_keys steps run, with
// 0 when the test-network switch changed it and -1 otherwise. A CA pair
// that cannot sign (unreadable, or its key not its certificate's) is
// reported and the root left as it is: -1. A database that cannot be
// opened or stamped fails (SqliteError); one that already carries its
// version record is left as it is. The keychain is read (with the key
// check) before the configuration lock is taken.
int ruvo_init(const std::filesystem::path& root_path, const RuvoInitOptions& options = {});

// Without `create_certs`: ruvo_init with the key check. With it: installs
// the CA of that folder (private_ca.crt and private_ca.key, plus any other
// .crt/.key files) as the root's config/ssl/ca and remakes the node
// certificates with it; a missing root is set up first, within the same
// hold of the configuration lock. 0 on success; -1
// when the root was not set up (already existed without create_certs, or
// was not created), or the CA folder is refused (not a folder, lacks the
// private CA pair, or lies inside the root's CA folder), with a line saying
// why.
int init(const std::optional<std::filesystem::path>& create_certs, const std::filesystem::path& root_path,
         bool fix_ssl_permissions = false, bool testnet = false, bool v1_db = false,
         const ssl::CreateAllSslOptions& ssl_options = {});

// Copies the `manifest` entries (paths relative to a root) from `old_root`
// into `new_root`, merges the template's new settings into the copied
// config.yaml (the dotted keys of `do_not_migrate_settings` take the
// template's value) and makes the certificates, all of it in one hold of
// `new_root`'s configuration lock, as a set-up. 1 when both roots are the
// same folder (nothing done) or after the migration; 0 when `old_root` is
// missing. Roots nested in one another: ruvo::ValueError, nothing done; a
// manifest that brought no config.yaml: ruvo::ValueError("Config not found")
// after the copies.
int migrate_from(const std::filesystem::path& old_root, const std::filesystem::path& new_root,
                 const std::vector<std::filesystem::path>& manifest,
                 const std::vector<std::string>& do_not_migrate_settings,
                 const ssl::CreateAllSslOptions& ssl_options = {});

// The settings merge, in place on `updated` (see the .cpp for the rules).
// A template mapping where `updated` holds another kind: ruvo::TypeError.
void dict_add_new_default(YAML::Node updated, const YAML::Node& default_config, const YAML::Node& do_not_migrate_keys);

// Copies a file, or the files of a folder tree (empty folders are not
// made), printing each destination path. A missing source does nothing.
void copy_files_rec(const std::filesystem::path& old_path, const std::filesystem::path& new_path);

// Copies the *.crt files of `cert_path` (that folder only), then its *.key
// files, into `new_path`; keys are written 0600.
void copy_cert_files(const std::filesystem::path& cert_path, const std::filesystem::path& new_path);

// ---- Reward address check ----------------------------------------------------

using PuzzleHashForPk = std::function<qvrx_rs::bytes32(const qvrx_rs::G1Element&)>;

// Brings the reward settings of `new_root`'s config.yaml into line with the
// keychain's private keys (the default keychain when `keychain` is null):
// fills in farmer and pool `zev_target_address` where absent with the first
// key's first wallet address, warns about configured addresses not among
// the first 50 of each key (both derivation kinds), and adds the keys' pool
// public keys to farmer.pool_public_keys (written as a sorted list). An
// empty keychain prints one line and touches nothing. The keychain is read
// before the configuration lock is taken; the search runs under the lock;
// the file is saved only when something changed.
void check_keys(const std::filesystem::path& new_root, util::Keychain* keychain = nullptr);
// The same with the puzzle hash of a key supplied (tests).
void check_keys(const std::filesystem::path& new_root, util::Keychain* keychain,
                const PuzzleHashForPk& puzzle_hash_for_pk);

namespace detail {

// A test seam: `hook` is called with the name of each step of a set-up just
// after it is done, so that a test can end the process there as a kill
// would. ruvo_init: "config", "network" (with testnet), "certificates",
// "keys", "database". A CA installation: "staged" (the new config/ssl is
// made aside), "set aside" (the old one is moved away), "swapped" (the new
// one is in place). A set-up or migration that finds the root's lock held
// and has said so: "waiting". An empty hook (the default) does nothing.
void set_step_hook(std::function<void(std::string_view)> hook);

// The private keys a key check works on, read from `keychain` (the default
// keychain when null). A set-up reads them before it takes config.yaml's
// lock: reading may wait for the keyring's passphrase.
std::vector<util::PrivateKeyWithEntropy> keys_for_check(util::Keychain* keychain);

// check_keys on keys read before, as a step of a job that holds
// config.yaml's lock through `held` (util::lock_config's value for this
// root): the lock is not taken again.
void check_keys(const std::filesystem::path& new_root, const std::vector<util::PrivateKeyWithEntropy>& keys,
                const util::Lockfile& held);

}  // namespace detail

// Makes check_keys the first-run key check that the keychain proxy (local
// form) and the keychain server run.
void install_check_keys();

}  // namespace ruvo::cmds
