#pragma once
// Reply rules of the peer protocol: which message types are requests that
// must be answered, which types each such request accepts as its reply, and
// which types are sent without expecting any reply.
//
// The tables are constants checked against each other once, before first use
// (a type may not be both a request that needs a reply and a no-reply type);
// the predicates keep no state, so any thread may call them.

#include <span>
#include <utility>
#include <vector>

#include "ruvo/protocols/protocol_message_types.hpp"

namespace ruvo::protocols {

// One row of the reply map: a request and its allowed replies, in order.
struct ReplyRule {
  ProtocolMessageTypes request;
  std::vector<ProtocolMessageTypes> replies;
};

// The types sent without expecting a reply (10 entries, in order).
const std::vector<ProtocolMessageTypes>& NO_REPLY_EXPECTED();

// The requests that must be answered with their allowed replies (26 rows, in
// order).
const std::vector<ReplyRule>& VALID_REPLY_MESSAGE_MAP();

// True exactly when `sent` is a request of VALID_REPLY_MESSAGE_MAP.
bool message_requires_reply(ProtocolMessageTypes sent);

// True when `sent` is no request of the map (any reply is fine), else when
// `received` is one of its allowed replies.
bool message_response_ok(ProtocolMessageTypes sent, ProtocolMessageTypes received);

// Fails with ruvo::AssertionFailure "Overlapping NO_REPLY_EXPECTED and
// VALID_REPLY_MESSAGE_MAP values: {...}" when a request of `reply_map` is
// also in `no_reply`. Only the requests are compared, not their replies.
void check_reply_tables(std::span<const ProtocolMessageTypes> no_reply, std::span<const ReplyRule> reply_map);

// The check above on the fixed tables; runs on the tables' first use.
void static_check_sent_message_response();

}  // namespace ruvo::protocols
