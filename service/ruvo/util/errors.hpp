#pragma once
// The error vocabulary the service shares: the numbered error codes (`Err`),
// which also travel on the wire as the signed 16-bit code of the peer
// protocol's error record, and the exception kinds that carry a code, a
// fingerprint, a label or a path, or only a fixed message.
//
// Every kind here derives from RuvoError, itself a std::runtime_error; the
// plain-word kinds (value error, key error, ...) stay in base/error_kinds.hpp.
// Each kind composes its message once, at construction; the objects are
// immutable afterwards, so any thread may build, throw and read them.
//
// Cancellation of asynchronous work is not an error of these kinds: see
// `Cancelled` and `is_cancellation` at the end of this file.

#include <array>
#include <concepts>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"

namespace ruvo::util {

// X(name, value) for every code, in declaration order.
#define RUVO_ERR_CODES(X) \
  X(DOES_NOT_EXTEND, -1) \
  X(BAD_HEADER_SIGNATURE, -2) \
  X(MISSING_FROM_STORAGE, -3) \
  X(INVALID_PROTOCOL_MESSAGE, -4) \
  X(SELF_CONNECTION, -5) \
  X(INVALID_HANDSHAKE, -6) \
  X(INVALID_ACK, -7) \
  X(INCOMPATIBLE_PROTOCOL_VERSION, -8) \
  X(DUPLICATE_CONNECTION, -9) \
  X(BLOCK_NOT_IN_BLOCKCHAIN, -10) \
  X(NO_PROOF_OF_SPACE_FOUND, -11) \
  X(PEERS_DONT_HAVE_BLOCK, -12) \
  X(MAX_INBOUND_CONNECTIONS_REACHED, -13) \
  X(UNKNOWN, 1) \
  X(INVALID_BLOCK_SOLUTION, 2) \
  X(INVALID_COIN_SOLUTION, 3) \
  X(DUPLICATE_OUTPUT, 4) \
  X(DOUBLE_SPEND, 5) \
  X(UNKNOWN_UNSPENT, 6) \
  X(BAD_AGGREGATE_SIGNATURE, 7) \
  X(WRONG_PUZZLE_HASH, 8) \
  X(BAD_FARMER_COIN_AMOUNT, 9) \
  X(INVALID_CONDITION, 10) \
  X(ASSERT_MY_COIN_ID_FAILED, 11) \
  X(ASSERT_ANNOUNCE_CONSUMED_FAILED, 12) \
  X(ASSERT_HEIGHT_RELATIVE_FAILED, 13) \
  X(ASSERT_HEIGHT_ABSOLUTE_FAILED, 14) \
  X(ASSERT_SECONDS_ABSOLUTE_FAILED, 15) \
  X(COIN_AMOUNT_EXCEEDS_MAXIMUM, 16) \
  X(SEXP_ERROR, 17) \
  X(INVALID_FEE_LOW_FEE, 18) \
  X(MEMPOOL_CONFLICT, 19) \
  X(MINTING_COIN, 20) \
  X(EXTENDS_UNKNOWN_BLOCK, 21) \
  X(COINBASE_NOT_YET_SPENDABLE, 22) \
  X(BLOCK_COST_EXCEEDS_MAX, 23) \
  X(BAD_ADDITION_ROOT, 24) \
  X(BAD_REMOVAL_ROOT, 25) \
  X(INVALID_POSPACE_HASH, 26) \
  X(INVALID_COINBASE_SIGNATURE, 27) \
  X(INVALID_PLOT_SIGNATURE, 28) \
  X(TIMESTAMP_TOO_FAR_IN_PAST, 29) \
  X(TIMESTAMP_TOO_FAR_IN_FUTURE, 30) \
  X(INVALID_TRANSACTIONS_FILTER_HASH, 31) \
  X(INVALID_POSPACE_CHALLENGE, 32) \
  X(INVALID_POSPACE, 33) \
  X(INVALID_HEIGHT, 34) \
  X(INVALID_COINBASE_AMOUNT, 35) \
  X(INVALID_MERKLE_ROOT, 36) \
  X(INVALID_BLOCK_FEE_AMOUNT, 37) \
  X(INVALID_WEIGHT, 38) \
  X(INVALID_TOTAL_ITERS, 39) \
  X(BLOCK_IS_NOT_FINISHED, 40) \
  X(INVALID_NUM_ITERATIONS, 41) \
  X(INVALID_POT, 42) \
  X(INVALID_POT_CHALLENGE, 43) \
  X(INVALID_TRANSACTIONS_GENERATOR_HASH, 44) \
  X(INVALID_POOL_TARGET, 45) \
  X(INVALID_COINBASE_PARENT, 46) \
  X(INVALID_FEES_COIN_PARENT, 47) \
  X(RESERVE_FEE_CONDITION_FAILED, 48) \
  X(NOT_BLOCK_BUT_HAS_DATA, 49) \
  X(IS_TRANSACTION_BLOCK_BUT_NO_DATA, 50) \
  X(INVALID_PREV_BLOCK_HASH, 51) \
  X(INVALID_TRANSACTIONS_INFO_HASH, 52) \
  X(INVALID_FOLIAGE_BLOCK_HASH, 53) \
  X(INVALID_REWARD_COINS, 54) \
  X(INVALID_BLOCK_COST, 55) \
  X(NO_END_OF_SLOT_INFO, 56) \
  X(INVALID_PREV_CHALLENGE_SLOT_HASH, 57) \
  X(INVALID_SUB_EPOCH_SUMMARY_HASH, 58) \
  X(NO_SUB_EPOCH_SUMMARY_HASH, 59) \
  X(SHOULD_NOT_MAKE_CHALLENGE_BLOCK, 60) \
  X(SHOULD_MAKE_CHALLENGE_BLOCK, 61) \
  X(INVALID_CHALLENGE_CHAIN_DATA, 62) \
  X(INVALID_CC_EOS_VDF, 65) \
  X(INVALID_RC_EOS_VDF, 66) \
  X(INVALID_CHALLENGE_SLOT_HASH_RC, 67) \
  X(INVALID_PRIOR_POINT_RC, 68) \
  X(INVALID_DEFICIT, 69) \
  X(INVALID_SUB_EPOCH_SUMMARY, 70) \
  X(INVALID_PREV_SUB_EPOCH_SUMMARY_HASH, 71) \
  X(INVALID_REWARD_CHAIN_HASH, 72) \
  X(INVALID_SUB_EPOCH_OVERFLOW, 73) \
  X(INVALID_NEW_DIFFICULTY, 74) \
  X(INVALID_NEW_SUB_SLOT_ITERS, 75) \
  X(INVALID_CC_SP_VDF, 76) \
  X(INVALID_RC_SP_VDF, 77) \
  X(INVALID_CC_SIGNATURE, 78) \
  X(INVALID_RC_SIGNATURE, 79) \
  X(CANNOT_MAKE_CC_BLOCK, 80) \
  X(INVALID_RC_SP_PREV_IP, 81) \
  X(INVALID_RC_IP_PREV_IP, 82) \
  X(INVALID_IS_TRANSACTION_BLOCK, 83) \
  X(INVALID_URSB_HASH, 84) \
  X(OLD_POOL_TARGET, 85) \
  X(INVALID_POOL_SIGNATURE, 86) \
  X(INVALID_FOLIAGE_BLOCK_PRESENCE, 87) \
  X(INVALID_CC_IP_VDF, 88) \
  X(INVALID_RC_IP_VDF, 89) \
  X(IP_SHOULD_BE_NONE, 90) \
  X(INVALID_REWARD_BLOCK_HASH, 91) \
  X(INVALID_MADE_NON_OVERFLOW_INFUSIONS, 92) \
  X(NO_OVERFLOWS_IN_FIRST_SUB_SLOT_NEW_EPOCH, 93) \
  X(MEMPOOL_NOT_INITIALIZED, 94) \
  X(SHOULD_NOT_HAVE_ICC, 95) \
  X(SHOULD_HAVE_ICC, 96) \
  X(INVALID_ICC_VDF, 97) \
  X(INVALID_ICC_HASH_CC, 98) \
  X(INVALID_ICC_HASH_RC, 99) \
  X(INVALID_ICC_EOS_VDF, 100) \
  X(INVALID_SP_INDEX, 101) \
  X(TOO_MANY_BLOCKS, 102) \
  X(INVALID_CC_CHALLENGE, 103) \
  X(INVALID_PREFARM, 104) \
  X(ASSERT_SECONDS_RELATIVE_FAILED, 105) \
  X(BAD_COINBASE_SIGNATURE, 106) \
  X(NO_TRANSACTIONS_WHILE_SYNCING, 108) \
  X(ALREADY_INCLUDING_TRANSACTION, 109) \
  X(INCOMPATIBLE_NETWORK_ID, 110) \
  X(PRE_SOFT_FORK_MAX_GENERATOR_SIZE, 111) \
  X(INVALID_REQUIRED_ITERS, 112) \
  X(TOO_MANY_GENERATOR_REFS, 113) \
  X(ASSERT_MY_PARENT_ID_FAILED, 114) \
  X(ASSERT_MY_PUZZLEHASH_FAILED, 115) \
  X(ASSERT_MY_AMOUNT_FAILED, 116) \
  X(GENERATOR_RUNTIME_ERROR, 117) \
  X(INVALID_COST_RESULT, 118) \
  X(INVALID_TRANSACTIONS_GENERATOR_REFS_ROOT, 119) \
  X(FUTURE_GENERATOR_REFS, 120) \
  X(GENERATOR_REF_HAS_NO_GENERATOR, 121) \
  X(DOUBLE_SPEND_IN_FORK, 122) \
  X(INVALID_FEE_TOO_CLOSE_TO_ZERO, 123) \
  X(COIN_AMOUNT_NEGATIVE, 124) \
  X(INTERNAL_PROTOCOL_ERROR, 125) \
  X(INVALID_SPEND_BUNDLE, 126) \
  X(FAILED_GETTING_GENERATOR_MULTIPROCESSING, 127) \
  X(ASSERT_BEFORE_SECONDS_ABSOLUTE_FAILED, 128) \
  X(ASSERT_BEFORE_SECONDS_RELATIVE_FAILED, 129) \
  X(ASSERT_BEFORE_HEIGHT_ABSOLUTE_FAILED, 130) \
  X(ASSERT_BEFORE_HEIGHT_RELATIVE_FAILED, 131) \
  X(ASSERT_CONCURRENT_SPEND_FAILED, 132) \
  X(ASSERT_CONCURRENT_PUZZLE_FAILED, 133) \
  X(IMPOSSIBLE_SECONDS_RELATIVE_CONSTRAINTS, 134) \
  X(IMPOSSIBLE_SECONDS_ABSOLUTE_CONSTRAINTS, 135) \
  X(IMPOSSIBLE_HEIGHT_RELATIVE_CONSTRAINTS, 136) \
  X(IMPOSSIBLE_HEIGHT_ABSOLUTE_CONSTRAINTS, 137) \
  X(ASSERT_MY_BIRTH_SECONDS_FAILED, 138) \
  X(ASSERT_MY_BIRTH_HEIGHT_FAILED, 139) \
  X(ASSERT_EPHEMERAL_FAILED, 140) \
  X(EPHEMERAL_RELATIVE_CONDITION, 141) \
  X(INVALID_SOFTFORK_CONDITION, 142) \
  X(INVALID_SOFTFORK_COST, 143) \
  X(TOO_MANY_ANNOUNCEMENTS, 144) \
  X(INVALID_MESSAGE_MODE, 145) \
  X(INVALID_COIN_ID, 146) \
  X(MESSAGE_NOT_SENT_OR_RECEIVED, 147) \

