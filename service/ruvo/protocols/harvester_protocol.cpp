/*
 * Builds the one-line text forms of the plot-sync records and looks up signing data kinds by
 * number or name. The to_string() functions put their lines together from the text() overloads,
 * and the three lookups search one shared table.
 */
#include "ruvo/protocols/harvester_protocol.hpp"

#include <array>

namespace ruvo::protocols {

namespace {

std::string text(bool value) { return value ? "True" : "False"; }
// Takes the sized integers; for bool and PlotSyncIdentifier the plain overloads win, as an exact
// non-template match is preferred.
template <class Sized>
std::string text(Sized value) {
  return qvrx_rs::to_string(value);
}
std::string text(const PlotSyncIdentifier& identifier) { return util::to_text(identifier); }

// The size must equal the number of entries: with too few, the rest would be filled with kind 0
// and an empty name, which a lookup of "" would then find.
constexpr std::array<std::pair<SigningDataKind, std::string_view>, 7> kSigningDataKinds{{
    {SigningDataKind::FOLIAGE_BLOCK_DATA, "FOLIAGE_BLOCK_DATA"},
    {SigningDataKind::FOLIAGE_TRANSACTION_BLOCK, "FOLIAGE_TRANSACTION_BLOCK"},
    {SigningDataKind::CHALLENGE_CHAIN_VDF, "CHALLENGE_CHAIN_VDF"},
    {SigningDataKind::REWARD_CHAIN_VDF, "REWARD_CHAIN_VDF"},
    {SigningDataKind::CHALLENGE_CHAIN_SUB_SLOT, "CHALLENGE_CHAIN_SUB_SLOT"},
    {SigningDataKind::REWARD_CHAIN_SUB_SLOT, "REWARD_CHAIN_SUB_SLOT"},
    {SigningDataKind::PARTIAL, "PARTIAL"},
}};

}  // namespace

std::string to_string(const PlotSyncStart& r) {
  return "PlotSyncStart: identifier " + text(r.identifier) + ", initial " + text(r.initial) + ", last_sync_id " +
         text(r.last_sync_id) + ", plot_file_count " + text(r.plot_file_count) + ", harvesting_mode " +
         text(r.harvesting_mode);
}

// Prints the number of paths only, so the line stays short for a long list.
std::string to_string(const PlotSyncPathList& r) {
  return "PlotSyncPathList: identifier " + text(r.identifier) + ", count " + std::to_string(r.data.size()) +
         ", final " + text(r.final);
}

std::string to_string(const PlotSyncPlotList& r) {
  return "PlotSyncPlotList: identifier " + text(r.identifier) + ", count " + std::to_string(r.data.size()) +
         ", final " + text(r.final);
}

std::string to_string(const PlotSyncDone& r) {
  return "PlotSyncDone: identifier " + text(r.identifier) + ", duration " + text(r.duration);
}

std::string to_string(const PlotSyncError& r) {
  return "PlotSyncError: code " + text(r.code) + ", message " + r.message + ", expected_identifier " +
         (r.expected_identifier ? text(*r.expected_identifier) : std::string("None"));
}

// A present error is nested in full, so the line continues with "error PlotSyncError: code ...".
std::string to_string(const PlotSyncResponse& r) {
  return "PlotSyncResponse: identifier " + text(r.identifier) + ", message_type " + text(r.message_type) +
         ", error " + (r.error ? to_string(*r.error) : std::string("None"));
}

// Compares in 64 bits, so 257 finds nothing instead of wrapping to 1.
std::optional<SigningDataKind> signing_data_kind_from_value(std::int64_t value) {
  for (const auto& [kind, name] : kSigningDataKinds)
    if (static_cast<std::int64_t>(kind) == value) return kind;
  return std::nullopt;
}

// Matches the exact spelling, case included.
std::optional<SigningDataKind> signing_data_kind_from_name(std::string_view wanted) {
  for (const auto& [kind, name] : kSigningDataKinds)
    if (name == wanted) return kind;
  return std::nullopt;
}

// The view points to a string literal and stays valid; a number that is no member gives an empty
// one.
std::string_view signing_data_kind_name(SigningDataKind kind) {
  for (const auto& [k, name] : kSigningDataKinds)
    if (k == kind) return name;
  return {};
}

}  // namespace ruvo::protocols
