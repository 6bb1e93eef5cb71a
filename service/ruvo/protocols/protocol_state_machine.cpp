/*
 * Answers which replies a sent message type may get. One table lists types that expect no reply,
 * the other maps a request to its allowed replies, and a type must not stand in both. The public
 * queries pass through ensure_checked, which compares the tables before first use and throws
 * ruvo::AssertionFailure on an overlap. A type in neither table counts as needing no reply.
 */
#include "ruvo/protocols/protocol_state_machine.hpp"

#include <algorithm>
#include <string>

#include "base/error_kinds.hpp"

namespace ruvo::protocols {

namespace {

using T = ProtocolMessageTypes;

// Gives the bare table without the check, because the check itself reads it.
// request_mempool_transactions belongs here despite its name, so no reply is required for it.
const std::vector<ProtocolMessageTypes>& no_reply_table() {
  static const std::vector<ProtocolMessageTypes> table{
      T::new_peak,
      T::new_transaction,
      T::new_unfinished_block,
      T::new_unfinished_block2,
      T::new_signage_point_or_end_of_sub_slot,
      T::request_mempool_transactions,
      T::new_compact_vdf,
      T::coin_state_update,
      T::mempool_items_added,
      T::mempool_items_removed,
  };
  return table;
}

// One row for each request with its accepted replies, refusals included. Replies can be shared:
// both unfinished block requests take respond_unfinished_block, and the two header block requests
// accept either form of rejection.
const std::vector<ReplyRule>& reply_table() {
  static const std::vector<ReplyRule> table{
      {T::request_transaction, {T::respond_transaction}},
      {T::request_proof_of_weight, {T::respond_proof_of_weight}},
      {T::request_block, {T::respond_block, T::reject_block}},
      {T::request_blocks, {T::respond_blocks, T::reject_blocks}},
      {T::request_unfinished_block, {T::respond_unfinished_block}},
      {T::request_unfinished_block2, {T::respond_unfinished_block}},
      {T::request_block_header, {T::respond_block_header, T::reject_header_request}},
      {T::request_removals, {T::respond_removals, T::reject_removals_request}},
      {T::request_additions, {T::respond_additions, T::reject_additions_request}},
      {T::request_signage_point_or_end_of_sub_slot, {T::respond_signage_point, T::respond_end_of_sub_slot}},
      {T::request_compact_vdf, {T::respond_compact_vdf}},
      {T::request_peers, {T::respond_peers}},
      {T::request_header_blocks, {T::respond_header_blocks, T::reject_header_blocks, T::reject_block_headers}},
      {T::register_for_ph_updates, {T::respond_to_ph_updates}},
      {T::register_for_coin_updates, {T::respond_to_coin_updates}},
      {T::request_children, {T::respond_children}},
      {T::request_ses_hashes, {T::respond_ses_hashes}},
      {T::request_block_headers, {T::respond_block_headers, T::reject_block_headers, T::reject_header_blocks}},
      {T::request_peers_introducer, {T::respond_peers_introducer}},
      {T::request_puzzle_solution, {T::respond_puzzle_solution, T::reject_puzzle_solution}},
      {T::send_transaction, {T::transaction_ack}},
      {T::request_remove_puzzle_subscriptions, {T::respond_remove_puzzle_subscriptions}},
      {T::request_remove_coin_subscriptions, {T::respond_remove_coin_subscriptions}},
      {T::request_puzzle_state, {T::respond_puzzle_state, T::reject_puzzle_state}},
      {T::request_coin_state, {T::respond_coin_state, T::reject_coin_state}},
      {T::request_cost_info, {T::respond_cost_info}},
  };
  return table;
}

// Runs the consistency check once, the first time any table is used.
void ensure_checked() {
  // Initialising a local static runs the check once, even with several threads. If it throws, the
  // static stays uninitialised and the next call checks again.
  static const bool checked = (static_check_sent_message_response(), true);
  (void)checked;
}

// Returns the first matching row, or null for a type without one. The pointer refers to the static
// table and stays valid after the call.
const ReplyRule* find_rule(ProtocolMessageTypes sent) {
  ensure_checked();
  for (const auto& rule : reply_table())
    if (rule.request == sent) return &rule;
  return nullptr;
}

}  // namespace

const std::vector<ProtocolMessageTypes>& NO_REPLY_EXPECTED() {
  ensure_checked();
  return no_reply_table();
}

const std::vector<ReplyRule>& VALID_REPLY_MESSAGE_MAP() {
  ensure_checked();
  return reply_table();
}

bool message_requires_reply(ProtocolMessageTypes sent) { return find_rule(sent) != nullptr; }

bool message_response_ok(ProtocolMessageTypes sent, ProtocolMessageTypes received) {
  const ReplyRule* rule = find_rule(sent);
  // Without a rule there is nothing to violate, so any received type passes. With one,
  // request_block accepts respond_block but not reject_blocks.
  if (rule == nullptr) return true;
  return std::find(rule->replies.begin(), rule->replies.end(), received) != rule->replies.end();
}

// Takes both tables as arguments, so it can run on other data than the built-in tables.
void check_reply_tables(std::span<const ProtocolMessageTypes> no_reply, std::span<const ReplyRule> reply_map) {
  std::vector<ProtocolMessageTypes> overlap;
  for (const auto& rule : reply_map) {
    const bool listed = std::find(no_reply.begin(), no_reply.end(), rule.request) != no_reply.end();
    // A request that has several rows in the map is reported once.
    const bool seen = std::find(overlap.begin(), overlap.end(), rule.request) != overlap.end();
    if (listed && !seen) overlap.push_back(rule.request);
  }
  if (overlap.empty()) return;
  std::string text = "Overlapping NO_REPLY_EXPECTED and VALID_REPLY_MESSAGE_MAP values: {";
  for (std::size_t i = 0; i < overlap.size(); ++i) {
    if (i > 0) text += ", ";
    // An overlap on new_peak would read "<ProtocolMessageTypes.new_peak: 20>".
    text += "<" + to_string(overlap[i]) + ": " + std::to_string(message_type_value(overlap[i])) + ">";
  }
  text += "}";
  throw ruvo::AssertionFailure(text);
}

// Must read the bare tables: the public accessors would enter ensure_checked again while its
// static is still being initialised.
void static_check_sent_message_response() { check_reply_tables(no_reply_table(), reply_table()); }

}  // namespace ruvo::protocols
