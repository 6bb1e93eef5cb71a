// JSON text into records, as the service reads JSON from outside: the text
// is parsed, then read as each of a few records with nested lists, optionals,
// big integers and keys. A record that reads must write a JSON form that
// reads back to an equal record, and its binary form must survive too.

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "fuzz_target.hpp"
#include "ruvo/pool/harvester_protocol.hpp"
#include "ruvo/protocols/pool_shared_protocol.hpp"
#include "ruvo/protocols/shared_protocol.hpp"
#include "ruvo/util/json_util.hpp"
#include "ruvo/util/streamable.hpp"

namespace {

template <typename Record>
void read_as(const ruvo::util::JsonValue& json) {
  std::optional<Record> record;
  try {
    record.emplace(ruvo::util::from_json_dict<Record>(json));
  } catch (const std::runtime_error&) {
    return;
  }
  const auto written = ruvo::util::to_json_dict(*record);
  std::optional<Record> again;
  try {
    again.emplace(ruvo::util::from_json_dict<Record>(written));
  } catch (const std::runtime_error& error) {
    quorvex::fuzz::fail(std::string("a record's own JSON form does not read back: ") + error.what());
  }
  quorvex::fuzz::check(*again == *record, "a record's JSON form reads back to another record");
  const ruvo::Bytes bytes = ruvo::util::to_bytes(*record);
  quorvex::fuzz::check(ruvo::util::from_bytes<Record>(ruvo::ByteView(bytes)) == *record,
                       "a record read from JSON does not survive its binary form");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ruvo::util::JsonValue json;
  try {
    json = ruvo::util::parse_json(text);
  } catch (const std::runtime_error&) {
    return 0;
  }
  read_as<ruvo::pool::NewSignagePointHarvester>(json);
  read_as<ruvo::pool::PlotSyncPlotList>(json);
  read_as<ruvo::pool::PlotSyncResponse>(json);
  read_as<ruvo::pool::RequestSignatures>(json);
  read_as<ruvo::protocols::HandshakeResponse>(json);
  read_as<ruvo::protocols::Error>(json);
  // The text form must always render.
  (void)ruvo::util::dumps(json);
  return 0;
}
