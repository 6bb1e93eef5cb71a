/*
 * Gives the sync stages and error codes their names through one switch each. The names are string
 * literals, so the returned views stay valid for the whole run and no call allocates.
 */
#include "ruvo/plot_sync/util.hpp"

namespace ruvo::plot_sync {

std::string_view state_name(State state) noexcept {
  switch (state) {
    case State::idle: return "idle";
    case State::loaded: return "loaded";
    case State::removed: return "removed";
    case State::invalid: return "invalid";
    case State::keys_missing: return "keys_missing";
    case State::duplicates: return "duplicates";
    case State::done: return "done";
  }
  // Reached only for a number outside 0 to 6 cast to the enum. The empty view has a null data(),
  // so callers must go by its size.
  return {};
}

std::string_view error_code_name(ErrorCodes code) noexcept {
  switch (code) {
    case ErrorCodes::unknown: return "unknown";
    case ErrorCodes::invalid_state: return "invalid_state";
    case ErrorCodes::invalid_peer_id: return "invalid_peer_id";
    case ErrorCodes::invalid_identifier: return "invalid_identifier";
    case ErrorCodes::invalid_last_sync_id: return "invalid_last_sync_id";
    case ErrorCodes::invalid_connection_type: return "invalid_connection_type";
    case ErrorCodes::plot_already_available: return "plot_already_available";
    case ErrorCodes::plot_not_available: return "plot_not_available";
    case ErrorCodes::sync_ids_match: return "sync_ids_match";
  }
  return {};
}

}  // namespace ruvo::plot_sync
