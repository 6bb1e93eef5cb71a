/*
 * Checks the harvester protocol records through their binary, JSON and text forms. Sample records
 * are built around one shared identifier, kId, and a small Plot builder, then go through
 * util::to_bytes and util::from_bytes. Sizes are compared with hand-counted totals, round trips
 * compare whole records, and damaged or wrongly sized buffers must throw. The text tests compare
 * to_string output with exact lines, so a change in wording or field order fails them.
 */
#include "ruvo/protocols/harvester_protocol.hpp"

#include <gtest/gtest.h>

#include "ruvo/util/byte_types.hpp"

namespace ruvo::protocols {
namespace {

using qvrx_rs::uint32;
using qvrx_rs::uint64;
using qvrx_rs::uint8;

// Three different numbers, so that two swapped fields would show in the bytes. It encodes to 24
// bytes, 8 for each uint64, and the sizes below count on that.
const PlotSyncIdentifier kId{uint64(1), uint64(2), uint64(3)};

// Each flag decides whether its optional field holds a default value or is absent, so callers can
// cover both presence bytes without spelling out a whole Plot.
Plot plot(bool with_pool_key, bool with_contract) {
  return Plot{"/plots/a.plot", uint8(32), qvrx_rs::bytes32{}, with_pool_key ? std::optional(qvrx_rs::G1Element()) : std::nullopt,
              with_contract ? std::optional(qvrx_rs::bytes32{}) : std::nullopt, qvrx_rs::G1Element(), uint64(100),
              uint64(5), std::nullopt};
}

template <class Record>
void expect_round_trip(const Record& record) {
  // Relies on the record's own equality, so a field that is lost or changed on the way makes the
  // comparison fail.
  EXPECT_EQ(util::from_bytes<Record>(util::to_bytes(record)), record);
}

TEST(HarvesterProtocol, FixedSizesAndLayouts) {
  EXPECT_EQ(util::to_bytes(kId),
            util::hexstr_to_bytes("0000000000000001" "0000000000000002" "0000000000000003"));
  struct Case {
    const char* what;
    ruvo::Bytes bytes;
    std::size_t size;
  };
  // Sizes are sums of fixed field widths. PlotSyncStart is 24 for the identifier, 1 for the
  // Boolean, 8, 4 and 1, which gives 38. An absent optional still costs its presence byte, so
  // PlotSyncResponse is 24 + 2 + 1 = 27. An empty list costs a 4-byte count, the 4 in the last
  // sum.
  const Case cases[] = {
      {"PlotSyncStart", util::to_bytes(PlotSyncStart{kId, true, uint64(0), uint32(7), uint8(1)}), 38},
      {"PlotSyncDone", util::to_bytes(PlotSyncDone{kId, uint64(9)}), 32},
      {"PoolDifficulty", util::to_bytes(PoolDifficulty{uint64(1), uint64(2), qvrx_rs::bytes32{}}), 48},
      {"ProofOfSpaceFeeInfo", util::to_bytes(ProofOfSpaceFeeInfo{uint32(4)}), 4},
      {"PlotSyncResponse without error", util::to_bytes(PlotSyncResponse{kId, qvrx_rs::int16(78), std::nullopt}), 27},
      {"RequestPlots", util::to_bytes(RequestPlots{}), 0},
      {"NewSignagePointHarvester without pool difficulties",
       util::to_bytes(NewSignagePointHarvester{qvrx_rs::bytes32{}, uint64(1), uint64(2), uint8(3), qvrx_rs::bytes32{}, {},
                                               uint8(9)}),
       32 + 8 + 8 + 1 + 32 + 4 + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.bytes.size(), c.size);
  }
  // A record without fields takes zero bytes, so an empty buffer is its complete and valid form.
  EXPECT_EQ(util::from_bytes<RequestPlots>(ruvo::Bytes{}), RequestPlots{});
  EXPECT_EQ(util::to_json_dict(RequestPlots{}).dump(), "{}");
  // PlotSyncDone takes exactly 32 bytes: 31 ends inside the last field and 33 leaves one byte
  // unread, and both must throw.
  EXPECT_ANY_THROW(util::from_bytes<PlotSyncDone>(ruvo::Bytes(31)));
  EXPECT_ANY_THROW(util::from_bytes<PlotSyncDone>(ruvo::Bytes(33)));
}

TEST(HarvesterProtocol, RecordsReadBackWhatTheyWrite) {
  expect_round_trip(plot(false, false));
  expect_round_trip(plot(true, true));
  // One optional is set in each plot, the opposite one in the second, so mixing up the two
  // presence bytes would break the comparison.
  expect_round_trip(PlotSyncPlotList{kId, {plot(true, false), plot(false, true)}, true});
  expect_round_trip(RespondPlots{{plot(true, false)}, {"bad.plot"}, {}});
  expect_round_trip(PlotSyncResponse{kId, qvrx_rs::int16(80),
                                     PlotSyncError{qvrx_rs::int16(-1), "out of order", kId}});
  expect_round_trip(HarvesterHandshake{{qvrx_rs::G1Element()}, {}});
  // The source data is an optional list of optionals: the list has a presence byte and so has each
  // element, here one absent and one present.
  expect_round_trip(RequestSignatures{
      "id", qvrx_rs::bytes32{}, qvrx_rs::bytes32{}, {qvrx_rs::bytes32{}},
      std::vector<std::optional<SignatureRequestSourceData>>{std::nullopt, SignatureRequestSourceData{uint8(7), {1, 2}}},
      std::nullopt});
  expect_round_trip(RespondSignatures{"id", qvrx_rs::bytes32{}, qvrx_rs::bytes32{}, qvrx_rs::G1Element(),
                                      qvrx_rs::G1Element(), {{qvrx_rs::bytes32{}, qvrx_rs::G2Element()}}, false,
                                      std::nullopt});
  // A Boolean byte other than 0 and 1 fails.
  auto start = util::to_bytes(PlotSyncStart{kId, true, uint64(0), uint32(0), uint8(1)});
  // The identifier fills bytes 0 to 23, so index 24 is the Boolean, written as 1 for true.
  start[24] = 2;
  EXPECT_ANY_THROW(util::from_bytes<PlotSyncStart>(start));
}

TEST(HarvesterProtocol, PlotSyncTextForms) {
  // The identifier's text comes from util::to_text, so the expected lines fix where it stands but
  // not how it looks.
  const std::string id = util::to_text(kId);
  struct Case {
    std::string text;
    std::string expected;
  };
  // Booleans read True or False, an absent optional reads None, and lists appear only as their
  // count. A nested error is written out in full inside the response line.
  const Case cases[] = {
      {to_string(PlotSyncStart{kId, true, uint64(4), uint32(7), uint8(1)}),
       "PlotSyncStart: identifier " + id + ", initial True, last_sync_id 4, plot_file_count 7, harvesting_mode 1"},
      {to_string(PlotSyncPathList{kId, {"a", "b", "c"}, false}),
       "PlotSyncPathList: identifier " + id + ", count 3, final False"},
      {to_string(PlotSyncPathList{kId, {}, true}), "PlotSyncPathList: identifier " + id + ", count 0, final True"},
      {to_string(PlotSyncPlotList{kId, {plot(true, false)}, true}),
       "PlotSyncPlotList: identifier " + id + ", count 1, final True"},
      {to_string(PlotSyncDone{kId, uint64(12)}), "PlotSyncDone: identifier " + id + ", duration 12"},
      {to_string(PlotSyncError{qvrx_rs::int16(-3), "bad", std::nullopt}),
       "PlotSyncError: code -3, message bad, expected_identifier None"},
      {to_string(PlotSyncResponse{kId, qvrx_rs::int16(78), std::nullopt}),
       "PlotSyncResponse: identifier " + id + ", message_type 78, error None"},
      {to_string(PlotSyncResponse{kId, qvrx_rs::int16(78), PlotSyncError{qvrx_rs::int16(1), "x", kId}}),
       "PlotSyncResponse: identifier " + id + ", message_type 78, error PlotSyncError: code 1, message x, "
       "expected_identifier " + id},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
  // The path list line gives a count, so no path may turn up in it.
  EXPECT_EQ(to_string(PlotSyncPathList{kId, {"/secret/path.plot"}, true}).find("path.plot"), std::string::npos);
}

TEST(HarvesterProtocol, SigningDataKind) {
  // The valid numbers are 1 to 7 without gaps; 0 and 8 test both edges.
  for (int v = 1; v <= 7; ++v) EXPECT_TRUE(signing_data_kind_from_value(v).has_value()) << v;
  EXPECT_FALSE(signing_data_kind_from_value(0).has_value());
  EXPECT_FALSE(signing_data_kind_from_value(8).has_value());
  EXPECT_EQ(signing_data_kind_from_name("PARTIAL"), SigningDataKind::PARTIAL);
  EXPECT_EQ(signing_data_kind_name(SigningDataKind::REWARD_CHAIN_VDF), "REWARD_CHAIN_VDF");
}

}  // namespace
}  // namespace ruvo::protocols
