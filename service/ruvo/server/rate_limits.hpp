#pragma once
// RateLimiter decides, for one direction of one peer connection, whether a
// message may pass. It counts messages and payload bytes per message type, and
// for non-transaction messages also in total, within counting periods of
// `reset_seconds` aligned to the Unix epoch, and compares the counts with the
// rate-limit tables scaled by `percentage_of_limit` (which does not scale the
// size limit of one message).
//
// An inbound limiter (incoming = true) counts every message of a known type it
// is asked about, refused ones included; an outbound one counts only what it
// lets pass. A refusal is returned, never raised.
//
// The wall clock is injectable (tests). Not thread-safe: each limiter serves
// one path of one connection on its event loop.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/logger.hpp"
#include "ruvo/protocols/capabilities.hpp"
#include "ruvo/protocols/outbound_message.hpp"
#include "ruvo/protocols/protocol_message_types.hpp"

namespace ruvo::server {

// Seconds since the Unix epoch, with a fraction.
using WallClock = std::function<double()>;
double system_wall_clock();

class RateLimiter {
 public:
  // Which limit a refusal hit.
  enum class Limit { non_tx_count, non_tx_size, message_count, message_size, cumulative_size, internal };
  struct Refusal {
    Limit limit;
    std::string text;
    // The message would be refused even as the only one of a fresh period
    // (its payload alone is over a limit): waiting never lets it pass.
    bool never_passes = false;
  };

  explicit RateLimiter(bool incoming, std::int64_t reset_seconds = 60, std::int64_t percentage_of_limit = 100,
                       WallClock clock = system_wall_clock);

  // None when `message` may pass, else the text naming the limit it hit. The
  // two capability lists only choose the table version.
  std::optional<std::string> process_msg_and_check(const protocols::Message& message,
                                                   const std::vector<protocols::Capability>& our_capabilities,
                                                   const std::vector<protocols::Capability>& peer_capabilities);

  // As process_msg_and_check, telling also which limit was hit.
  std::optional<Refusal> check(const protocols::Message& message,
                               const std::vector<protocols::Capability>& our_capabilities,
                               const std::vector<protocols::Capability>& peer_capabilities);

  bool incoming() const noexcept { return incoming_; }
  std::int64_t reset_seconds() const noexcept { return reset_seconds_; }
  std::int64_t current_minute() const noexcept { return current_minute_; }
  std::int64_t percentage_of_limit() const noexcept { return percentage_of_limit_; }
  std::int64_t message_count(protocols::ProtocolMessageTypes type) const;
  std::int64_t message_cumulative_size(protocols::ProtocolMessageTypes type) const;
  std::int64_t non_tx_message_counts() const noexcept { return non_tx_message_counts_; }
  std::int64_t non_tx_cumulative_size() const noexcept { return non_tx_cumulative_size_; }

  // "RateLimiter(incoming=True, percentage_of_limit=100, ...)" for log lines.
  std::string text() const;

 private:
  std::int64_t period_index() const;

  bool incoming_;
  std::int64_t reset_seconds_;
  std::int64_t current_minute_;
  std::unordered_map<protocols::ProtocolMessageTypes, std::int64_t> message_counts_;
  std::unordered_map<protocols::ProtocolMessageTypes, std::int64_t> message_cumulative_sizes_;
  std::int64_t percentage_of_limit_;
  std::int64_t non_tx_message_counts_ = 0;
  std::int64_t non_tx_cumulative_size_ = 0;
  WallClock clock_;
  Logger log_;
};

// A real number as the limiter's texts print it: the shortest decimal form
// that reads back as the same double, with ".0" added to a whole value.
std::string real_text(double value);

}  // namespace ruvo::server
