/*
 * Builds the two declared rate limit tables, completes version 2 from version 1, and picks the
 * table for a connection from the capabilities of both sides. The declared tables are built
 * together on the first request for either; the completed one is built the first time both sides
 * support version 2, and its address is then published through an atomic pointer so that others
 * can ask whether it exists without causing it to be built. Completion relies on the lookup by
 * type in the row container, which keeps rows in insertion order beside an index of their
 * positions.
 */
#include "ruvo/protocols/rate_limit_numbers.hpp"

#include <atomic>
#include <initializer_list>

#include "base/error_kinds.hpp"

namespace ruvo::protocols {

namespace {

using T = ProtocolMessageTypes;
// The 64-bit type carries over into each product it takes part in, so 100 * kMiB is computed as
// 104857600 in 64 bits.
constexpr std::int64_t kMiB = 1024 * 1024;

// Leaving out max_total stores no value, which stands for frequency times max_size: new_peak with
// 200 messages of 512 bytes may send 102400 bytes per period.
RLSettings rl(std::int64_t frequency, std::int64_t max_size, std::optional<std::int64_t> max_total = std::nullopt) {
  return RLSettings{frequency, max_size, max_total};
}

// Adds one entry for each of `types`, in order.
void rows(RateLimitRows& map, std::initializer_list<ProtocolMessageTypes> types, const RateLimitEntry& entry) {
  // A type that already has a row keeps its old position and takes the new entry, so a type
  // repeated in a later call silently overrides the earlier numbers.
  for (auto type : types) map.insert(type, entry);
}

RateLimitTable build_v1() {
  // The values follow the member order of RateLimitTable: default settings, 1000 non-transaction
  // messages, 100 MiB of non-transaction payload, then the two maps, still empty.
  RateLimitTable t{rl(100, 1 * kMiB, 100 * kMiB), 1000, 100 * kMiB, {}, {}};

  auto& tx = t.rate_limits_tx;
  rows(tx, {T::new_transaction, T::request_transaction}, rl(5000, 100, 5000 * 100));
  // The byte total is the tighter limit for large payloads: 20 messages of 1 MiB use it up,
  // although the count allows 5000.
  rows(tx, {T::respond_transaction}, rl(5000, 1 * kMiB, 20 * kMiB));
  rows(tx, {T::send_transaction}, rl(5000, 1 * kMiB));
  rows(tx, {T::transaction_ack}, rl(5000, 2048));

  auto& o = t.rate_limits_other;
  rows(o, {T::handshake}, rl(5, 10 * 1024, 5 * 10 * 1024));
  rows(o, {T::harvester_handshake}, rl(5, 1 * kMiB));
  rows(o, {T::new_signage_point_harvester}, rl(100, 4886));
  rows(o, {T::new_proof_of_space, T::request_signatures, T::respond_signatures}, rl(100, 2048));
  rows(o, {T::new_signage_point}, rl(200, 2048));
  rows(o, {T::declare_proof_of_space, T::request_signed_values}, rl(100, 10 * 1024));
  rows(o, {T::farming_info, T::signed_values}, rl(100, 1024));
  rows(o, {T::new_peak_timelord}, rl(100, 20 * 1024));
  rows(o, {T::new_unfinished_block_timelord}, rl(100, 10 * 1024));
  rows(o, {T::new_signage_point_vdf, T::new_infusion_point_vdf, T::new_end_of_sub_slot_vdf}, rl(100, 100 * 1024));
  rows(o, {T::request_compact_proof_of_time}, rl(100, 10 * 1024));
  rows(o, {T::respond_compact_proof_of_time}, rl(100, 100 * 1024));
  rows(o, {T::new_peak}, rl(200, 512));
  rows(o, {T::request_proof_of_weight}, rl(5, 100));
  rows(o, {T::respond_proof_of_weight}, rl(5, 50 * kMiB, 100 * kMiB));
  rows(o, {T::request_block}, rl(200, 100));
  // Unlimited rows bound the size of one payload and nothing else, so block replies may come in
  // any number without using up the non-transaction totals.
  rows(o, {T::reject_block}, Unlimited{100});
  rows(o, {T::request_blocks}, rl(500, 100));
  rows(o, {T::respond_blocks}, Unlimited{50 * kMiB});
  rows(o, {T::reject_blocks}, Unlimited{100});
  rows(o, {T::respond_block}, Unlimited{2 * kMiB});
  rows(o, {T::new_unfinished_block, T::request_unfinished_block, T::new_unfinished_block2, T::request_unfinished_block2},
       rl(200, 100));
  // The total is 20 MiB, so ten blocks of the full 2 MiB fill a period long before the count of
  // 200 does.
  rows(o, {T::respond_unfinished_block}, rl(200, 2 * kMiB, 10 * 2 * kMiB));
  rows(o, {T::new_signage_point_or_end_of_sub_slot, T::request_signage_point_or_end_of_sub_slot}, rl(200, 200));
  rows(o, {T::respond_signage_point}, rl(200, 50 * 1024));
  rows(o, {T::respond_end_of_sub_slot}, rl(100, 50 * 1024));
  rows(o, {T::request_mempool_transactions}, rl(5, 1024 * 1024));
  rows(o, {T::request_compact_vdf}, rl(200, 1024));
  rows(o, {T::respond_compact_vdf}, rl(200, 100 * 1024));
  rows(o, {T::new_compact_vdf}, rl(100, 1024));
  rows(o, {T::request_peers}, rl(10, 100));
  rows(o, {T::respond_peers}, rl(10, 1 * kMiB));
  rows(o, {T::request_puzzle_solution}, rl(1000, 100));
  rows(o, {T::respond_puzzle_solution}, rl(1000, 1024 * 1024));
  rows(o, {T::reject_puzzle_solution}, rl(1000, 100));
  rows(o, {T::new_peak_wallet}, rl(200, 300));
  rows(o, {T::request_block_header}, rl(500, 100));
  rows(o, {T::respond_block_header}, rl(500, 500 * 1024));
  rows(o, {T::reject_header_request}, rl(500, 100));
  // Without the explicit total this row would allow 500 * 51200 = 25600000 bytes; 10 MiB lowers
  // that to 204 messages of full size.
  rows(o, {T::request_removals}, rl(500, 50 * 1024, 10 * kMiB));
  rows(o, {T::respond_removals}, rl(500, 1024 * 1024, 10 * kMiB));
  rows(o, {T::reject_removals_request}, rl(500, 100));
  rows(o, {T::request_additions, T::respond_additions}, rl(500, 1024 * 1024, 10 * kMiB));
  rows(o, {T::reject_additions_request, T::request_header_blocks}, rl(500, 100));
  rows(o, {T::reject_header_blocks}, rl(100, 100));
  rows(o, {T::respond_header_blocks}, rl(500, 2 * kMiB, 100 * kMiB));
  rows(o, {T::request_peers_introducer}, rl(100, 100));
  rows(o, {T::respond_peers_introducer}, rl(100, 1024 * 1024));
  rows(o, {T::farm_new_block}, rl(200, 200));
  rows(o, {T::request_plots}, rl(10, 10 * kMiB));
  rows(o, {T::respond_plots}, rl(10, 100 * kMiB));
  // With no total given, the product for these rows is 1000 * 104857600 = 104857600000 bytes,
  // which does not fit in 32 bits; the limits must stay 64-bit wherever they are multiplied.
  rows(o,
       {T::plot_sync_start, T::plot_sync_loaded, T::plot_sync_removed, T::plot_sync_invalid, T::plot_sync_keys_missing,
        T::plot_sync_duplicates, T::plot_sync_done},
       rl(1000, 100 * kMiB));
  rows(o, {T::plot_sync_response}, rl(3000, 100 * kMiB));
  rows(o,
       {T::coin_state_update, T::register_for_ph_updates, T::respond_to_ph_updates, T::register_for_coin_updates,
        T::respond_to_coin_updates, T::request_remove_puzzle_subscriptions, T::respond_remove_puzzle_subscriptions,
        T::request_remove_coin_subscriptions, T::respond_remove_coin_subscriptions, T::request_puzzle_state,
        T::respond_puzzle_state},
       rl(1000, 100 * kMiB));
  rows(o, {T::reject_puzzle_state}, rl(200, 100));
  rows(o, {T::request_coin_state, T::respond_coin_state}, rl(1000, 100 * kMiB));
  rows(o, {T::reject_coin_state}, rl(200, 100));
  rows(o, {T::mempool_items_added, T::mempool_items_removed}, rl(1000, 100 * kMiB));
  rows(o, {T::request_cost_info}, rl(1000, 100));
  rows(o, {T::respond_cost_info}, rl(1000, 1024));
  rows(o, {T::request_ses_hashes, T::respond_ses_hashes, T::request_children, T::respond_children},
       rl(2000, 1 * kMiB));
  return t;
}

// Holds only rows that replace or add to version 1, so it is incomplete until composed. Most of
// its transaction rows name types that version 1 keeps in the other map; listing them here moves
// them out of the non-transaction totals as well as changing some of their numbers.
RateLimitTable build_v2() {
  RateLimitTable t{rl(100, 1 * kMiB, 100 * kMiB), 1000, 100 * kMiB, {}, {}};

  auto& tx = t.rate_limits_tx;
  rows(tx, {T::request_block_header}, rl(500, 100));
  rows(tx, {T::respond_block_header}, rl(500, 500 * 1024));
  rows(tx, {T::reject_header_request}, rl(500, 100));
  rows(tx, {T::request_removals}, rl(5000, 50 * 1024, 10 * kMiB));
  rows(tx, {T::respond_removals}, rl(5000, 1024 * 1024, 10 * kMiB));
  rows(tx, {T::reject_removals_request}, rl(500, 100));
  rows(tx, {T::request_additions, T::respond_additions}, rl(50000, 100 * kMiB));
  rows(tx, {T::reject_additions_request}, rl(500, 100));
  rows(tx, {T::reject_header_blocks}, rl(1000, 100));
  rows(tx, {T::respond_header_blocks}, rl(5000, 2 * kMiB));
  // The three block header types here, like none_response and error below, have no row in version
  // 1, so they are additions rather than replacements.
  rows(tx, {T::request_block_headers}, rl(5000, 100));
  rows(tx, {T::reject_block_headers}, rl(1000, 100));
  rows(tx, {T::respond_block_headers}, rl(5000, 2 * kMiB));
  rows(tx, {T::request_ses_hashes, T::respond_ses_hashes, T::request_children, T::respond_children},
       rl(2000, 1 * kMiB));
  rows(tx, {T::request_puzzle_solution}, rl(5000, 100));
  rows(tx, {T::respond_puzzle_solution}, rl(5000, 1024 * 1024));
  rows(tx, {T::reject_puzzle_solution}, rl(5000, 100));
  rows(tx, {T::none_response}, rl(500, 100));
  rows(tx, {T::error}, rl(50000, 100));

  // This request stays among the other rows and so keeps counting toward the non-transaction
  // totals, while its replies above are transaction rows.
  rows(t.rate_limits_other, {T::request_header_blocks}, rl(5000, 100));
  return t;
}

// Null until version 2 is first composed. It is kept apart from the static table because reading
// that table would itself trigger the composition.
std::atomic<const RateLimitTable*> g_composed_v2{nullptr};

const RateLimitTable& composed_v2() {
  // The language runs this initializer once even when several threads arrive together; the others
  // wait until the table is complete.
  static const RateLimitTable table = [] {
    RateLimitTable composed = compose_rate_limits(rate_limits(1), rate_limits(2));
    return composed;
  }();
  // Each call stores the same address again, which is harmless. Release order pairs with the
  // acquire load in compose_rate_limits_cache, so a thread that sees the pointer also sees the
  // finished table.
  g_composed_v2.store(&table, std::memory_order_release);
  return table;
}

std::string int_text(std::int64_t v) { return std::to_string(v); }

}  // namespace

// The variant has two alternatives, so an entry that is not RLSettings must be Unlimited. A row
// without a total prints as "RLSettings(frequency=100, max_size=4886, max_total_size=None)".
std::string to_string(const RateLimitEntry& entry) {
  if (const auto* s = std::get_if<RLSettings>(&entry)) {
    return "RLSettings(frequency=" + int_text(s->frequency) + ", max_size=" + int_text(s->max_size) +
           ", max_total_size=" + (s->max_total_size ? int_text(*s->max_total_size) : std::string("None")) + ")";
  }
  return "Unlimited(max_size=" + int_text(std::get<Unlimited>(entry).max_size) + ")";
}

// The index maps a type's number to its position in rows_, with -1 for no row. A replacement
// leaves position and index alone, so iteration order never changes; a new row may reallocate
// rows_ and invalidate pointers that find returned earlier.
void RateLimitRows::insert(ProtocolMessageTypes type, RateLimitEntry entry) {
  auto& slot = index_[message_type_value(type)];
  if (slot >= 0) {
    rows_[static_cast<std::size_t>(slot)].second = std::move(entry);
    return;
  }
  // The slot is a reference into the index, and the size must be read before the append, when it
  // still equals the position of the new row.
  slot = static_cast<std::int16_t>(rows_.size());
  rows_.emplace_back(type, std::move(entry));
}

const RateLimitEntry* RateLimitRows::find(ProtocolMessageTypes type) const {
  const auto slot = index_[message_type_value(type)];
  return slot < 0 ? nullptr : &rows_[static_cast<std::size_t>(slot)].second;
}

// The first call builds both tables, whichever version it asks for and even when it then throws,
// for instance for version 3. Callers may keep the returned reference.
const RateLimitTable& rate_limits(int version) {
  static const RateLimitTable v1 = build_v1();
  static const RateLimitTable v2 = build_v2();
  if (version == 1) return v1;
  if (version == 2) return v2;
  throw ruvo::KeyError(std::to_string(version));
}

RateLimitTable compose_rate_limits(const RateLimitTable& old_rate_limits, const RateLimitTable& new_rate_limits) {
  // Starting from a copy of the new table keeps its defaults, totals and row order, and leaves the
  // input unchanged.
  RateLimitTable final_rate_limits = new_rate_limits;
  // Both maps must be searched. request_removals is a transaction row in version 2 but an other
  // row in version 1; looking only in the matching map would add the old row again and leave the
  // type in both maps.
  auto named_by_new = [&](ProtocolMessageTypes type) {
    return new_rate_limits.rate_limits_tx.contains(type) || new_rate_limits.rate_limits_other.contains(type);
  };
  for (const auto& [type, entry] : old_rate_limits.rate_limits_tx)
    if (!named_by_new(type)) final_rate_limits.rate_limits_tx.insert(type, entry);
  for (const auto& [type, entry] : old_rate_limits.rate_limits_other)
    if (!named_by_new(type)) final_rate_limits.rate_limits_other.insert(type, entry);
  return final_rate_limits;
}

const RateLimitTable& get_rate_limits_to_use(const std::vector<Capability>& our_capabilities,
                                             const std::vector<Capability>& peer_capabilities) {
  // Both ends must announce the capability; if either list lacks it, version 1 applies and nothing
  // is composed.
  if (has_capability(our_capabilities, Capability::RATE_LIMITS_V2) &&
      has_capability(peer_capabilities, Capability::RATE_LIMITS_V2)) {
    return composed_v2();
  }
  return rate_limits(1);
}

const RateLimitTable* compose_rate_limits_cache(int version) {
  if (version != 2) return nullptr;
  // This only looks: asking before the first composition yields null and does not start one.
  return g_composed_v2.load(std::memory_order_acquire);
}

}  // namespace ruvo::protocols
