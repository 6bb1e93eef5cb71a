/*
 * Answers keychain commands that arrive as JSON objects and returns JSON replies. handle_command
 * picks a handler by name; the handler selects the keychain of the partition the request names,
 * refuses if the keyring is locked, checks its arguments and does the work. Some commands are
 * written out by hand, while the others pass through run_request, which reads a typed record, runs
 * it and merges the response into the reply. Expected failures become specific error replies near
 * their cause, and other standard exceptions are caught in handle_command. The state kept between
 * calls is a default keychain and a bounded list of recently used ones for other partitions.
 */
#include "ruvo/daemon/keychain_server.hpp"

#include <system_error>

#include "base/error_kinds.hpp"
#include "base/logger.hpp"
#include "ruvo/daemon/keychain_proxy.hpp"
#include "ruvo/util/errors.hpp"
#include "ruvo/util/keyring_wrapper.hpp"
#include "ruvo/util/keyring_yaml.hpp"
#include "ruvo/util/log_exceptions.hpp"
#include "ruvo/util/streamable_json.hpp"

namespace ruvo::daemon {

namespace {

using ruvo::util::Keychain;
using ruvo::util::KeyData;

// Made on first use, so it does not depend on the order in which static objects of different files
// are initialised.
const Logger& server_log() {
  static const Logger log = get_logger("ruvo.daemon.keychain_server");
  return log;
}

std::string hex(ruvo::ByteView bytes) { return ruvo::util::keyring_yaml::to_hex(bytes); }

std::string public_key_hex(const qvrx_rs::G1Element& key) {
  // ByteView does not own its bytes, so they are kept in a local until the text has been built.
  const auto bytes = key.to_bytes();
  return hex(ruvo::ByteView(bytes.data(), bytes.size()));
}

Json failure(std::string_view error) { return Json{{"success", false}, {"error", error}}; }

// The proxy takes this message as the text of its KeychainMalformedRequest, so it should tell the
// caller which argument was refused.
Json malformed(std::string_view message) {
  Json out = failure(KEYCHAIN_ERR_MALFORMED_REQUEST);
  out["error_details"] = Json{{"message", message}};
  return out;
}

// Handlers give this reply after choosing the keychain but before looking at their own arguments,
// so a locked keyring hides faults in those arguments.
Json locked_reply() { return failure(KEYCHAIN_ERR_LOCKED); }

// The entropy is enough to rebuild the key, so an object made here belongs in a reply and not in a
// log.
Json key_object(const qvrx_rs::PrivateKey& key, const ruvo::Bytes& entropy) {
  return Json{{"pk", public_key_hex(key.get_g1())}, {"entropy", hex(entropy)}};
}

// The member `name`, or null when it is absent.
Json member_or_null(const Json& request, const char* name) {
  // Absent and null become the same value here. get_key_for_fingerprint has to tell them apart and
  // therefore searches the request itself.
  const auto it = request.find(name);
  return it == request.end() ? Json(nullptr) : *it;
}

// A fingerprint as the key store takes it: a JSON integer within uint32
// (text, reals, booleans and out-of-range numbers would otherwise match no
// key, and a delete would report success for nothing).
std::optional<std::uint32_t> as_fingerprint(const Json& value) {
  // Parsed JSON stores non-negative integers as unsigned, but a value built in C++ from an int is
  // signed, hence the two branches. The unsigned test comes first because is_number_integer is
  // true for both kinds. 4294967295 is accepted, while 4294967296 and -1 give nullopt.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(v);
  } else if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0 && v <= 0xFFFFFFFFll) return static_cast<std::uint32_t>(v);
  }
  return std::nullopt;
}

std::optional<std::string> as_optional_text(const Json& value, const char* name) {
  if (value.is_null()) return std::nullopt;
  // Anything but a text or null is refused by an exception that names the member: a kc_user of 5
  // gives "'kc_user' must be a text or null". handle_command turns it into the reply.
  if (!value.is_string()) throw ruvo::TypeError(std::string("'") + name + "' must be a text or null");
  return value.get<std::string>();
}

// Copies named fields instead of removing secret ones, so a field added to KeyData's JSON form
// later stays out of public replies until it is listed here.
Json filtered_public_form(const KeyData& key) {
  const Json full = key.to_json_dict();
  Json out = Json::object();
  for (const char* name : {"fingerprint", "public_key", "label"}) {
    const auto it = full.find(name);
    if (it != full.end()) out[name] = *it;
  }
  return out;
}