  /* end of codes */

// The error codes. Members compare with members; take the wire integer
// explicitly with `err_value`.
enum class Err : std::int16_t {
#define RUVO_ERR_MEMBER(name, value) name = (value),
  RUVO_ERR_CODES(RUVO_ERR_MEMBER)
#undef RUVO_ERR_MEMBER
};

namespace detail {
struct ErrEntry {
  Err code;
  std::string_view name;
};
inline constexpr std::array kErrTable{
#define RUVO_ERR_ENTRY(name, value) ErrEntry{Err::name, #name},
    RUVO_ERR_CODES(RUVO_ERR_ENTRY)
#undef RUVO_ERR_ENTRY
};
}  // namespace detail

// Every member, in declaration order (-1 down to -13, then 1 up to 147).
inline constexpr std::array<Err, detail::kErrTable.size()> all_errs() {
  std::array<Err, detail::kErrTable.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = detail::kErrTable[i].code;
  return out;
}

// The wire integer of a member.
constexpr std::int16_t err_value(Err code) { return static_cast<std::int16_t>(code); }

// The member's name, e.g. "INVALID_HANDSHAKE". A value outside the table
// (only reachable through a cast) gives "".
constexpr std::string_view err_name(Err code) {
  for (const auto& entry : detail::kErrTable)
    if (entry.code == code) return entry.name;
  return {};
}

// The text form: "Err." followed by the name.
std::string to_string(Err code);

// Lookups from a wire integer or a name; nullopt when no member matches.
std::optional<Err> err_from_value(std::int64_t value);
std::optional<Err> err_from_name(std::string_view name);

// The quoted form of a text, as error messages show texts and paths (the
// quoted text of ruvo/util/pyrepr.hpp): between single quotes, or double
// quotes when the text holds a single quote and no double quote; backslash,
// the enclosing quote, tab, line feed and carriage return escaped; other
// non-printable characters as \xNN, \uNNNN or \UNNNNNNNN; everything else
// (non-ASCII included) unchanged.
std::string quoted_form(std::string_view text);

// One item of the detail list of ConsensusError and ProtocolError. A text is
// shown in its quoted form, an integer in decimal; other values are given as
// their already made representation text (`ErrorDetail::repr`).
class ErrorDetail {
 public:
  ErrorDetail(std::string text) : value_(std::move(text)) {}  // NOLINT: implicit on purpose
  ErrorDetail(const char* text) : value_(std::string(text)) {}  // NOLINT
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  ErrorDetail(I number) {  // NOLINT
    if constexpr (std::is_signed_v<I>)
      value_ = static_cast<std::int64_t>(number);
    else
      value_ = static_cast<std::uint64_t>(number);
  }
  static ErrorDetail repr(std::string representation) {
    ErrorDetail detail{std::string{}};
    detail.value_ = Repr{std::move(representation)};
    return detail;
  }

