/*
 * Checks the pool login records in binary and text form. A request is compared with literal bytes
 * and read back with its token, a response is damaged in two ways that must fail, and the text
 * forms are searched for the token. The binary form carries the token in plain, while the text,
 * debug and JSON forms must not show it.
 */
#include "ruvo/protocols/pool_shared_protocol.hpp"

#include <gtest/gtest.h>

#include "ruvo/protocols/shared_protocol.hpp"
#include "ruvo/util/byte_types.hpp"

namespace ruvo::protocols {
namespace {

HandshakeRequest request(std::string username, std::string token) {
  return HandshakeRequest{"mainnet", "0.0.36", "1.0", qvrx_rs::uint16(0), qvrx_rs::uint8(2),
                          {},        std::move(username), SecretText(std::move(token))};
}

TEST(PoolLoginRecords, RequestBinaryForm) {
  const auto bytes = util::to_bytes(request("", ""));
  // Strings carry a 4-byte length, so "mainnet" starts with 00000007. The last three zero groups
  // are the empty capability list, the empty user name and the empty token.
  EXPECT_EQ(bytes, util::hexstr_to_bytes("000000076d61696e6e6574" "00000006302e302e3336" "00000003312e30" "0000"
                                         "02" "00000000" "00000000" "00000000"));
  const auto with_login = request("ann", "s3cret");
  const auto round = util::from_bytes<HandshakeRequest>(util::to_bytes(with_login));
  EXPECT_EQ(round, with_login);
  EXPECT_EQ(round.token.reveal(), "s3cret");
}

TEST(PoolLoginRecords, ResponseBinaryFormAndFailures) {
  const HandshakeResponse response{"mainnet", "0.0.36", "1.0", qvrx_rs::uint16(8444), qvrx_rs::uint8(3),
                                   default_capabilities(NodeType::FARMER), true};
  auto bytes = util::to_bytes(response);
  EXPECT_EQ(bytes.back(), 0x01);
  EXPECT_EQ(util::from_bytes<HandshakeResponse>(bytes), response);
  // One extra byte after a complete record must make the read fail.
  bytes.push_back(0);
  EXPECT_ANY_THROW(util::from_bytes<HandshakeResponse>(bytes));
  // The extra byte has to go first, so that back() is again the result flag, where 2 is no valid
  // Boolean.
  bytes.pop_back();
  bytes.back() = 2;
  EXPECT_ANY_THROW(util::from_bytes<HandshakeResponse>(bytes));
}

TEST(PoolLoginRecords, NoTextFormShowsTheToken) {
  const auto secret = request("ann", "tok-123-secret");
  for (const std::string& text : {util::to_text(secret), util::to_repr(secret), util::to_json_dict(secret).dump()}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(text.find("tok-123-secret"), std::string::npos);
    // The user name must be there, so an empty text cannot pass the token check.
    EXPECT_NE(text.find("ann"), std::string::npos);
  }
}

}  // namespace
}  // namespace ruvo::protocols
