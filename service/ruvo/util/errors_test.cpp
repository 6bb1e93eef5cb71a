/*
 * Checks the error-code table and its lookups, the quoting of text inside messages, the wording
 * and attributes of the exception types, which handlers catch them, and how cancellation is told
 * apart from other failures. Several tests walk a local table of cases, so a new code or exception
 * is covered by adding a row. The quoting rules tested on their own also shape some of the
 * expected exception messages, so a change to them can fail both tests. The tests share no state
 * and can run in any order.
 */
#include "ruvo/util/errors.hpp"

#include <set>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

namespace {

using namespace ruvo::util;

// The checks together fix the exact set of numbers: -13 to -1 gives 13 values and 1 to 147 gives
// 147, and without 63, 64 and 107 that leaves 13 + 144 = 157. A new code needs the size, and
// perhaps the ranges or the list of missing values, changed with it.
TEST(Err, TableHoldsEveryCodeOnceInDeclarationOrder) {
  // constexpr makes the build fail if the table can no longer be made at compile time.
  constexpr auto codes = all_errs();
  // A wrong size ends the test here, before the ends of the table are read.
  ASSERT_EQ(codes.size(), 157u);
  EXPECT_EQ(codes.front(), Err::DOES_NOT_EXTEND);
  EXPECT_EQ(codes.back(), Err::MESSAGE_NOT_SENT_OR_RECEIVED);
  std::set<int> values;
  for (Err code : codes) {
    const int value = err_value(code);
    EXPECT_TRUE(values.insert(value).second) << value;
    EXPECT_TRUE((value >= -13 && value <= -1) || (value >= 1 && value <= 147)) << value;
    EXPECT_EQ(err_from_value(value), code);
    EXPECT_EQ(err_from_name(err_name(code)), code);
  }
  for (int missing : {0, 63, 64, 107, -14, 148}) EXPECT_EQ(err_from_value(missing), std::nullopt);
}

// Literal numbers catch what the round trips can't: two codes that swapped values would still map
// back to themselves. The rows include both ends of each range and the neighbours of the gaps,
// such as 62 and 65 around 63 and 64.
TEST(Err, NumbersAndNames) {
  struct Case {
    Err code;
    int value;
    const char* name;
  };
  const Case cases[] = {
      {Err::DOES_NOT_EXTEND, -1, "DOES_NOT_EXTEND"},
      {Err::INVALID_HANDSHAKE, -6, "INVALID_HANDSHAKE"},
      {Err::INCOMPATIBLE_PROTOCOL_VERSION, -8, "INCOMPATIBLE_PROTOCOL_VERSION"},
      {Err::MAX_INBOUND_CONNECTIONS_REACHED, -13, "MAX_INBOUND_CONNECTIONS_REACHED"},
      {Err::UNKNOWN, 1, "UNKNOWN"},
      {Err::BLOCK_COST_EXCEEDS_MAX, 23, "BLOCK_COST_EXCEEDS_MAX"},
      {Err::TIMESTAMP_TOO_FAR_IN_FUTURE, 30, "TIMESTAMP_TOO_FAR_IN_FUTURE"},
      {Err::INVALID_CHALLENGE_CHAIN_DATA, 62, "INVALID_CHALLENGE_CHAIN_DATA"},
      {Err::INVALID_CC_EOS_VDF, 65, "INVALID_CC_EOS_VDF"},
      {Err::BAD_COINBASE_SIGNATURE, 106, "BAD_COINBASE_SIGNATURE"},
      {Err::NO_TRANSACTIONS_WHILE_SYNCING, 108, "NO_TRANSACTIONS_WHILE_SYNCING"},
      {Err::INCOMPATIBLE_NETWORK_ID, 110, "INCOMPATIBLE_NETWORK_ID"},
      {Err::INTERNAL_PROTOCOL_ERROR, 125, "INTERNAL_PROTOCOL_ERROR"},
      {Err::MESSAGE_NOT_SENT_OR_RECEIVED, 147, "MESSAGE_NOT_SENT_OR_RECEIVED"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err_value(c.code), c.value) << c.name;
    EXPECT_EQ(err_name(c.code), c.name);
    EXPECT_EQ(to_string(c.code), std::string("Err.") + c.name);
  }
}

// The expected forms follow Python's repr(): single quotes by default, double quotes if the text
// holds a single quote but no double one, and single quotes with the inner one escaped if it holds
// both.
TEST(QuotedForm, QuotesAndEscapes) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"abc", "'abc'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"it's \"x\"", "'it\\'s \"x\"'"},
      {"C:\\Users\\u", "'C:\\\\Users\\\\u'"},
      {"a\tb\nc\rd", "'a\\tb\\nc\\rd'"},
      {std::string("\x01\x7f", 2), "'\\x01\\x7f'"},
      {"\xc3\xa4", "'\xc3\xa4'"},                // ä stays
      {"\xc2\xa0", "'\\xa0'"},                   // no-break space is a separator
      {"\xe2\x80\xa8", "'\\u2028'"},             // line separator
      {"\xef\xbb\xbf", "'\\ufeff'"},             // format character
      {"\xff", "'\\xff'"},                       // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_form(c.text), c.quoted) << c.text;
}

