#pragma once
// Permission checks of the node's TLS certificate and private key files.
//
// On Linux the checks are real: a certificate file must not carry
// RESTRICT_MASK_CERT_FILE's bits, a key file not RESTRICT_MASK_KEY_FILE's,
// and the repairs give such a file DEFAULT_PERMISSIONS_CERT_FILE or
// DEFAULT_PERMISSIONS_KEY_FILE. Files that do not exist are skipped (there
// is nothing to check or repair). On Windows, where these bits mean nothing,
// the checks do no work: verify_ssl_certs_and_keys gives an empty list,
// check_and_fix_permissions_for_ssl_file gives (true, false), check_ssl and
// fix_ssl do nothing.
//
// Threads: any; the operations share no state.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/logger.hpp"

namespace ruvo::util {

class Lockfile;

inline constexpr int DEFAULT_PERMISSIONS_CERT_FILE = 0644;
inline constexpr int DEFAULT_PERMISSIONS_KEY_FILE = 0600;
// Group write and execute, others write and execute.
inline constexpr int RESTRICT_MASK_CERT_FILE = 0033;
// Every group and others bit.
inline constexpr int RESTRICT_MASK_KEY_FILE = 0077;

// Configuration key paths (colon form) of the certificate files.
inline constexpr std::array<std::string_view, 18> CERT_CONFIG_KEY_PATHS{
    "ruvo_ssl_ca:crt",
    "daemon_ssl:private_crt",
    "farmer:ssl:private_crt",
    "farmer:ssl:public_crt",
    "full_node:ssl:private_crt",
    "full_node:ssl:public_crt",
    "data_layer:ssl:private_crt",
    "data_layer:ssl:public_crt",
    "harvester:ruvo_ssl_ca:crt",
    "harvester:private_ssl_ca:crt",
    "harvester:ssl:private_crt",
    "introducer:ssl:public_crt",
    "private_ssl_ca:crt",
    "timelord:ssl:private_crt",
    "timelord:ssl:public_crt",
    "ui:daemon_ssl:private_crt",
    "wallet:ssl:private_crt",
    "wallet:ssl:public_crt",
};

// Configuration key paths of the private key files.
inline constexpr std::array<std::string_view, 16> KEY_CONFIG_KEY_PATHS{
    "ruvo_ssl_ca:key",
    "daemon_ssl:private_key",
    "farmer:ssl:private_key",
    "farmer:ssl:public_key",
    "full_node:ssl:private_key",
    "full_node:ssl:public_key",
    "harvester:ruvo_ssl_ca:key",
    "harvester:private_ssl_ca:key",
    "harvester:ssl:private_key",
    "introducer:ssl:public_key",
    "private_ssl_ca:key",
    "timelord:ssl:private_key",
    "timelord:ssl:public_key",
    "ui:daemon_ssl:private_key",
    "wallet:ssl:private_key",
    "wallet:ssl:public_key",
};

struct SslFilePaths {
  std::vector<std::filesystem::path> cert_paths;
  std::vector<std::filesystem::path> key_paths;
};

// Loads `<root>/config/config.yaml` (missing file: raise; services filled
// in) and joins each configured certificate and key path onto the root, in
// list order; `mozilla_ca_crt` (the public root-certificate bundle of the
// installation) is appended last to the certificate list. A key path that
// cannot be resolved prints "Failed to lookup config value for <key path>:
// <error>" to standard output and is left out. A missing configuration
// file gives two empty lists and prints nothing; the loader's final failure
// propagates.
SslFilePaths get_all_ssl_file_paths(const std::filesystem::path& root_path,
                                    const std::filesystem::path& mozilla_ca_crt);

// "Permissions <actual> for '<path>' are too open. Expected <expected>",
// modes as octal_mode_string.
std::string get_ssl_perm_warning(const std::filesystem::path& path, int actual_mode, int expected_mode);

struct TooOpenFile {
  std::filesystem::path path;
  int actual_mode;
  int expected_mode;
  bool operator==(const TooOpenFile&) const = default;
};

// The files whose permissions are too open, each logged as a warning
// (get_ssl_perm_warning) through `log` when one is given. Missing files are
// skipped. A fresh list each call.
std::vector<TooOpenFile> verify_ssl_certs_and_keys(const std::vector<std::filesystem::path>& cert_paths,
                                                   const std::vector<std::filesystem::path>& key_paths,
                                                   const ruvo::Logger& log = nullptr);

// The sanity check at start: the configured TLS files of `root_path` (as
// get_all_ssl_file_paths, without the bundle) that are too open are
// reported, one warning line each on the "ruvo.util.ssl_check" logger and
// on standard output, followed by a hint to fix them; nothing is changed.
void check_ssl(const std::filesystem::path& root_path);

// (valid, updated): valid when the file's permissions carry none of
// `mask`'s bits; otherwise its permissions are set to `updated_mode` and
// updated tells whether that worked (a failure is logged, not thrown). A
// missing file gives (true, false).
std::pair<bool, bool> check_and_fix_permissions_for_ssl_file(const std::filesystem::path& file, int mask,
                                                             int updated_mode);

// Repairs every configured TLS file of `root_path` that is too open. A
// caller that holds config.yaml's lock passes its hold as `held`
// (lock_config's value for this root): the configuration is then read
// without taking the lock again.
void fix_ssl(const std::filesystem::path& root_path, const Lockfile* held = nullptr);

}  // namespace ruvo::util
