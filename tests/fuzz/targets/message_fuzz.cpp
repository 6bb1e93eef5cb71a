// The pool link's framing and payloads: a Message, then its payload as the
// record its type carries on the pool link. Whatever decodes must encode back
// to the very bytes it came from (the binary form has one spelling per value).

#include <algorithm>
#include <functional>
#include <optional>
#include <map>
#include <stdexcept>

#include "fuzz_target.hpp"
#include "ruvo/pool/harvester_protocol.hpp"
#include "ruvo/protocols/outbound_message.hpp"
#include "ruvo/protocols/pool_shared_protocol.hpp"
#include "ruvo/protocols/protocol_message_types.hpp"
#include "ruvo/protocols/shared_protocol.hpp"
#include "ruvo/util/streamable.hpp"

namespace {

using ruvo::protocols::ProtocolMessageTypes;
namespace pool = ruvo::pool;
namespace protocols = ruvo::protocols;

// Only decoding sits inside the try block; the optional carries the record out of it. An exception
// from re-encoding or a failed check therefore leaves this function and counts as a finding, while
// a refused payload just returns, which lets the caller go on to the next decoder.
template <typename Record>
void decode_and_reencode(ruvo::ByteView payload) {
  std::optional<Record> record;
  try {
    record.emplace(ruvo::util::from_bytes<Record>(payload));
  } catch (const std::runtime_error&) {
    return;  // a refusal: what every malformed payload must get
  }
  const ruvo::Bytes again = ruvo::util::to_bytes(*record);
  quorvex::fuzz::check(std::ranges::equal(again, payload), "a decoded payload encodes to other bytes");
}

using Decoder = std::function<void(ruvo::ByteView)>;

const std::map<ProtocolMessageTypes, std::vector<Decoder>>& decoders() {
  // Built on the first call and reused for later inputs. A type maps to a list because one type
  // can carry more than one record: handshake is used for both the request and the response, and
  // nothing in the type tells which one a payload is.
  static const std::map<ProtocolMessageTypes, std::vector<Decoder>> table{
      {ProtocolMessageTypes::handshake,
       {decode_and_reencode<protocols::HandshakeRequest>, decode_and_reencode<protocols::HandshakeResponse>}},
      {ProtocolMessageTypes::harvester_handshake, {decode_and_reencode<pool::HarvesterHandshake>}},
      {ProtocolMessageTypes::new_signage_point_harvester, {decode_and_reencode<pool::NewSignagePointHarvester>}},
      {ProtocolMessageTypes::new_proof_of_space, {decode_and_reencode<pool::NewProofOfSpace>}},
      {ProtocolMessageTypes::request_signatures, {decode_and_reencode<pool::RequestSignatures>}},
      {ProtocolMessageTypes::respond_signatures, {decode_and_reencode<pool::RespondSignatures>}},
      {ProtocolMessageTypes::request_plots, {decode_and_reencode<pool::RequestPlots>}},
      {ProtocolMessageTypes::respond_plots, {decode_and_reencode<pool::RespondPlots>}},
      {ProtocolMessageTypes::plot_sync_start, {decode_and_reencode<pool::PlotSyncStart>}},
      {ProtocolMessageTypes::plot_sync_loaded, {decode_and_reencode<pool::PlotSyncPlotList>}},
      {ProtocolMessageTypes::plot_sync_removed, {decode_and_reencode<pool::PlotSyncPathList>}},
      {ProtocolMessageTypes::plot_sync_invalid, {decode_and_reencode<pool::PlotSyncPathList>}},
      {ProtocolMessageTypes::plot_sync_keys_missing, {decode_and_reencode<pool::PlotSyncPathList>}},
      {ProtocolMessageTypes::plot_sync_duplicates, {decode_and_reencode<pool::PlotSyncPathList>}},
      {ProtocolMessageTypes::plot_sync_done, {decode_and_reencode<pool::PlotSyncDone>}},
      {ProtocolMessageTypes::plot_sync_response,
       {decode_and_reencode<pool::PlotSyncResponse>}},
      {ProtocolMessageTypes::error, {decode_and_reencode<protocols::Error>}},
  };
  return table;
}

}  // namespace

// Works in two stages: the Message itself must survive the round trip before its payload is looked
// at, so a finding tells which layer broke.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ruvo::ByteView input(data, size);
  std::optional<protocols::Message> message;
  try {
    message.emplace(ruvo::util::from_bytes<protocols::Message>(input));
  } catch (const std::runtime_error&) {
    return 0;
  }
  const ruvo::Bytes again = ruvo::util::to_bytes(*message);
  quorvex::fuzz::check(std::ranges::equal(again, input), "a decoded Message encodes to other bytes");

  // The number comes straight from the input and may match no entry. The lookup then gives end(),
  // and the input finishes with only its framing checked.
  const auto found = decoders().find(static_cast<ProtocolMessageTypes>(message->type.value()));
  if (found == decoders().end()) return 0;
  // Every listed decoder runs, whatever the earlier ones made of the payload. For a handshake
  // payload that reads as a HandshakeRequest, the first decoder compares the bytes, then the
  // second either refuses the payload or has to reproduce the same bytes as a HandshakeResponse.
  // The view points into message, which outlives the loop.
  for (const auto& decode : found->second) decode(ruvo::ByteView(message->data));
  return 0;
}
