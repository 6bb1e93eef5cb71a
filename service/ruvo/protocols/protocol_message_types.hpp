#pragma once
// The message types of the peer protocol: the one-byte `type` of every
// Message. Values and names are the wire protocol and never change.
//
// ProtocolMessageTypes is a plain enumeration: a member is not its number;
// convert explicitly with `message_type_value` / `message_type_from_value`.
// The declaration order (walked by `all_message_types`) follows the numbers
// except that none_response (91) stands right after respond_peers (44),
// plot_sync_start..plot_sync_response (78..85) right after respond_plots (68),
// and error (255) last.
//
// Everything here is constant; any thread may use it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ruvo::protocols {

// X(name, value) for every member, in declaration order.
#define RUVO_PROTOCOL_MESSAGE_TYPES(X)            \
  X(handshake, 1)                                 \
  X(harvester_handshake, 3)                       \
  X(new_proof_of_space, 5)                        \
  X(request_signatures, 6)                        \
  X(respond_signatures, 7)                        \
  X(new_signage_point, 8)                         \
  X(declare_proof_of_space, 9)                    \
  X(request_signed_values, 10)                    \
  X(signed_values, 11)                            \
  X(farming_info, 12)                             \
  X(new_peak_timelord, 13)                        \
  X(new_unfinished_block_timelord, 14)            \
  X(new_infusion_point_vdf, 15)                   \
  X(new_signage_point_vdf, 16)                    \
  X(new_end_of_sub_slot_vdf, 17)                  \
  X(request_compact_proof_of_time, 18)            \
  X(respond_compact_proof_of_time, 19)            \
  X(new_peak, 20)                                 \
  X(new_transaction, 21)                          \
  X(request_transaction, 22)                      \
  X(respond_transaction, 23)                      \
  X(request_proof_of_weight, 24)                  \
  X(respond_proof_of_weight, 25)                  \
  X(request_block, 26)                            \
  X(respond_block, 27)                            \
  X(reject_block, 28)                             \
  X(request_blocks, 29)                           \
  X(respond_blocks, 30)                           \
  X(reject_blocks, 31)                            \
  X(new_unfinished_block, 32)                     \
  X(request_unfinished_block, 33)                 \
  X(respond_unfinished_block, 34)                 \
  X(new_signage_point_or_end_of_sub_slot, 35)     \
  X(request_signage_point_or_end_of_sub_slot, 36) \
  X(respond_signage_point, 37)                    \
  X(respond_end_of_sub_slot, 38)                  \
  X(request_mempool_transactions, 39)             \
  X(request_compact_vdf, 40)                      \
  X(respond_compact_vdf, 41)                      \
  X(new_compact_vdf, 42)                          \
  X(request_peers, 43)                            \
  X(respond_peers, 44)                            \
  X(none_response, 91)                            \
  X(request_puzzle_solution, 45)                  \
  X(respond_puzzle_solution, 46)                  \
  X(reject_puzzle_solution, 47)                   \
  X(send_transaction, 48)                         \
  X(transaction_ack, 49)                          \
  X(new_peak_wallet, 50)                          \
  X(request_block_header, 51)                     \
  X(respond_block_header, 52)                     \
  X(reject_header_request, 53)                    \
  X(request_removals, 54)                         \
  X(respond_removals, 55)                         \
  X(reject_removals_request, 56)                  \
  X(request_additions, 57)                        \
  X(respond_additions, 58)                        \
  X(reject_additions_request, 59)                 \
  X(request_header_blocks, 60)                    \
  X(reject_header_blocks, 61)                     \
  X(respond_header_blocks, 62)                    \
  X(request_peers_introducer, 63)                 \
  X(respond_peers_introducer, 64)                 \
  X(farm_new_block, 65)                           \
  X(new_signage_point_harvester, 66)              \
  X(request_plots, 67)                            \
  X(respond_plots, 68)                            \
  X(plot_sync_start, 78)                          \
  X(plot_sync_loaded, 79)                         \
  X(plot_sync_removed, 80)                        \
  X(plot_sync_invalid, 81)                        \
  X(plot_sync_keys_missing, 82)                   \
  X(plot_sync_duplicates, 83)                     \
  X(plot_sync_done, 84)                           \
  X(plot_sync_response, 85)                       \
  X(coin_state_update, 69)                        \
  X(register_for_ph_updates, 70)                  \
  X(respond_to_ph_updates, 71)                    \
  X(register_for_coin_updates, 72)                \
  X(respond_to_coin_updates, 73)                  \
  X(request_children, 74)                         \
  X(respond_children, 75)                         \
  X(request_ses_hashes, 76)                       \
  X(respond_ses_hashes, 77)                       \
  X(request_block_headers, 86)                    \
  X(reject_block_headers, 87)                     \
  X(respond_block_headers, 88)                    \
  X(request_fee_estimates, 89)                    \
  X(respond_fee_estimates, 90)                    \
  X(new_unfinished_block2, 92)                    \
  X(request_unfinished_block2, 93)                \
  X(request_remove_puzzle_subscriptions, 94)      \
  X(respond_remove_puzzle_subscriptions, 95)      \
  X(request_remove_coin_subscriptions, 96)        \
  X(respond_remove_coin_subscriptions, 97)        \
  X(request_puzzle_state, 98)                     \
  X(respond_puzzle_state, 99)                     \
  X(reject_puzzle_state, 100)                     \
  X(request_coin_state, 101)                      \
  X(respond_coin_state, 102)                      \
  X(reject_coin_state, 103)                       \
  X(mempool_items_added, 104)                     \
  X(mempool_items_removed, 105)                   \
  X(request_cost_info, 106)                       \
  X(respond_cost_info, 107)                       \
  X(error, 255)

