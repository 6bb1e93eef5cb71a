#pragma once
// MessageGenerator: one queued plot-sync message. It holds the message's
// place (sync id, message id, type) and the payload's field values after
// `identifier`, captured when the message is queued; `generate` stamps a
// fresh identifier and builds the payload record right before each send, so
// a message sent again carries the time of that send.
//
// A plain value: every list it holds is its own copy. Not shared between
// threads while one of them changes it.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qvrx_rs/sized_ints.hpp"
#include "ruvo/pool/harvester_protocol.hpp"
#include "ruvo/protocols/outbound_message.hpp"
#include "ruvo/protocols/protocol_message_types.hpp"

namespace ruvo::plot_sync {

// Seconds since the Unix epoch, with a fraction.
using WallClock = std::function<double()>;
double system_wall_clock();

// The fields of each payload record after `identifier`, as queued. Counts and
// sizes stay plain integers until generate() converts them to their field
// types (a value that does not fit fails there).
struct StartArgs {
  bool initial = false;
  std::uint64_t last_sync_id = 0;
  std::int64_t plot_file_count = 0;
  std::int64_t harvesting_mode = 0;
};
struct PlotListArgs {
  std::vector<pool::Plot> data;
  bool final = false;
};
struct PathListArgs {
  std::vector<std::string> data;
  bool final = false;
};
struct DoneArgs {
  std::int64_t duration = 0;  // whole seconds, never negative
};
using PayloadArgs = std::variant<StartArgs, PlotListArgs, PathListArgs, DoneArgs>;

// A built payload record; the alternative follows the arguments' kind.
using Payload =
    std::variant<pool::PlotSyncStart, pool::PlotSyncPlotList, pool::PlotSyncPathList,
                 pool::PlotSyncDone>;

struct MessageGenerator {
  qvrx_rs::uint64 sync_id;
  protocols::ProtocolMessageTypes message_type;
  qvrx_rs::uint64 message_id;
  PayloadArgs args;  // its alternative is the payload kind

  // The payload record's name: "PlotSyncStart", "PlotSyncPlotList",
  // "PlotSyncPathList" or "PlotSyncDone".
  std::string payload_type() const;

  // The identifier (timestamp = `now()` truncated to whole seconds, this
  // entry's sync id and message id) and the payload built from it and the
  // arguments. ruvo::ValueError for a value that does not fit its field.
  std::pair<pool::PlotSyncIdentifier, Payload> generate(const WallClock& now) const;

  // "MessageGenerator(sync_id=1, message_type=plot_sync_removed, message_id=2,
  // payload_type=PlotSyncPathList, args=(data=[3 entries], final=True))";
  // lists are written by their length.
  std::string text() const;
};

// The wire message of a built payload (make_msg of its type and record).
protocols::Message to_message(protocols::ProtocolMessageTypes message_type, const Payload& payload);

// The text form of a built payload (lists shown by their length).
std::string payload_text(const Payload& payload);

}  // namespace ruvo::plot_sync
