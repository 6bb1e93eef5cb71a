/*
 * Renders an awaited answer as one line of text, delegating the identifier and response to their
 * own text forms and writing "None" while no response is held.
 */
#include "ruvo/plot_sync/expected_response.hpp"

#include "ruvo/util/streamable.hpp"

namespace ruvo::plot_sync {

std::string response_text(const pool::PlotSyncResponse& response) { return pool::to_string(response); }

std::string ExpectedResponse::text() const {
  return "expected_message_type: " + std::string(protocols::message_type_name(message_type)) +
         ", expected_identifier: " + util::to_text(identifier) + ", message " +
         (message ? response_text(*message) : std::string("None"));
}

}  // namespace ruvo::plot_sync