  // The representation text of the item within the list text.
  std::string repr_text() const;

  // The text, when the item is a text; else nullptr.
  const std::string* text() const { return std::get_if<std::string>(&value_); }

  bool operator==(const ErrorDetail&) const = default;

 private:
  struct Repr {
    std::string text;
    bool operator==(const Repr&) const = default;
  };
  std::variant<std::string, std::int64_t, std::uint64_t, Repr> value_;
};

using ErrorDetails = std::vector<ErrorDetail>;

// "[" + the items' representation texts joined by ", " + "]".
std::string list_text(const ErrorDetails& details);

// The base of every kind of this file. `code` is the kind's error code;
// kinds without a code of their own (keychain kinds, InvalidPathError) carry
// UNKNOWN, the general code.
class RuvoError : public std::runtime_error {
 public:
  explicit RuvoError(const std::string& message, Err code = Err::UNKNOWN)
      : std::runtime_error(message), code_(code) {}
  Err code() const noexcept { return code_; }

 private:
  Err code_;
};

// "Error code: " + name + " " + error_msg.
class ValidationError : public RuvoError {
 public:
  explicit ValidationError(Err code, std::string error_msg = {});
  const std::string& error_msg() const noexcept { return error_msg_; }

 private:
  std::string error_msg_;
};

// Always TIMESTAMP_TOO_FAR_IN_FUTURE; "Error code: Err.TIMESTAMP_TOO_FAR_IN_FUTURE".
class TimestampError : public RuvoError {
 public:
  TimestampError();
};

// "Error code: " + name + " " + list text of errors. A peer that causes it is banned.
class ConsensusError : public RuvoError {
 public:
  explicit ConsensusError(Err code, ErrorDetails errors = {});
  const ErrorDetails& errors() const noexcept { return errors_; }

