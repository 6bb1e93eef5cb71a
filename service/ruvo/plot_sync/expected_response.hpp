#pragma once
// ExpectedResponse: the answer the sender awaits for the message it sent
// last (its type and identifier) and, once accepted, the pool's response.
// A plain value, used on the event loop only.

#include <optional>
#include <string>

#include "ruvo/pool/harvester_protocol.hpp"
#include "ruvo/protocols/protocol_message_types.hpp"

namespace ruvo::plot_sync {

struct ExpectedResponse {
  protocols::ProtocolMessageTypes message_type;
  pool::PlotSyncIdentifier identifier;
  std::optional<pool::PlotSyncResponse> message;  // empty until accepted

  // "expected_message_type: plot_sync_done, expected_identifier: <record
  // text>, message <response text>" (None when no response was accepted).
  std::string text() const;
};

// The response's own text form: "PlotSyncResponse: identifier <record
// text>, message_type <number>, error <error text or None>".
std::string response_text(const pool::PlotSyncResponse& response);

}  // namespace ruvo::plot_sync
