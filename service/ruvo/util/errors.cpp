#include "ruvo/util/errors.hpp"

#include <cstdio>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <unicode/uchar.h>

namespace ruvo::util {

namespace {

// One code point decoded from UTF-8, or -1 for a byte that starts no valid
// sequence (then `length` is 1).
struct Decoded {
  char32_t code_point;
  bool valid;
  std::size_t length;
};

Decoded decode_utf8(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, true, 1};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return {0, false, 1};
  }
  if (at + length > text.size()) return {0, false, 1};
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    if ((next & 0xC0) != 0x80) return {0, false, 1};
    value = (value << 6) | (next & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return {0, false, 1};
  return {value, true, length};
}

bool is_printable(char32_t code_point) {
  if (code_point == U' ') return true;
  switch (u_charType(static_cast<UChar32>(code_point))) {
    case U_UNASSIGNED:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_escape(std::string& out, char32_t code_point) {
  char buffer[16];
  if (code_point < 0x100)
    std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(code_point));
  else if (code_point < 0x10000)
    std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(code_point));
  else
    std::snprintf(buffer, sizeof buffer, "\\U%08x", static_cast<unsigned>(code_point));
  out += buffer;
}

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

std::optional<Err> err_from_value(std::int64_t value) {
  for (const auto& entry : detail::kErrTable)
    if (err_value(entry.code) == value) return entry.code;
  return std::nullopt;
}

std::optional<Err> err_from_name(std::string_view name) {
  for (const auto& entry : detail::kErrTable)
    if (entry.name == name) return entry.code;
  return std::nullopt;
}

std::string quoted_form(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (std::size_t at = 0; at < text.size();) {
    const Decoded decoded = decode_utf8(text, at);
    if (!decoded.valid) {
      append_escape(out, static_cast<unsigned char>(text[at]));
      at += 1;
      continue;
    }
    const char32_t c = decoded.code_point;
    if (c == U'\\') {
      out += "\\\\";
    } else if (c == static_cast<char32_t>(quote)) {
      out += '\\';
      out += quote;
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (!is_printable(c)) {
      append_escape(out, c);
    } else {
      out.append(text.substr(at, decoded.length));
    }
    at += decoded.length;
  }
  out += quote;
  return out;
}

std::string ErrorDetail::repr_text() const {
  struct Visitor {
    std::string operator()(const std::string& text) const { return quoted_form(text); }
    std::string operator()(std::int64_t number) const { return std::to_string(number); }
    std::string operator()(std::uint64_t number) const { return std::to_string(number); }
    std::string operator()(const Repr& repr) const { return repr.text; }
  };
  return std::visit(Visitor{}, value_);
}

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

TimestampError::TimestampError()
    : RuvoError("Error code: " + to_string(Err::TIMESTAMP_TOO_FAR_IN_FUTURE),
                Err::TIMESTAMP_TOO_FAR_IN_FUTURE) {}

ConsensusError::ConsensusError(Err code, ErrorDetails errors)
    : RuvoError(code_message(code, list_text(errors)), code), errors_(std::move(errors)) {}

ProtocolError::ProtocolError(Err code, ErrorDetails errors)
    : RuvoError(code_message(code, list_text(errors)), code), errors_(std::move(errors)) {}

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

KeychainUserNotFound::KeychainUserNotFound(const std::string& service, const std::string& user)
    : KeychainException("user " + quoted_form(user) + " not found for service " +
                        quoted_form(service)) {}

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

KeychainLabelExists::KeychainLabelExists(std::string label, std::int64_t fingerprint)
    : KeychainLabelError(label, "label " + quoted_form(label) + " already exists for fingerprint " +
                                    quoted_form(std::to_string(fingerprint))),
      fingerprint_(fingerprint) {}

bool is_cancellation(const std::exception& error) noexcept {
  if (const auto* boost_error = dynamic_cast<const boost::system::system_error*>(&error))
    return boost_error->code() == boost::asio::error::operation_aborted ||
           boost_error->code() == boost::system::errc::operation_canceled;
  if (const auto* std_error = dynamic_cast<const std::system_error*>(&error))
    return std_error->code() == std::errc::operation_canceled;
  return false;
}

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