enum class ProtocolMessageTypes : std::uint8_t {
#define RUVO_PMT_MEMBER(name, value) name = (value),
  RUVO_PROTOCOL_MESSAGE_TYPES(RUVO_PMT_MEMBER)
#undef RUVO_PMT_MEMBER
};

namespace detail {
struct MessageTypeEntry {
  ProtocolMessageTypes type;
  std::string_view name;
};
inline constexpr std::array kMessageTypeTable{
#define RUVO_PMT_ENTRY(name, value) MessageTypeEntry{ProtocolMessageTypes::name, #name},
    RUVO_PROTOCOL_MESSAGE_TYPES(RUVO_PMT_ENTRY)
#undef RUVO_PMT_ENTRY
};
}  // namespace detail

// Number of members (106).
inline constexpr std::size_t kMessageTypeCount = detail::kMessageTypeTable.size();

// Every member, in declaration order.
constexpr std::array<ProtocolMessageTypes, kMessageTypeCount> all_message_types() {
  std::array<ProtocolMessageTypes, kMessageTypeCount> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = detail::kMessageTypeTable[i].type;
  return out;
}

// The wire number of a member.
constexpr std::uint8_t message_type_value(ProtocolMessageTypes type) { return static_cast<std::uint8_t>(type); }

// The member's name ("request_plots"); "" for a value that is no member
// (reachable only through a cast).
constexpr std::string_view message_type_name(ProtocolMessageTypes type) {
  for (const auto& entry : detail::kMessageTypeTable)
    if (entry.type == type) return entry.name;
  return {};
}

// The text form: "ProtocolMessageTypes." followed by the name.
std::string to_string(ProtocolMessageTypes type);

// Lookups; nullopt when no member carries the number or name (0, 2, 4,
// 108..254 and anything outside 0..255 for numbers).
std::optional<ProtocolMessageTypes> message_type_from_value(std::int64_t value) noexcept;
std::optional<ProtocolMessageTypes> message_type_from_name(std::string_view name) noexcept;

// As above, failing instead: ruvo::ValueError "<value> is not a valid
// ProtocolMessageTypes" for a number, ruvo::KeyError "'<name>'" for a name.
ProtocolMessageTypes message_type_from_value_or_throw(std::int64_t value);
ProtocolMessageTypes message_type_from_name_or_throw(std::string_view name);

}  // namespace ruvo::protocols