// The record fields whose JSON reading is looser than a request may be: the
// generic reader takes any value's truth for a boolean and true/false as
// 1/0 for an integer.
void check_typed_fields(const Json& request) {
  // An absent member passes and is left to the record reader, but an explicit null for
  // include_secrets is refused. For the fingerprint only booleans are stopped here, since true
  // would otherwise be read as fingerprint 1.
  if (const auto it = request.find("include_secrets"); it != request.end() && !it->is_boolean())
    throw ruvo::TypeError("'include_secrets' must be a boolean");
  if (const auto it = request.find("fingerprint"); it != request.end() && it->is_boolean())
    throw ruvo::TypeError("'fingerprint' must be an integer");
}

// Decides whether handle_command keeps an exception text out of the log. A new command that
// receives a sentence or a key has to be added here.
bool is_add_command(std::string_view command) { return command == "add_key" || command == "add_private_key"; }

}  // namespace

// ---- Records -------------------------------------------------------------------

Json GetKeyResponse::to_json_dict() const { return Json{{"key", key.to_json_dict()}}; }

// Gives the full form of the records, so what it reveals depends on whether they were loaded with
// secrets.
Json GetKeysResponse::to_json_dict() const {
  Json list = Json::array();
  for (const KeyData& k : keys) list.push_back(k.to_json_dict());
  return Json{{"keys", std::move(list)}};
}

// Uses the reduced form, so the reply is limited to the three public fields whatever the record
// holds.
Json GetPublicKeyResponse::to_json_dict() const { return Json{{"key", filtered_public_form(key)}}; }

Json GetPublicKeysResponse::to_json_dict() const {
  Json list = Json::array();
  for (const KeyData& k : keys) list.push_back(filtered_public_form(k));
  return Json{{"keys", std::move(list)}};
}

// An unknown fingerprint leaves as an exception, which run_request turns into the key-not-found
// reply.
GetKeyResponse GetKeyRequest::run(Keychain& keychain) const {
  return GetKeyResponse{keychain.get_key(fingerprint.value(), include_secrets)};
}

GetKeysResponse GetKeysRequest::run(Keychain& keychain) const {
  return GetKeysResponse{keychain.get_keys(include_secrets)};
}

// Asks for the record without secrets and takes no such choice from the request; the reduced form
// in the response is a second limit.
GetPublicKeyResponse GetPublicKeyRequest::run(Keychain& keychain) const {
  return GetPublicKeyResponse{keychain.get_key(fingerprint.value(), false)};
}

GetPublicKeysResponse GetPublicKeysRequest::run(Keychain& keychain) const {
  return GetPublicKeysResponse{keychain.get_keys(false)};
}

// Changes the keyring and has nothing to return, so success shows only in the flag that
// run_request adds.
EmptyResponse SetLabelRequest::run(Keychain& keychain) const {
  keychain.set_label(fingerprint.value(), label);
  return {};
}

EmptyResponse DeleteLabelRequest::run(Keychain& keychain) const {
  keychain.delete_label(fingerprint.value());
  return {};
}

// ---- Server ----------------------------------------------------------------------

KeychainServer::KeychainServer(std::optional<std::filesystem::path> daemon_root,
                               std::shared_ptr<Keychain> default_keychain, bool never_prompt)
    : daemon_root_(std::move(daemon_root)), default_keychain_(std::move(default_keychain)) {
  // Replaces the process-wide passphrase console before a default keychain is made below. Reading
  // yields no line, output is dropped and pauses take no time, so code that wants a passphrase
  // cannot hold up the daemon at a terminal.
  if (never_prompt) {
    ruvo::util::PassphraseConsole console;
    console.read_line = []() -> std::optional<std::string> { return std::nullopt; };
    console.write = [](std::string_view) {};
    console.sleep = [](std::chrono::duration<double>) {};
    console.enable_colours = [] {};
    ruvo::util::set_passphrase_console(std::move(console));
  }
  // A keychain passed in is kept; otherwise the default partition is opened.
  if (!default_keychain_) default_keychain_ = std::make_shared<Keychain>();
}