 private:
  ErrorDetails errors_;
};

// A peer broke the protocol. "Error code: " + name + " " + list text of errors.
class ProtocolError : public RuvoError {
 public:
  explicit ProtocolError(Err code, ErrorDetails errors = {});
  const ErrorDetails& errors() const noexcept { return errors_; }

 private:
  ErrorDetails errors_;
};

// A request handler's failure that is answered with an error record.
// Message: name + ": " + message.
class ApiError : public RuvoError {
 public:
  ApiError(Err code, std::string message, std::optional<ruvo::Bytes> data = std::nullopt);
  const std::string& message() const noexcept { return message_; }
  const std::optional<ruvo::Bytes>& data() const noexcept { return data_; }

 private:
  std::string message_;
  std::optional<ruvo::Bytes> data_;
};

// Message: error_message + ": " + quoted form of the path's text.
class InvalidPathError : public RuvoError {
 public:
  InvalidPathError(std::filesystem::path path, const std::string& error_message);
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

// The RPC server that the command line's client tried to reach did not answer.
class CliRpcConnectionError : public RuvoError {
 public:
  explicit CliRpcConnectionError(const std::string& message) : RuvoError(message) {}
};

// The base of every keychain kind; its message is the raiser's text (empty
// when none is given).
class KeychainException : public RuvoError {
 public:
  explicit KeychainException(const std::string& message = {}) : RuvoError(message) {}
};

#define RUVO_PLAIN_KEYCHAIN_KIND(Kind)                                       \
  class Kind : public KeychainException {                                    \
   public:                                                                   \
    explicit Kind(const std::string& message = {}) : KeychainException(message) {} \
  };
RUVO_PLAIN_KEYCHAIN_KIND(KeychainIsLocked)
RUVO_PLAIN_KEYCHAIN_KIND(KeychainSecretsMissing)
RUVO_PLAIN_KEYCHAIN_KIND(KeychainNotSet)
RUVO_PLAIN_KEYCHAIN_KIND(KeychainIsEmpty)
RUVO_PLAIN_KEYCHAIN_KIND(KeychainKeyNotFound)
RUVO_PLAIN_KEYCHAIN_KIND(KeychainMalformedRequest)
RUVO_PLAIN_KEYCHAIN_KIND(KeychainMalformedResponse)
RUVO_PLAIN_KEYCHAIN_KIND(KeychainLockTimeout)
#undef RUVO_PLAIN_KEYCHAIN_KIND

// "KeyData mismatch for: " + data_type.
class KeychainKeyDataMismatch : public KeychainException {
 public:
  explicit KeychainKeyDataMismatch(const std::string& data_type);
};

// "Invalid current passphrase".
class KeychainCurrentPassphraseIsInvalid : public KeychainException {
 public:
  KeychainCurrentPassphraseIsInvalid();
};

// "maximum passphrase attempts reached".
class KeychainMaxUnlockAttempts : public KeychainException {
 public:
  KeychainMaxUnlockAttempts();
};

// "Failed to connect to keychain service".
class KeychainProxyConnectionFailure : public KeychainException {
 public:
  KeychainProxyConnectionFailure();
};

// "Could not reconnect to keychain service in 30 seconds."
class KeychainProxyConnectionTimeout : public KeychainException {
 public:
  KeychainProxyConnectionTimeout();
};

// "user " + quoted user + " not found for service " + quoted service.
// Note the argument order: service first, as the raisers pass them.
class KeychainUserNotFound : public KeychainException {
 public:
  KeychainUserNotFound(const std::string& service, const std::string& user);
};

// "fingerprint " + quoted decimal fingerprint + " " + message.
class KeychainFingerprintError : public KeychainException {
 public:
  KeychainFingerprintError(std::int64_t fingerprint, const std::string& message);
  std::int64_t fingerprint() const noexcept { return fingerprint_; }

