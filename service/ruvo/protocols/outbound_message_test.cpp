/*
 * Fixes the byte layout of Message and checks the helpers around it. Known messages are encoded,
 * compared with literal hex and decoded again; malformed frames must throw. Further tests compare
 * the two make_msg overloads and cover the number and name conversions of NodeType.
 */
#include "ruvo/protocols/outbound_message.hpp"

#include <gtest/gtest.h>

#include "base/error_kinds.hpp"
#include "ruvo/protocols/shared_protocol.hpp"
#include "ruvo/util/byte_types.hpp"

namespace ruvo::protocols {
namespace {

// An id of 0 is still a present id: the test is on the optional, not on the number in it.
Message msg(int type, std::optional<int> id, const std::string& data_hex) {
  return Message{qvrx_rs::uint8(type), id ? std::optional(qvrx_rs::uint16(*id)) : std::nullopt,
                 util::hexstr_to_bytes(data_hex)};
}

TEST(Message, BinaryForms) {
  struct Case {
    const char* what;
    Message message;
    const char* hex;
  };
  // The request reads as 43 (type 67), 01 (id present), 0005 (id), 00000003 (length) and aabbcc,
  // which is 3 + 8 = 11 bytes.
  const Case cases[] = {
      {"one-way, empty", msg(1, std::nullopt, ""), "010000000000"},
      {"request with id 5", msg(67, 5, "aabbcc"), "4301000500000003aabbcc"},
      {"id 0 counts as present", msg(3, 0, ""), "03010000" "00000000"},
      {"error type, largest id", msg(255, 65535, "00"), "ff01ffff0000000100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto bytes = util::to_bytes(c.message);
    EXPECT_EQ(bytes, util::hexstr_to_bytes(c.hex));
    EXPECT_EQ(util::from_bytes<Message>(bytes), c.message);
  }
}

TEST(Message, MalformedFramesAreRejected) {
  struct Case {
    const char* what;
    const char* hex;
  };
  // An empty message without id takes 6 bytes, so the 7-byte frame has one left over. The third
  // frame announces 5 payload bytes but holds 2, and the fourth has only one of the two id bytes.
  const Case cases[] = {
      {"presence byte 02", "0102000000000000"},
      {"one byte after data", "01000000000000"},
      {"length promises more than the frame holds", "0100000000050102"},
      {"ends inside the id", "010100"},
      {"empty frame", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_ANY_THROW(util::from_bytes<Message>(util::hexstr_to_bytes(c.hex)));
  }
  // The loop has already required this frame to throw; here only the error text is compared.
  try {
    util::from_bytes<Message>(util::hexstr_to_bytes("0102000000000000"));
  } catch (const ruvo::ValueError& e) {
    EXPECT_STREQ(e.what(), "Optional must be 0 or 1");
  }
}

TEST(Message, MakeMsgOfARecordEqualsMakeMsgOfItsBytes) {
  const Error record{qvrx_rs::int16(-4), "bad", std::nullopt};
  const Message a = make_msg(ProtocolMessageTypes::error, record);
  const Message b = make_msg(ProtocolMessageTypes::error, util::to_bytes(record));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.type, 255);
  EXPECT_FALSE(a.id.has_value());
  EXPECT_EQ(message_type_text(a), "error");
  EXPECT_EQ(message_type_text(msg(200, std::nullopt, "")), "Unknown");
}

TEST(NodeType, IntegerEnumeration) {
  EXPECT_EQ(node_type_from_value(2), NodeType::HARVESTER);
  EXPECT_TRUE(NodeType::HARVESTER == 2);
  EXPECT_FALSE(node_type_from_value(0).has_value());
  EXPECT_FALSE(node_type_from_value(8).has_value());
  EXPECT_THROW(node_type_from_value_or_throw(8), ruvo::ValueError);
  EXPECT_EQ(node_type_name(NodeType::DATA_LAYER), "DATA_LAYER");
}

}  // namespace
}  // namespace ruvo::protocols