// An absent kc_user or kc_service keeps the default keychain's value, while an explicit null
// selects no user or service. With a default of neither, a kc_user of "alice" selects the
// partition of "alice" without a service. The list of other keychains is reordered even by a
// lookup and is not guarded here, so calls must not overlap.
std::shared_ptr<Keychain> KeychainServer::get_keychain_for_request(const Json& request) {
  std::optional<std::string> user = default_keychain_->user();
  std::optional<std::string> service = default_keychain_->service();
  if (const auto it = request.find("kc_user"); it != request.end()) user = as_optional_text(*it, "kc_user");
  if (const auto it = request.find("kc_service"); it != request.end()) service = as_optional_text(*it, "kc_service");
  // Requests for the default partition share one object and never take a place in the list.
  if (user == default_keychain_->user() && service == default_keychain_->service()) return default_keychain_;

  Partition partition{user, service};
  for (auto it = alt_keychains_.begin(); it != alt_keychains_.end(); ++it) {
    if (it->partition == partition) {
      // splice moves the node itself, so nothing is copied and the entry found becomes the front
      // one. The list thus stays ordered from the most to the least recently used.
      alt_keychains_.splice(alt_keychains_.begin(), alt_keychains_, it);
      return alt_keychains_.front().keychain;
    }
  }
  auto keychain = std::make_shared<Keychain>(user, service);
  // Partition holds its own copies of user and service, so moving it into the list does not affect
  // the keychain built just before.
  alt_keychains_.push_front(AltKeychain{std::move(partition), keychain});
  // Drops the entry that has gone unused longest. A caller that still holds its shared pointer
  // keeps that keychain alive, and a later request for the partition builds a new one.
  if (alt_keychains_.size() > kMaxAltKeychains) alt_keychains_.pop_back();
  return keychain;
}

// Takes the data by value because add_private_key rewrites it before handing it on. Exceptions
// derived from std::exception do not leave this method: they become a reply with success false.
Json KeychainServer::handle_command(std::string_view command, Json data) {
  try {
    // The handlers search members by name, which needs an object, so other JSON values are refused
    // before any of them runs.
    if (!data.is_object()) throw ruvo::TypeError("the request data is not a JSON object");
    if (command == "add_private_key") {
      // Rewrites the request into the form add_key reads and overrides a "private" sent by the
      // caller.
      data["private"] = true;
      // mnemonic_or_pk wins over mnemonic whenever it is present, even as null. contains is asked
      // first because operator[] on a non-const object would create the member. If neither is
      // there the text is null, and add_key answers "missing key information".
      Json key_text = data.contains("mnemonic_or_pk") ? data["mnemonic_or_pk"] : member_or_null(data, "mnemonic");
      data["mnemonic_or_pk"] = std::move(key_text);
      return add_key(data);
    }
    if (command == "add_key") return add_key(data);
    if (command == "check_keys") return check_keys(data);
    if (command == "delete_all_keys") return delete_all_keys(data);
    if (command == "delete_key_by_fingerprint") return delete_key_by_fingerprint(data);
    if (command == "get_all_private_keys") return get_all_private_keys(data);
    if (command == "get_first_private_key") return get_first_private_key(data);
    if (command == "get_key_for_fingerprint") return get_key_for_fingerprint(data);
    if (command == "get_key") return run_request<GetKeyRequest>(data);
    if (command == "get_keys") return run_request<GetKeysRequest>(data);
    if (command == "get_public_key") return run_request<GetPublicKeyRequest>(data);
    if (command == "get_public_keys") return run_request<GetPublicKeysRequest>(data);
    if (command == "set_label") return run_request<SetLabelRequest>(data);
    if (command == "delete_label") return run_request<DeleteLabelRequest>(data);
    // An unknown command gets an empty object, which has no "success" member, and not an error
    // reply.
    return Json::object();
  } catch (const std::exception& error) {
    // A failure of an add may quote the submitted sentence or key: its text
    // goes into the reply only, the log gets its kind.
    if (is_add_command(command)) {
      server_log()->error("Exception in keychain command {}: {}", command, ruvo::util::short_kind_name(error));
    } else {
      server_log()->error("Exception in keychain command {}: {}: {}", command, ruvo::util::short_kind_name(error),
                          error.what());
    }
    // The command is included because the proxy puts it before an error text it does not know, as
    // in "get_keys failed with error: odd".
    return Json{{"success", false}, {"error", error.what()}, {"command", command}};
  }
}