 private:
  std::int64_t fingerprint_;
};

// As KeychainFingerprintError with the message "not found".
class KeychainFingerprintNotFound : public KeychainFingerprintError {
 public:
  explicit KeychainFingerprintNotFound(std::int64_t fingerprint);
};

// As KeychainFingerprintError with the message "already exists".
class KeychainFingerprintExists : public KeychainFingerprintError {
 public:
  explicit KeychainFingerprintExists(std::int64_t fingerprint);
};

// Message: `error`, unchanged.
class KeychainLabelError : public KeychainException {
 public:
  KeychainLabelError(std::string label, const std::string& error);
  const std::string& label() const noexcept { return label_; }

 private:
  std::string label_;
};

// Message: `error`, unchanged.
class KeychainLabelInvalid : public KeychainLabelError {
 public:
  KeychainLabelInvalid(std::string label, const std::string& error)
      : KeychainLabelError(std::move(label), error) {}
};

// "label " + quoted label + " already exists for fingerprint " + quoted decimal fingerprint.
class KeychainLabelExists : public KeychainLabelError {
 public:
  KeychainLabelExists(std::string label, std::int64_t fingerprint);
  std::int64_t fingerprint() const noexcept { return fingerprint_; }

 private:
  std::int64_t fingerprint_;
};

// The cancellation of a piece of asynchronous work, when it is not reported
// through Asio's operation_aborted. It deliberately does not derive from
// std::exception, so `catch (const std::exception&)` never swallows it.
class Cancelled {
 public:
  Cancelled() = default;
};

// True when the error is a cancellation: a `Cancelled`, or a
// boost::system::system_error / std::system_error whose code is
// operation_aborted (ECANCELED). Handlers that catch broadly must rethrow
// such errors unchanged.
bool is_cancellation(const std::exception_ptr& error) noexcept;
bool is_cancellation(const std::exception& error) noexcept;

}  // namespace ruvo::util
