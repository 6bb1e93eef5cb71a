// The records of the pool link: sizes and byte positions that the pool
// relies on, strict decoding, and the text forms of the plot-sync records.

#include "ruvo/pool/harvester_protocol.hpp"

#include <gtest/gtest.h>

#include "qvrx_rs/bls/bls.hpp"

namespace ruvo::pool {
namespace {

using qvrx_rs::bytes32;
using qvrx_rs::uint64;
using qvrx_rs::uint8;

// Two different fill bytes, so that a hash written at the wrong position shows up in the byte
// checks.
const bytes32 kA(ruvo::Bytes(32, 0xa1));
const bytes32 kB(ruvo::Bytes(32, 0xb2));

// All fields but the pool difficulty are fixed, so two results differ only by that optional part.
NewSignagePointHarvester signage_point(std::optional<PoolDifficulty> pool) {
  return {kA, uint64(1000), uint64(640), uint8(5), kB, pool, uint8(9)};
}

// The order is timestamp, sync_id, message_id. Three different values make a swapped field
// visible, also in the text form, which lists them the other way round.
const PlotSyncIdentifier kIdentifier{uint64(15), uint64(12), uint64(3)};

// Without a pool difficulty the size is 32 + 8 + 8 + 1 + 32 + 1 + 1 = 83. The index therefore sits
// at 48, the sp_hash at 49 to 80 and the presence byte at 81. A present pool difficulty adds its
// two 8-byte numbers, giving 99.
TEST(HarvesterProtocolTest, SignagePointLayout) {
  const ruvo::Bytes plain = util::to_bytes(signage_point(std::nullopt));
  ASSERT_EQ(plain.size(), 83u);
  EXPECT_EQ(plain[48], 5);     // signage_point_index
  EXPECT_EQ(plain[49], 0xb2);  // sp_hash
  EXPECT_EQ(plain[81], 0x00);  // no pool difficulty
  EXPECT_EQ(plain[82], 9);     // filter_prefix_bits last

  const ruvo::Bytes pooled = util::to_bytes(signage_point(PoolDifficulty{uint64(400), uint64(1280)}));
  ASSERT_EQ(pooled.size(), 99u);
  EXPECT_EQ(pooled[81], 0x01);
  // Integers are big-endian: 400 is 0x0190, so its last byte is 0x90.
  EXPECT_EQ(pooled[89], 400 % 256);  // last byte of the pool's difficulty (offsets 82..89)
  // The pool's sub_slot_iters fill offsets 90 to 97. 1280 is 0x0500, which puts the 5 in the last
  // byte but one.
  EXPECT_EQ(pooled[96], 1280 / 256);
  EXPECT_EQ(pooled[98], 9);
  EXPECT_EQ(util::from_bytes<NewSignagePointHarvester>(pooled), signage_point(PoolDifficulty{uint64(400), uint64(1280)}));
}

TEST(HarvesterProtocolTest, FixedSizesAndTails) {
  const auto g1 = qvrx_rs::G1Element::generator();
  const NewProofOfSpace proof{kA, kB, "ab", qvrx_rs::ProofOfSpace{kA, g1, std::nullopt, g1, uint8(18), ruvo::Bytes(8, 1)},
                              uint8(7), false, std::nullopt, std::nullopt};
  const ruvo::Bytes proof_bytes = util::to_bytes(proof);
  const RespondSignatures signatures{"id", kA, kB, g1, g1, {{kA, qvrx_rs::G2Element::generator()}}, false,
                                     std::nullopt};
  const ruvo::Bytes signature_bytes = util::to_bytes(signatures);
  const Plot plot{"p.planet", uint8(18), kA, g1, g1, uint64(10), uint64(20), std::nullopt};
  // Copied from `plot`, so the two encodings differ only in the compression level at the tail.
  Plot compressed = plot;
  compressed.compression_level = uint8(1);
  const ruvo::Bytes plot_bytes = util::to_bytes(plot), compressed_bytes = util::to_bytes(compressed);

  struct Case {
    const char* name;
    std::size_t size;
    std::size_t expected;
  };
  // The sizes add up from the fields. An identifier is three 8-byte numbers, 24 bytes;
  // PlotSyncStart adds 1 + 8 + 4 + 1 to reach 38; a response without error adds a 2-byte type and
  // a presence byte to reach 27. A list starts with a 4-byte count, and a signature pair takes 32
  // + 96 = 128 bytes.
  for (const Case& c : {Case{"PoolDifficulty", util::to_bytes(PoolDifficulty{uint64(1), uint64(2)}).size(), 16},
                        Case{"PlotSyncIdentifier", util::to_bytes(kIdentifier).size(), 24},
                        Case{"PlotSyncDone", util::to_bytes(PlotSyncDone{kIdentifier, uint64(9)}).size(), 32},
                        Case{"PlotSyncStart",
                             util::to_bytes(PlotSyncStart{kIdentifier, true, uint64(1), qvrx_rs::uint32(2), uint8(1)}).size(),
                             38},
                        Case{"RequestPlots", util::to_bytes(RequestPlots{}).size(), 0},
                        Case{"PlotSyncResponse without error",
                             util::to_bytes(PlotSyncResponse{kIdentifier, qvrx_rs::int16(78), std::nullopt}).size(), 27},
                        Case{"three signature pairs",
                             util::to_bytes(std::vector<std::tuple<bytes32, qvrx_rs::G2Element>>(3)).size(), 4 + 3 * 128}}) {
    EXPECT_EQ(c.size, c.expected) << c.name;
  }
  // false, absent, absent / false, absent / absent level / level 1.
  EXPECT_EQ(ruvo::Bytes(proof_bytes.end() - 4, proof_bytes.end()), (ruvo::Bytes{7, 0, 0, 0}));
  EXPECT_EQ(ruvo::Bytes(signature_bytes.end() - 2, signature_bytes.end()), (ruvo::Bytes{0, 0}));
  // An absent level is a single zero byte, while a present one is a 1 followed by the value.
  EXPECT_EQ(plot_bytes.back(), 0x00);
  EXPECT_EQ(ruvo::Bytes(compressed_bytes.end() - 2, compressed_bytes.end()), (ruvo::Bytes{1, 1}));
  EXPECT_EQ(util::from_bytes<NewProofOfSpace>(proof_bytes), proof);
  EXPECT_EQ(util::from_bytes<Plot>(compressed_bytes), compressed);
}

TEST(HarvesterProtocolTest, DecodingIsStrict) {
  // A record without fields is zero bytes long, so even one byte is a leftover that must be
  // refused.
  EXPECT_EQ(util::from_bytes<RequestPlots>(ruvo::Bytes{}), RequestPlots{});
  EXPECT_ANY_THROW(util::from_bytes<RequestPlots>(ruvo::Bytes{0}));

  ruvo::Bytes start = util::to_bytes(PlotSyncStart{kIdentifier, true, uint64(1), qvrx_rs::uint32(2), uint8(1)});
  // The identifier takes bytes 0 to 23, which puts the flag at 24.
  start[24] = 2;  // the `initial` byte
  try {
    (void)util::from_bytes<PlotSyncStart>(start);
    ADD_FAILURE() << "a bool byte of 2 was accepted";
  } catch (const std::exception& error) {
    // The message is compared as well, since a failure for some other reason would throw too.
    EXPECT_NE(std::string(error.what()).find("Bool byte must be 0 or 1"), std::string::npos) << error.what();
  }

  // The 83 valid bytes are tried once with one byte too many. Cutting to 82 then removes that byte
  // and the last real one, so filter_prefix_bits is missing.
  ruvo::Bytes plain = util::to_bytes(signage_point(std::nullopt));
  plain.push_back(0);
  EXPECT_ANY_THROW(util::from_bytes<NewSignagePointHarvester>(plain));
  plain.resize(82);
  EXPECT_ANY_THROW(util::from_bytes<NewSignagePointHarvester>(plain));

  // A text's length counts UTF-8 bytes.
  const ruvo::Bytes path_list = util::to_bytes(PlotSyncPathList{kIdentifier, {"plöt.planet"}, false});
  // After the 24-byte identifier and the 4-byte list count comes the 4-byte text length, whose
  // lowest byte is at offset 31. The name has 11 characters, but its "ö" takes two bytes, hence
  // 12.
  EXPECT_EQ(path_list[24 + 4 + 3], 12);
}

TEST(HarvesterProtocolTest, TextFormsOfThePlotSyncRecords) {
  // The text of kIdentifier, shared by the expectations below. Its keys are in alphabetical order,
  // not in the order of the fields.
  const std::string id = "{'message_id': 3, 'sync_id': 12, 'timestamp': 15}";
  const PlotSyncError error{qvrx_rs::int16(-1), "bad order", std::nullopt};
  EXPECT_EQ(to_string(PlotSyncStart{kIdentifier, true, uint64(7), qvrx_rs::uint32(300), uint8(1)}),
            "PlotSyncStart: identifier " + id + ", initial True, last_sync_id 7, plot_file_count 300, harvesting_mode 1");
  EXPECT_EQ(to_string(PlotSyncPathList{kIdentifier, {"a", "b", "c"}, true}),
            "PlotSyncPathList: identifier " + id + ", count 3, final True");
  EXPECT_EQ(to_string(PlotSyncPlotList{kIdentifier, {}, false}),
            "PlotSyncPlotList: identifier " + id + ", count 0, final False");
  EXPECT_EQ(to_string(PlotSyncDone{kIdentifier, uint64(4)}), "PlotSyncDone: identifier " + id + ", duration 4");
  EXPECT_EQ(to_string(error), "PlotSyncError: code -1, message bad order, expected_identifier None");
  EXPECT_EQ(to_string(PlotSyncResponse{kIdentifier, qvrx_rs::int16(80), std::nullopt}),
            "PlotSyncResponse: identifier " + id + ", message_type 80, error None");
  // An error present in the response is written out in its own full text form, including the
  // identifier it expected.
  EXPECT_EQ(to_string(PlotSyncResponse{kIdentifier, qvrx_rs::int16(80), PlotSyncError{qvrx_rs::int16(2), "x", kIdentifier}}),
            "PlotSyncResponse: identifier " + id + ", message_type 80, error PlotSyncError: code 2, message x, "
            "expected_identifier " + id);
  // The code is the first field, and -1 as a signed 16-bit number is 0xffff.
  const ruvo::Bytes code = util::to_bytes(error);
  EXPECT_EQ(code[0], 0xff);
  EXPECT_EQ(code[1], 0xff);
}

}  // namespace
}  // namespace ruvo::pool