Json KeychainServer::add_key(const Json& request) {
  const auto keychain = get_keychain_for_request(request);
  if (Keychain::is_keyring_locked()) return locked_reply();
  const Json key_text = member_or_null(request, "mnemonic_or_pk");
  // A label of the wrong type throws and is answered by handle_command, while faults in the key
  // text below get a malformed-request reply.
  const auto label = as_optional_text(member_or_null(request, "label"), "label");
  const auto private_it = request.find("private");
  // An absent "private" means a private key. Other values go by their JSON truth and are not
  // refused, unlike the typed fields in run_request.
  const bool private_key = private_it == request.end() || ruvo::util::json_truth(*private_it);
  if (key_text.is_null()) return malformed("missing key information");
  if (!key_text.is_string()) return malformed("invalid key information");

  // Both kinds of key are reduced to the fingerprint of their public key; for a private key that
  // public key is derived first.
  std::uint32_t fingerprint = 0;
  try {
    const auto added = keychain->add_key(key_text.get<std::string>(), label, private_key);
    if (const auto* key = std::get_if<qvrx_rs::PrivateKey>(&added))
      fingerprint = key->get_g1().get_fingerprint();
    else
      fingerprint = std::get<qvrx_rs::G1Element>(added).get_fingerprint();
  } catch (const ruvo::KeyError& error) {
    // The exception text is the word that was not found. It is also sent as a member of its own,
    // so the proxy can hand it on without taking the message apart.
    const std::string word = error.what();
    Json out = failure(KEYCHAIN_ERR_KEYERROR);
    out["error_details"] = Json{{"message", "The word '" + word + "' is incorrect.'"}, {"word", word}};
    return out;
  } catch (const ruvo::ValueError& error) {
    // The log names only the kind because the text may quote the submitted key; the reply carries
    // the full text.
    server_log()->error("Invalid key information in add_key: {}", ruvo::util::short_kind_name(error));
    return failure(error.what());
  }
  // Neither the key nor the sentence is sent back, only the number by which the key can be asked
  // for later.
  return Json{{"success", true}, {"fingerprint", fingerprint}};
}

// The chosen keychain is not used, but choosing it still refuses a kc_user or kc_service of the
// wrong type.
Json KeychainServer::check_keys(const Json& request) {
  (void)get_keychain_for_request(request);
  if (Keychain::is_keyring_locked()) return locked_reply();
  const Json root_text = member_or_null(request, "root_path");
  if (root_text.is_null()) return malformed("missing root_path");
  // The peer must not choose which folder the daemon locks and rewrites:
  // only the daemon's own root, as an absolute path holding its config.
  if (!root_text.is_string()) return malformed("invalid root_path");
  const std::filesystem::path root(root_text.get<std::string>());
  std::error_code ec;
  // Without a configured daemon root every request is refused, and testing it first also guards
  // the later dereference. equivalent compares the folders themselves, so another spelling or a
  // symbolic link to the daemon's root is accepted. The error_code overloads do not throw, and the
  // final test of ec refuses a path that could not be compared.
  if (!daemon_root_ || !root.is_absolute() || !std::filesystem::is_directory(root, ec) ||
      !std::filesystem::is_regular_file(root / "config" / "config.yaml", ec) ||
      !std::filesystem::equivalent(root, *daemon_root_, ec) || ec)
    return malformed("invalid root_path");
  // The check works on the default partition, whatever the request chose.
  Keychain keychain;
  // Runs the installed check; if it throws, the success reply is not reached and handle_command
  // answers.
  run_check_keys(root, keychain);
  return Json{{"success", true}};
}

Json KeychainServer::delete_all_keys(const Json& request) {
  const auto keychain = get_keychain_for_request(request);
  if (Keychain::is_keyring_locked()) return locked_reply();
  // Clears the partition the request chose, not the whole keyring.
  keychain->delete_all_keys();
  return Json{{"success", true}};
}

Json KeychainServer::delete_key_by_fingerprint(const Json& request) {
  const auto keychain = get_keychain_for_request(request);
  if (Keychain::is_keyring_locked()) return locked_reply();
  const Json value = member_or_null(request, "fingerprint");
  if (value.is_null()) return malformed("missing fingerprint");
  // The range is checked before the store is touched, so a text such as "77" is refused as
  // malformed. A valid number goes on, and the result of the deletion is ignored: a fingerprint
  // without a key is still answered with success unless the call throws.
  const auto fingerprint = as_fingerprint(value);
  if (!fingerprint) return malformed("invalid fingerprint");
  (void)keychain->delete_key_by_fingerprint(*fingerprint);
  return Json{{"success", true}};
}

Json KeychainServer::get_all_private_keys(const Json& request) {
  const auto keychain = get_keychain_for_request(request);
  if (Keychain::is_keyring_locked()) return locked_reply();
  // A partition without private keys gives success with an empty array, whereas
  // get_first_private_key answers that there are no keys.
  Json keys = Json::array();
  for (const auto& [key, entropy] : keychain->get_all_private_keys()) keys.push_back(key_object(key, entropy));
  return Json{{"success", true}, {"private_keys", std::move(keys)}};
}

