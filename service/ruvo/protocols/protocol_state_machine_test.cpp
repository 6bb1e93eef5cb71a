/*
 * Pins the reply tables and the two predicates over them, then feeds the overlap check small
 * tables of its own. Row counts and the first and last requests fix the shape of the map, and the
 * pair cases fix how a lookup answers for types inside and outside it. The fixed tables pass the
 * check, so its failure text can be seen only with the hand-made pair in the last test.
 */
#include "ruvo/protocols/protocol_state_machine.hpp"

#include <gtest/gtest.h>

#include "base/error_kinds.hpp"

namespace ruvo::protocols {
namespace {

using T = ProtocolMessageTypes;

TEST(ReplyRules, TablesHaveTheirRows) {
  EXPECT_EQ(NO_REPLY_EXPECTED().size(), 10u);
  EXPECT_EQ(VALID_REPLY_MESSAGE_MAP().size(), 26u);
  EXPECT_EQ(VALID_REPLY_MESSAGE_MAP().front().request, T::request_transaction);
  EXPECT_EQ(VALID_REPLY_MESSAGE_MAP().back().request, T::request_cost_info);
}

TEST(ReplyRules, MessageResponseOk) {
  struct Case {
    T sent;
    T received;
    bool ok;
  };
  // The two header requests accept each other's reject type: request_header_blocks takes
  // reject_block_headers and request_block_headers takes reject_header_blocks. An error message is
  // no general way out, since request_peers refuses it, while request_plots accepts it only
  // because it has no row.
  const Case cases[] = {
      {T::request_plots, T::respond_signatures, true},  // not a request of the map: anything goes
      {T::request_plots, T::error, true},
      {T::new_peak, T::respond_blocks, true},
      {T::request_block, T::reject_block, true},
      {T::request_block, T::respond_block, true},
      {T::request_block, T::respond_blocks, false},
      {T::request_unfinished_block2, T::respond_unfinished_block, true},
      {T::request_header_blocks, T::reject_block_headers, true},
      {T::request_block_headers, T::reject_header_blocks, true},
      {T::request_peers, T::respond_peers, true},
      {T::request_peers, T::error, false},
      {T::send_transaction, T::transaction_ack, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_string(c.sent) + " -> " + to_string(c.received));
    EXPECT_EQ(message_response_ok(c.sent, c.received), c.ok);
  }
}

TEST(ReplyRules, MessageRequiresReply) {
  EXPECT_TRUE(message_requires_reply(T::request_peers));
  EXPECT_TRUE(message_requires_reply(T::request_cost_info));
  // A request-like name decides nothing here: request_signatures and request_plots have no row in
  // the map, so they count as needing no reply.
  for (T type : {T::new_peak, T::respond_peers, T::handshake, T::harvester_handshake, T::new_proof_of_space,
                 T::request_signatures, T::respond_signatures, T::farming_info, T::new_signage_point_harvester,
                 T::request_plots, T::respond_plots, T::plot_sync_start, T::plot_sync_response, T::error}) {
    SCOPED_TRACE(to_string(type));
    EXPECT_FALSE(message_requires_reply(type));
  }
}

TEST(ReplyRules, OverlappingTablesFailTheCheck) {
  EXPECT_NO_THROW(static_check_sent_message_response());
  // Only request_peers stands in both tables; new_peak and request_block each stand in one, so the
  // failure text must print a single value.
  const std::vector<ProtocolMessageTypes> no_reply{T::new_peak, T::request_peers};
  const std::vector<ReplyRule> map{{T::request_peers, {T::respond_peers}}, {T::request_block, {T::respond_block}}};
  try {
    check_reply_tables(no_reply, map);
    FAIL() << "no failure";
  } catch (const ruvo::AssertionFailure& e) {
    EXPECT_STREQ(e.what(),
                 "Overlapping NO_REPLY_EXPECTED and VALID_REPLY_MESSAGE_MAP values: "
                 "{<ProtocolMessageTypes.request_peers: 43>}");
  }
  // Only requests count, not their replies.
  const std::vector<ProtocolMessageTypes> replies_only{T::respond_peers};
  EXPECT_NO_THROW(check_reply_tables(replies_only, map));
}

}  // namespace
}  // namespace ruvo::protocols
