/*
 * Pins the binary layout of farmer protocol records by comparing sizes and bytes and by reading
 * them back. A reordered or resized field fails here before it can break the exchange with a peer.
 */
#include "ruvo/protocols/farmer_protocol.hpp"

#include <gtest/gtest.h>

#include "ruvo/protocols/outbound_message.hpp"
#include "ruvo/util/byte_types.hpp"

namespace ruvo::protocols {
namespace {

// The size is the sum of the fields: 32 + 32 + 8 + 4 + 4 + 4 + 8 = 92.
TEST(FarmerProtocol, FarmingInfoIsNinetyTwoBytes) {
  qvrx_rs::bytes32 challenge{};
  const FarmingInfo info{challenge,          challenge,          qvrx_rs::uint64(1700000000), qvrx_rs::uint32(2),
                         qvrx_rs::uint32(1), qvrx_rs::uint32(9), qvrx_rs::uint64(1500000)};
  const auto bytes = util::to_bytes(info);
  // An ASSERT, because the slice below starts at byte 64 and needs the full length.
  ASSERT_EQ(bytes.size(), 92u);
  // timestamp at 64, passed at 72, proofs at 76, total_plots at 80, lookup_time at 84
  EXPECT_EQ(ruvo::Bytes(bytes.begin() + 64, bytes.end()),
            util::hexstr_to_bytes("000000006553f100" "00000002" "00000001" "00000009" "000000000016e360"));
  EXPECT_EQ(util::from_bytes<FarmingInfo>(bytes), info);
  // Parsing must use up the input exactly: 91 bytes are too few, and 93 leave one over.
  EXPECT_ANY_THROW(util::from_bytes<FarmingInfo>(ruvo::ByteView(bytes).first(91)));
  auto longer = bytes;
  longer.push_back(0);
  EXPECT_ANY_THROW(util::from_bytes<FarmingInfo>(longer));

  const Message message = make_msg(ProtocolMessageTypes::farming_info, info);
  EXPECT_EQ(message.type, 12);
  // No id, since the message is one-way and expects no reply.
  EXPECT_FALSE(message.id.has_value());
  EXPECT_EQ(message.data, bytes);
}

TEST(FarmerProtocol, AbsentOptionalFieldsAreWrittenAsAbsent) {
  const qvrx_rs::bytes32 h{};
  const NewSignagePoint point{h, h, h, qvrx_rs::uint64(1), qvrx_rs::uint64(2), qvrx_rs::uint8(3), qvrx_rs::uint32(4),
                              std::nullopt};
  const auto point_bytes = util::to_bytes(point);
  // 96 + 8 + 8 + 1 + 4 = 117, plus one flag byte for the absent source data.
  EXPECT_EQ(point_bytes.size(), 3 * 32 + 8 + 8 + 1 + 4 + 1u);
  EXPECT_EQ(point_bytes.back(), 0x00);
  EXPECT_EQ(util::from_bytes<NewSignagePoint>(point_bytes), point);

  const RequestSignedValues request{h, h, h, std::nullopt, std::nullopt, std::nullopt};
  // Three zero hashes fill 96 bytes, then each absent field adds one zero byte.
  EXPECT_EQ(util::to_bytes(request), [&] {
    ruvo::Bytes expected(96, 0);
    expected.insert(expected.end(), {0, 0, 0});
    return expected;
  }());

  const SignedValues signed_values{h, qvrx_rs::G2Element(), qvrx_rs::G2Element()};
  EXPECT_EQ(util::to_bytes(signed_values).size(), 32u + 96 + 96);
  EXPECT_EQ(util::from_bytes<SignedValues>(util::to_bytes(signed_values)), signed_values);
}

}  // namespace
}  // namespace ruvo::protocols