TEST(ExceptionKinds, MessagesAndAttributes) {
  struct Case {
    // A std::string copy is needed because what() points into a temporary exception that is gone
    // once the array is built.
    std::string message;
    std::string expected;
  };
  // In a detail list strings are quoted, numbers are bare and ErrorDetail::repr text goes in
  // unchanged. A ValidationError without text keeps the space after its code.
  const Case cases[] = {
      {ValidationError(Err::UNKNOWN).what(), "Error code: UNKNOWN "},
      {ValidationError(Err::BLOCK_COST_EXCEEDS_MAX, "too big").what(),
       "Error code: BLOCK_COST_EXCEEDS_MAX too big"},
      {TimestampError().what(), "Error code: Err.TIMESTAMP_TOO_FAR_IN_FUTURE"},
      {ProtocolError(Err::INVALID_HANDSHAKE).what(), "Error code: INVALID_HANDSHAKE []"},
      {ProtocolError(Err::INVALID_HANDSHAKE, {"abc", 5}).what(),
       "Error code: INVALID_HANDSHAKE ['abc', 5]"},
      {ConsensusError(Err::INVALID_POSPACE, {ErrorDetail::repr("<G1Element 01>"), -2}).what(),
       "Error code: INVALID_POSPACE [<G1Element 01>, -2]"},
      {ApiError(Err::UNKNOWN, "no plot").what(), "UNKNOWN: no plot"},
      {InvalidPathError("C:\\a\\b", "Bad path").what(), "Bad path: 'C:\\\\a\\\\b'"},
      {KeychainKeyDataMismatch("fingerprint").what(), "KeyData mismatch for: fingerprint"},
      {KeychainCurrentPassphraseIsInvalid().what(), "Invalid current passphrase"},
      {KeychainMaxUnlockAttempts().what(), "maximum passphrase attempts reached"},
      {KeychainProxyConnectionFailure().what(), "Failed to connect to keychain service"},
      {KeychainProxyConnectionTimeout().what(),
       "Could not reconnect to keychain service in 30 seconds."},
      {KeychainUserNotFound("svc", "bob").what(), "user 'bob' not found for service 'svc'"},
      {KeychainFingerprintNotFound(1234).what(), "fingerprint '1234' not found"},
      {KeychainFingerprintExists(-7).what(), "fingerprint '-7' already exists"},
      {KeychainLabelInvalid("x", "label too long").what(), "label too long"},
      {KeychainLabelExists("bob's", 9).what(),
       "label \"bob's\" already exists for fingerprint '9'"},
      {KeychainIsLocked().what(), ""},
      {KeychainNotSet("not set").what(), "not set"},
      {CliRpcConnectionError("refused").what(), "refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message, c.expected);

  const ProtocolError protocol(Err::INVALID_HANDSHAKE);
  EXPECT_EQ(protocol.code(), Err::INVALID_HANDSHAKE);
  EXPECT_TRUE(protocol.errors().empty());
  EXPECT_EQ(ValidationError(Err::UNKNOWN).error_msg(), "");
  EXPECT_EQ(TimestampError().code(), Err::TIMESTAMP_TOO_FAR_IN_FUTURE);
  const ApiError api(Err::UNKNOWN, "m");
  EXPECT_FALSE(api.data().has_value());
  // Comparing with a plain value also fails if data() is empty. The extra parentheses keep the
  // macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(ApiError(Err::UNKNOWN, "m", ruvo::Bytes{1, 2}).data(), (ruvo::Bytes{1, 2}));
  EXPECT_EQ(KeychainFingerprintNotFound(1234).fingerprint(), 1234);
  const KeychainLabelExists exists("bob", 9);
  EXPECT_EQ(exists.label(), "bob");
  EXPECT_EQ(exists.fingerprint(), 9);
}

TEST(ExceptionKinds, HandlersCatchTheirFamilies) {
  // The argument is taken by value with its own type, so throw raises exactly that class and not a
  // sliced base.
  const auto caught_as_fingerprint_error = [](auto error) {
    try {
      throw error;
    } catch (const KeychainFingerprintError&) {
      return true;
    } catch (...) {
      return false;
    }
  };
  EXPECT_TRUE(caught_as_fingerprint_error(KeychainFingerprintNotFound(1)));
  EXPECT_TRUE(caught_as_fingerprint_error(KeychainFingerprintExists(1)));
  // Carrying a fingerprint doesn't make an error part of the fingerprint family.
  EXPECT_FALSE(caught_as_fingerprint_error(KeychainLabelExists("a", 1)));

  const auto caught_as_keychain = [](auto error) {
    try {
      throw error;
    } catch (const KeychainException&) {
      return true;
    } catch (...) {
      return false;
    }
  };
  EXPECT_TRUE(caught_as_keychain(KeychainLabelInvalid("a", "b")));
  EXPECT_TRUE(caught_as_keychain(KeychainLockTimeout()));
  EXPECT_TRUE(caught_as_keychain(KeychainUserNotFound("s", "u")));
  EXPECT_FALSE(caught_as_keychain(ProtocolError(Err::UNKNOWN)));
  EXPECT_FALSE(caught_as_keychain(InvalidPathError("p", "m")));

  // The four peer kinds are separate: none catches another.
  try {
    // Handlers are tried from top to bottom, so a ConsensusError derived from either earlier type
    // would end in a FAIL().
    throw ConsensusError(Err::UNKNOWN);
  } catch (const ProtocolError&) {
    FAIL();
  } catch (const ApiError&) {
    FAIL();
  } catch (const ConsensusError&) {
  }
}

TEST(Cancellation, IsRecognised) {
  EXPECT_TRUE(is_cancellation(std::make_exception_ptr(Cancelled{})));
  // Asio completes a cancelled operation with operation_aborted, which arrives here in Boost's
  // exception type and not the standard one tested next.
  EXPECT_TRUE(is_cancellation(std::make_exception_ptr(
      boost::system::system_error(boost::asio::error::operation_aborted))));
  EXPECT_TRUE(is_cancellation(std::make_exception_ptr(
      std::system_error(std::make_error_code(std::errc::operation_canceled)))));
  // The same exception type with another code must not count, so the code has to be looked at and
  // not just the type.
  EXPECT_FALSE(is_cancellation(std::make_exception_ptr(
      boost::system::system_error(boost::asio::error::timed_out))));
  EXPECT_FALSE(is_cancellation(std::make_exception_ptr(ProtocolError(Err::UNKNOWN))));
  // A null pointer holds nothing to rethrow, and std::rethrow_exception must not be given one, so
  // it has to be answered first.
  EXPECT_FALSE(is_cancellation(std::exception_ptr{}));
}

}  // namespace