Json KeychainServer::get_first_private_key(const Json& request) {
  const auto keychain = get_keychain_for_request(request);
  if (Keychain::is_keyring_locked()) return locked_reply();
  const auto first = keychain->get_first_private_key();
  if (!first) return failure(KEYCHAIN_ERR_NO_KEYS);
  return Json{{"success", true}, {"private_key", key_object(first->first, first->second)}};
}

// The checks run in a fixed order: an empty partition is reported before the fingerprint is looked
// at. After that an absent fingerprint is an error, null takes the first key, and a number selects
// by match.
Json KeychainServer::get_key_for_fingerprint(const Json& request) {
  const auto keychain = get_keychain_for_request(request);
  if (Keychain::is_keyring_locked()) return locked_reply();
  const auto private_it = request.find("private");
  const bool private_key = private_it == request.end() || ruvo::util::json_truth(*private_it);
  // Secrets are loaded only when the private key is wanted, which is also the default when
  // "private" is absent.
  const std::vector<KeyData> keys = keychain->get_keys(private_key);
  if (keys.empty()) return failure(KEYCHAIN_ERR_NO_KEYS);
  const auto fingerprint_it = request.find("fingerprint");
  // The text names the missing member and reaches the caller as the "error" of the reply that
  // handle_command builds.
  if (fingerprint_it == request.end()) throw ruvo::KeyError("'fingerprint'");
  std::optional<KeyData> selected;
  if (fingerprint_it->is_null()) {
    selected = keys.front();
  } else {
    const auto fingerprint = as_fingerprint(*fingerprint_it);
    if (!fingerprint) return malformed("invalid fingerprint");
    // The listing holds every key of the partition already: a second read
    // (and derivation) of the keyring would give the same record.
    for (const KeyData& key : keys) {
      if (key.fingerprint().value() == *fingerprint) {
        selected = key;
        break;
      }
    }
    if (!selected) return failure(KEYCHAIN_ERR_KEY_NOT_FOUND);
  }
  // The member is part of the reply in both cases and is null for a public key, so the shape stays
  // the same. The record's entropy is read only when secrets were loaded.
  Json entropy = nullptr;
  if (private_key) entropy = hex(selected->entropy());
  return Json{{"success", true}, {"pk", public_key_hex(selected->public_key())}, {"entropy", std::move(entropy)}};
}

// Serves the commands that have a request record. Reading and running are caught separately:
// whatever fails while reading is a malformed request, while a failure in running depends on its
// type. Exceptions that are not keychain ones pass on to handle_command.
template <class Request>
Json KeychainServer::run_request(const Json& request) {
  const auto keychain = get_keychain_for_request(request);
  if (Keychain::is_keyring_locked()) return locked_reply();
  // Optional so that the record can be built inside the try block and still be used after it.
  std::optional<Request> record;
  try {
    check_typed_fields(request);
    record.emplace(ruvo::util::from_json_dict<Request>(request));
  } catch (const std::exception& error) {
    return malformed(error.what());
  }
  Json response;
  try {
    response = record->run(*keychain).to_json_dict();
  } catch (const ruvo::util::KeychainFingerprintNotFound& error) {
    // An unknown fingerprint gets its own error, with the number in the details, so the caller can
    // tell it from a malformed request.
    Json out = failure(KEYCHAIN_ERR_KEY_NOT_FOUND);
    out["error_details"] = Json{{"fingerprint", error.fingerprint()}};
    return out;
  } catch (const ruvo::util::KeychainException& error) {
    return malformed(error.what());
  }
  Json out = Json{{"success", true}};
  // Puts the response's members beside the flag, so a "keys" response becomes an object with
  // "success" and "keys" at the same level. A response member named "success" would overwrite the
  // flag.
  for (auto& [name, value] : response.items()) out[name] = value;
  return out;
}

// The template's body is in this source file, so other translation units can link only to the
// instances listed here. A new request record used from elsewhere needs its own line.
template Json KeychainServer::run_request<GetKeyRequest>(const Json&);
template Json KeychainServer::run_request<GetKeysRequest>(const Json&);
template Json KeychainServer::run_request<GetPublicKeyRequest>(const Json&);
template Json KeychainServer::run_request<GetPublicKeysRequest>(const Json&);
template Json KeychainServer::run_request<SetLabelRequest>(const Json&);
template Json KeychainServer::run_request<DeleteLabelRequest>(const Json&);

}  // namespace ruvo::daemon
