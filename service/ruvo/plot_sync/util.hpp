#pragma once
// The shared vocabulary of the plot-list sync: the response time limit, the
// stages of one sync, the sync error codes and the shape of a sync payload.
// Everything here is constant; any thread may use it.

#include <concepts>
#include <cstdint>
#include <string_view>

#include "qvrx_rs/sized_ints.hpp"

namespace ruvo::plot_sync {

// Class-level settings; never instantiated.
struct Constants {
  Constants() = delete;
  // Seconds: how long the sender waits for the pool's answer to one message,
  // the age beyond which an answer counts as expired, and the pause after a
  // failed send.
  static constexpr std::int64_t message_timeout = 10;
};

// The stages of one sync: idle, then one member per message kind that follows
// the start message, in the order the sender sends them.
enum class State : std::int32_t {
  idle = 0,
  loaded = 1,
  removed = 2,
  invalid = 3,
  keys_missing = 4,
  duplicates = 5,
  done = 6,
};

// The sync error codes. `unknown` is the only negative one.
enum class ErrorCodes : std::int32_t {
  unknown = -1,
  invalid_state = 0,
  invalid_peer_id = 1,
  invalid_identifier = 2,
  invalid_last_sync_id = 3,
  invalid_connection_type = 4,
  plot_already_available = 5,
  plot_not_available = 6,
  sync_ids_match = 7,
};

constexpr std::int32_t to_int(State state) noexcept { return static_cast<std::int32_t>(state); }
constexpr std::int32_t to_int(ErrorCodes code) noexcept { return static_cast<std::int32_t>(code); }

// The member's name ("keys_missing"); "" for a value that is no member.
std::string_view state_name(State state) noexcept;
std::string_view error_code_name(ErrorCodes code) noexcept;

// A plot-sync identifier by its shape: `timestamp`, `sync_id` and
// `message_id`, each a uint64. The peer protocol's record
// (ruvo/protocols/harvester_protocol.hpp) and the pool's
// (ruvo/pool/harvester_protocol.hpp) both have it.
template <class T>
concept PlotSyncIdentifierShape = requires(const T& identifier) {
  { identifier.timestamp } -> std::convertible_to<qvrx_rs::uint64>;
  { identifier.sync_id } -> std::convertible_to<qvrx_rs::uint64>;
  { identifier.message_id } -> std::convertible_to<qvrx_rs::uint64>;
};

// A sync payload: any record with an `identifier` of that shape. Code that is
// generic over sync payloads takes `template <PlotSyncMessage T>`.
template <class T>
concept PlotSyncMessage = requires(const T& message) {
  { message.identifier } -> PlotSyncIdentifierShape;
};

}  // namespace ruvo::plot_sync
