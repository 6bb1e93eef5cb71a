#pragma once
// The numbers with which every peer connection limits the messages that it
// sends and receives, per counting period: for each message type a row (how
// many messages, how large one payload, how many payload bytes), plus two
// totals over all non-transaction messages.
//
// There are two table versions. Version 2 is declared as the rows that replace
// or add to version 1 and is completed from version 1 by `compose_rate_limits`
// the first time it is selected; the completed table is then kept for the
// life of the process. All tables are immutable once built and may be read
// from any thread (the completion is guarded).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ruvo/protocols/capabilities.hpp"
#include "ruvo/protocols/protocol_message_types.hpp"

namespace ruvo::protocols {

// Count, single-payload size and per-period bytes of one message type. An
// absent max_total_size means frequency * max_size.
struct RLSettings {
  std::int64_t frequency;
  std::int64_t max_size;
  std::optional<std::int64_t> max_total_size;
  bool operator==(const RLSettings&) const = default;
};

// No count and no per-period limit; only the size of one payload. Such a type
// never counts toward the non-transaction totals.
struct Unlimited {
  std::int64_t max_size;
  bool operator==(const Unlimited&) const = default;
};

using RateLimitEntry = std::variant<RLSettings, Unlimited>;

// The text form of a row, as internal error texts print it.
std::string to_string(const RateLimitEntry& entry);

// Rows keyed by message type, kept in insertion order; at most one row per
// type (a second insert of a type replaces its row in place).
class RateLimitRows {
 public:
  using Row = std::pair<ProtocolMessageTypes, RateLimitEntry>;

  RateLimitRows() { index_.fill(-1); }

  void insert(ProtocolMessageTypes type, RateLimitEntry entry);
  // The row of `type`, or nullptr.
  const RateLimitEntry* find(ProtocolMessageTypes type) const;
  bool contains(ProtocolMessageTypes type) const { return find(type) != nullptr; }

  std::size_t size() const { return rows_.size(); }
  auto begin() const { return rows_.begin(); }
  auto end() const { return rows_.end(); }

  bool operator==(const RateLimitRows& other) const { return rows_ == other.rows_; }

 private:
  std::vector<Row> rows_;
  std::array<std::int16_t, 256> index_;
};

// One table version.
struct RateLimitTable {
  RLSettings default_settings;
  std::int64_t non_tx_freq;
  std::int64_t non_tx_max_total_size;
  RateLimitRows rate_limits_tx;     // transaction rows: never count toward the non-tx totals
  RateLimitRows rate_limits_other;  // all other rows
  bool operator==(const RateLimitTable&) const = default;
};

// The declared table of version 1 or 2 (ruvo::KeyError for another number).
const RateLimitTable& rate_limits(int version);

// `new_rate_limits` completed with the rows of `old_rate_limits` whose types
// it names in neither map; each added row goes to the map it stood in, after
// the new rows. Neither input changes.
RateLimitTable compose_rate_limits(const RateLimitTable& old_rate_limits, const RateLimitTable& new_rate_limits);

// Version 2 completed when both lists hold RATE_LIMITS_V2 (composed once and
// kept), else version 1 itself. The result lives for the process.
const RateLimitTable& get_rate_limits_to_use(const std::vector<Capability>& our_capabilities,
                                             const std::vector<Capability>& peer_capabilities);

// The completed table of `version` when it has been composed already, else
// nullptr (only version 2 is ever composed).
const RateLimitTable* compose_rate_limits_cache(int version);

}  // namespace ruvo::protocols
