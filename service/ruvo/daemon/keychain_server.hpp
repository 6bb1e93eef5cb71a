#pragma once
// The keychain command server that a local daemon hosts: it answers the
// keychain commands that services' keychain proxies send over the daemon
// link, each with a JSON object that the daemon sends back as the reply's
// data. Also here: the command names, the error texts both sides share and
// the typed request and response records of the six typed commands.
//
// Replies: "success" first; on failure "error" (one of the KEYCHAIN_ERR_*
// texts or a failure's text) and for some failures "error_details". Replies
// carry secrets (entropy, and with include_secrets whole key records): the
// server never logs a reply or request data, and logs failures of the add
// commands by their kind only.
//
// Thread: one thread (the daemon's event loop) calls the server; a command
// runs to its end without yielding and blocks the caller for the keyring's
// lock file and file work (check_keys also derives keys while it holds the
// configuration's lock).

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qvrx_rs/sized_ints.hpp"
#include "ruvo/util/keychain.hpp"
#include "ruvo/util/streamable.hpp"

namespace ruvo::daemon {

using Json = nlohmann::ordered_json;

inline constexpr std::array<std::string_view, 14> keychain_commands = {
    "add_private_key", "add_key",  "check_keys",     "delete_all_keys", "delete_key_by_fingerprint",
    "get_all_private_keys", "get_first_private_key", "get_key_for_fingerprint", "get_key", "get_keys",
    "get_public_key", "get_public_keys", "set_label", "delete_label"};

inline constexpr std::string_view KEYCHAIN_ERR_KEYERROR = "key error";
inline constexpr std::string_view KEYCHAIN_ERR_LOCKED = "keyring is locked";
inline constexpr std::string_view KEYCHAIN_ERR_NO_KEYS = "no keys present";
inline constexpr std::string_view KEYCHAIN_ERR_KEY_NOT_FOUND = "key not found";
inline constexpr std::string_view KEYCHAIN_ERR_MALFORMED_REQUEST = "malformed request";

// ---- Typed requests and responses ------------------------------------------

struct EmptyResponse {
  Json to_json_dict() const { return Json::object(); }
};

struct GetKeyResponse {
  ruvo::util::KeyData key;
  Json to_json_dict() const;
};

struct GetKeysResponse {
  std::vector<ruvo::util::KeyData> keys;
  Json to_json_dict() const;
};

// The public forms keep only "fingerprint", "public_key" and "label" of each
// key, so they never carry secrets.
struct GetPublicKeyResponse {
  ruvo::util::KeyData key;
  Json to_json_dict() const;
};

struct GetPublicKeysResponse {
  std::vector<ruvo::util::KeyData> keys;
  Json to_json_dict() const;
};

struct GetKeyRequest {
  qvrx_rs::uint32 fingerprint;
  bool include_secrets = false;
  GetKeyResponse run(ruvo::util::Keychain& keychain) const;
};
RUVO_STREAMABLE(GetKeyRequest, fingerprint, include_secrets)
RUVO_STREAMABLE_DEFAULTS(GetKeyRequest, include_secrets)

struct GetKeysRequest {
  bool include_secrets = false;
  GetKeysResponse run(ruvo::util::Keychain& keychain) const;
};
RUVO_STREAMABLE(GetKeysRequest, include_secrets)
RUVO_STREAMABLE_DEFAULTS(GetKeysRequest, include_secrets)

struct GetPublicKeyRequest {
  qvrx_rs::uint32 fingerprint;
  GetPublicKeyResponse run(ruvo::util::Keychain& keychain) const;
};
RUVO_STREAMABLE(GetPublicKeyRequest, fingerprint)

struct GetPublicKeysRequest {
  GetPublicKeysResponse run(ruvo::util::Keychain& keychain) const;
};
RUVO_STREAMABLE(GetPublicKeysRequest)

struct SetLabelRequest {
  qvrx_rs::uint32 fingerprint;
  std::string label;
  EmptyResponse run(ruvo::util::Keychain& keychain) const;
};
RUVO_STREAMABLE(SetLabelRequest, fingerprint, label)

struct DeleteLabelRequest {
  qvrx_rs::uint32 fingerprint;
  EmptyResponse run(ruvo::util::Keychain& keychain) const;
};
RUVO_STREAMABLE(DeleteLabelRequest, fingerprint)

// ---- The server --------------------------------------------------------------

class KeychainServer {
 public:
  // Most alternative keychains kept at once; the least recently used goes
  // first (a Keychain is only two names over the shared keyring, so making
  // one again is cheap and equivalent).
  static constexpr std::size_t kMaxAltKeychains = 64;

  // `daemon_root`: the daemon's own root folder, the only one check_keys
  // accepts (none: check_keys refuses every path). `default_keychain`: the
  // keychain of the default partition (none: Keychain() is made, and its
  // failures propagate). With `never_prompt` the process's passphrase
  // console is replaced by one that never reads, so a passphrase prompt of
  // the keyring fails (and is answered) instead of blocking the daemon on
  // its console.
  explicit KeychainServer(std::optional<std::filesystem::path> daemon_root = std::nullopt,
                          std::shared_ptr<ruvo::util::Keychain> default_keychain = nullptr, bool never_prompt = true);
  KeychainServer(const KeychainServer&) = delete;
  KeychainServer& operator=(const KeychainServer&) = delete;

  // One command and its reply; never fails. A name outside
  // keychain_commands gives {}.
  Json handle_command(std::string_view command, Json data);

  // The keychain that "kc_user" / "kc_service" name (an absent member: the
  // default keychain's name; present and null: the key store's default for
  // that half). A member that is neither text nor null: ruvo::TypeError.
  std::shared_ptr<ruvo::util::Keychain> get_keychain_for_request(const Json& request);

  Json add_key(const Json& request);
  Json check_keys(const Json& request);
  Json delete_all_keys(const Json& request);
  Json delete_key_by_fingerprint(const Json& request);
  Json get_all_private_keys(const Json& request);
  Json get_first_private_key(const Json& request);
  Json get_key_for_fingerprint(const Json& request);
  template <class Request>
  Json run_request(const Json& request);

  std::size_t alt_keychain_count() const noexcept { return alt_keychains_.size(); }
  const ruvo::util::Keychain& default_keychain() const noexcept { return *default_keychain_; }

 private:
  using Partition = std::pair<std::optional<std::string>, std::optional<std::string>>;
  struct AltKeychain {
    Partition partition;
    std::shared_ptr<ruvo::util::Keychain> keychain;
  };

  std::optional<std::filesystem::path> daemon_root_;
  std::shared_ptr<ruvo::util::Keychain> default_keychain_;
  // Most recently used first; small enough for a linear search.
  std::list<AltKeychain> alt_keychains_;
};

}  // namespace ruvo::daemon
