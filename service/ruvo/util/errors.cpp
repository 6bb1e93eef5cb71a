/*
 * Builds the messages of the exception kinds, looks up error codes and recognises cancellation.
 * Most coded kinds go through code_message, and detail lists are first turned to text by
 * list_text, which asks the items for their own form. The constructors compose the message in the
 * base initialiser, which runs before the members take over the arguments; moving an argument
 * earlier would leave the message with an emptied text.
 */
#include "ruvo/util/errors.hpp"

#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "ruvo/util/pyrepr.hpp"

namespace ruvo::util {

namespace {

// The space before the tail is written even when the tail is empty: INVALID_WEIGHT without text
// gives "Error code: INVALID_WEIGHT " with a trailing space.
std::string code_message(Err code, std::string_view tail) {
  std::string text = "Error code: ";
  text += err_name(code);
  text += ' ';
  text += tail;
  return text;
}

}  // namespace

std::string to_string(Err code) {
  std::string text = "Err.";
  text += err_name(code);
  return text;
}

// The comparison is done in 64 bits, so 65537 is not cut down to 1. Numbers in the table's gaps,
// such as 0, 63 and 107, give nullopt.
std::optional<Err> err_from_value(std::int64_t value) {
  for (const auto& entry : detail::kErrTable)
    if (err_value(entry.code) == value) return entry.code;
  return std::nullopt;
}

// The match is exact and takes the bare name: "UNKNOWN" is found, "Err.UNKNOWN", as to_string
// writes it, is not.
std::optional<Err> err_from_name(std::string_view name) {
  for (const auto& entry : detail::kErrTable)
    if (entry.name == name) return entry.code;
  return std::nullopt;
}

std::string quoted_form(std::string_view text) { return py_str(text); }

std::string ErrorDetail::repr_text() const {
  struct Visitor {
    std::string operator()(const std::string& text) const { return quoted_form(text); }
    std::string operator()(std::int64_t number) const { return std::to_string(number); }
    std::string operator()(std::uint64_t number) const { return std::to_string(number); }
    // Already a representation, so it is not quoted again.
    std::string operator()(const Repr& repr) const { return repr.text; }
  };
  return std::visit(Visitor{}, value_);
}

// The text "a", the number 5 and a repr of "None" give "['a', 5, None]"; an empty list gives "[]".
std::string list_text(const ErrorDetails& details) {
  std::string text = "[";
  for (std::size_t i = 0; i < details.size(); ++i) {
    if (i > 0) text += ", ";
    text += details[i].repr_text();
  }
  text += ']';
  return text;
}

ValidationError::ValidationError(Err code, std::string error_msg)
    : RuvoError(code_message(code, error_msg), code), error_msg_(std::move(error_msg)) {}

// Uses to_string instead of code_message, so this message has the "Err." prefix and no tail.
TimestampError::TimestampError()
    : RuvoError("Error code: " + to_string(Err::TIMESTAMP_TOO_FAR_IN_FUTURE),
                Err::TIMESTAMP_TOO_FAR_IN_FUTURE) {}

ConsensusError::ConsensusError(Err code, ErrorDetails errors)
    : RuvoError(code_message(code, list_text(errors)), code), errors_(std::move(errors)) {}

ProtocolError::ProtocolError(Err code, ErrorDetails errors)
    : RuvoError(code_message(code, list_text(errors)), code), errors_(std::move(errors)) {}

// The message starts with the bare name, without "Error code: "; message_ keeps the text without
// that prefix.
ApiError::ApiError(Err code, std::string message, std::optional<ruvo::Bytes> data)
    : RuvoError(std::string(err_name(code)) + ": " + message, code),
      message_(std::move(message)),
      data_(std::move(data)) {}

InvalidPathError::InvalidPathError(std::filesystem::path path, const std::string& error_message)
    : RuvoError(error_message + ": " + quoted_form(path.string())), path_(std::move(path)) {}

KeychainKeyDataMismatch::KeychainKeyDataMismatch(const std::string& data_type)
    : KeychainException("KeyData mismatch for: " + data_type) {}

KeychainCurrentPassphraseIsInvalid::KeychainCurrentPassphraseIsInvalid()
    : KeychainException("Invalid current passphrase") {}

KeychainMaxUnlockAttempts::KeychainMaxUnlockAttempts()
    : KeychainException("maximum passphrase attempts reached") {}

KeychainProxyConnectionFailure::KeychainProxyConnectionFailure()
    : KeychainException("Failed to connect to keychain service") {}

KeychainProxyConnectionTimeout::KeychainProxyConnectionTimeout()
    : KeychainException("Could not reconnect to keychain service in 30 seconds.") {}

// The message names the user first although the service is the first argument; both are strings,
// so swapped arguments would compile.
KeychainUserNotFound::KeychainUserNotFound(const std::string& service, const std::string& user)
    : KeychainException("user " + quoted_form(user) + " not found for service " +
                        quoted_form(service)) {}

// The number is quoted like a text: 123 with "not found" gives "fingerprint '123' not found".
KeychainFingerprintError::KeychainFingerprintError(std::int64_t fingerprint,
                                                   const std::string& message)
    : KeychainException("fingerprint " + quoted_form(std::to_string(fingerprint)) + " " + message),
      fingerprint_(fingerprint) {}

KeychainFingerprintNotFound::KeychainFingerprintNotFound(std::int64_t fingerprint)
    : KeychainFingerprintError(fingerprint, "not found") {}

KeychainFingerprintExists::KeychainFingerprintExists(std::int64_t fingerprint)
    : KeychainFingerprintError(fingerprint, "already exists") {}

KeychainLabelError::KeychainLabelError(std::string label, const std::string& error)
    : KeychainException(error), label_(std::move(label)) {}

// The label is copied, not moved, into the base: the second argument reads it too, and the order
// in which arguments are evaluated is not fixed.
KeychainLabelExists::KeychainLabelExists(std::string label, std::int64_t fingerprint)
    : KeychainLabelError(label, "label " + quoted_form(label) + " already exists for fingerprint " +
                                    quoted_form(std::to_string(fingerprint))),
      fingerprint_(fingerprint) {}

bool is_cancellation(const std::exception& error) noexcept {
  // Asio's own code is tested as well as the generic condition, which codes of other categories
  // can also match.
  if (const auto* boost_error = dynamic_cast<const boost::system::system_error*>(&error))
    return boost_error->code() == boost::asio::error::operation_aborted ||
           boost_error->code() == boost::system::errc::operation_canceled;
  // std::errc is compared as a condition, so an equivalent code of another category counts too.
  if (const auto* std_error = dynamic_cast<const std::system_error*>(&error))
    return std_error->code() == std::errc::operation_canceled;
  return false;
}

// The type behind an exception_ptr can be learnt only by rethrowing it. Cancelled needs its own
// handler, as it is no std::exception, and the last handler keeps foreign types from escaping this
// noexcept function. A null pointer is no cancellation.
bool is_cancellation(const std::exception_ptr& error) noexcept {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const Cancelled&) {
    return true;
  } catch (const std::exception& e) {
    return is_cancellation(e);
  } catch (...) {
    return false;
  }
}

}  // namespace ruvo::util
