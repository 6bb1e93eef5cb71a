#pragma once
// Ban times of the peer protocol, in whole seconds: how long a peer's host
// stays banned after it broke the protocol in one of these ways.

#include <cstdint>

namespace ruvo::protocols {

// A connection attempt or handshake failed with a protocol error, or a message
// that needs a reply was offered for broadcast.
inline constexpr std::int64_t INVALID_PROTOCOL_BAN_SECONDS = 10;
// An API handler failed with an error that is not a consensus error.
inline constexpr std::int64_t API_EXCEPTION_BAN_SECONDS = 10;
// The connection closed a peer that broke the protocol.
inline constexpr std::int64_t INTERNAL_PROTOCOL_ERROR_BAN_SECONDS = 10;
// An API handler failed with a consensus error.
inline constexpr std::int64_t CONSENSUS_ERROR_BAN_SECONDS = 600;
// The peer exceeded the inbound rate limits or sent a frame over the size limit.
inline constexpr std::int64_t RATE_LIMITER_BAN_SECONDS = 300;

}  // namespace ruvo::protocols
