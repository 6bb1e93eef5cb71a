/*
 * Composes the message texts of the plot-sync errors from typed values and hands each text, with
 * its fixed code, to the base class. Kinds that report a mismatch go through InvalidValueError,
 * which sets the "Actual, Expected" wording in one place; kinds tied to a sync state go through
 * state_prefixed. The text is complete once the constructor ends, so what() does no formatting
 * later.
 */
#include "ruvo/plot_sync/exceptions.hpp"

#include "ruvo/util/streamable.hpp"

namespace ruvo::plot_sync {

namespace {
// The infix brings its own colon and spaces, and nothing is added between the parts: idle, ": Sync
// ids are equal - " and "0" give "idle: Sync ids are equal - 0".
std::string state_prefixed(State state, const char* infix, const std::string& tail) {
  return std::string(state_name(state)) + infix + tail;
}
// The cast to unsigned picks one to_string overload, so the value is written as a decimal number.
std::string node_type_number(protocols::NodeType type) {
  return std::to_string(static_cast<unsigned>(protocols::node_type_value(type)));
}
}  // namespace

InvalidValueError::InvalidValueError(const std::string& message, const std::string& actual,
                                     const std::string& expected, ErrorCodes error_code)
    : PlotSyncException(message + ": Actual " + actual + ", Expected " + expected, error_code) {}

InvalidIdentifierError::InvalidIdentifierError(const protocols::PlotSyncIdentifier& actual_identifier,
                                               const protocols::PlotSyncIdentifier& expected_identifier)
    : InvalidValueError("Invalid identifier", util::to_text(actual_identifier), util::to_text(expected_identifier),
                        ErrorCodes::invalid_identifier),
      actual_identifier_(actual_identifier),
      expected_identifier_(expected_identifier) {}

InvalidLastSyncIdError::InvalidLastSyncIdError(qvrx_rs::uint64 actual, qvrx_rs::uint64 expected)
    : InvalidValueError("Invalid last-sync-id", qvrx_rs::to_string(actual), qvrx_rs::to_string(expected),
                        ErrorCodes::invalid_last_sync_id) {}

InvalidConnectionTypeError::InvalidConnectionTypeError(protocols::NodeType actual, protocols::NodeType expected)
    : InvalidValueError("Unexpected connection type", node_type_number(actual), node_type_number(expected),
                        ErrorCodes::invalid_connection_type) {}

PlotAlreadyAvailableError::PlotAlreadyAvailableError(State state, const std::string& path)
    : PlotSyncException(state_prefixed(state, ": Plot already available - ", path),
                        ErrorCodes::plot_already_available) {}

PlotNotAvailableError::PlotNotAvailableError(State state, const std::string& path)
    : PlotSyncException(state_prefixed(state, ": Plot not available - ", path), ErrorCodes::plot_not_available) {}

SyncIdsMatchError::SyncIdsMatchError(State state, qvrx_rs::uint64 sync_id)
    : PlotSyncException(state_prefixed(state, ": Sync ids are equal - ", qvrx_rs::to_string(sync_id)),
                        ErrorCodes::sync_ids_match) {}

}  // namespace ruvo::plot_sync
