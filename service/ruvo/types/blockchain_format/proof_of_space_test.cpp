/*
 * Checks the challenge, plot id and key formulas against hashes computed a second time from joined
 * bytes, the filter against searched inputs, and the quality string against recorded proofs.
 * Inputs are built from repeated bytes or a counter, so every run sees the same hashes. The
 * fixture at the end starts from a proof that passes all checks up to the verifier; its test then
 * breaks one field after another and reads the log text to see which check stopped it.
 */
#include "ruvo/types/blockchain_format/proof_of_space.hpp"

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include "base/error_kinds.hpp"
#include "base/logger.hpp"
#include "ruvo/util/byte_types.hpp"
#include "ruvo/util/hash.hpp"
#include "support/test_paths.hpp"

namespace ruvo::types::blockchain_format {
namespace {

using qvrx_rs::AugSchemeMPL;
using qvrx_rs::bytes32;
using qvrx_rs::G1Element;
using qvrx_rs::uint32;

bytes32 filled(std::uint8_t b) {
  std::array<std::uint8_t, 32> a{};
  a.fill(b);
  return bytes32(a);
}

// Writes n into the first four bytes, lowest byte first, so each n gives another id: 258 becomes
// 02 01 00 00 and then zeros.
bytes32 counter_id(std::uint32_t n) {
  std::array<std::uint8_t, 32> a{};
  for (int i = 0; i < 4; ++i) a[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return bytes32(a);
}

// Builds the expected message apart from the code under test, so a wrong order of parts there
// shows up as a different hash.
ruvo::Bytes concat(std::initializer_list<ruvo::ByteView> parts) {
  ruvo::Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

G1Element pk_of(std::uint8_t seed_byte) { return AugSchemeMPL::key_gen(ruvo::Bytes(32, seed_byte)).get_g1(); }

// A realistic but fixed-size constant record for these tests.
ConsensusConstants constants_with(std::int64_t zero_bits) {
  ConsensusConstants c{};
  c.NUMBER_ZERO_BITS_PLOT_FILTER = qvrx_rs::uint8(zero_bits);
  c.MIN_PLOT_SIZE = qvrx_rs::uint8(32);
  c.MAX_PLOT_SIZE = qvrx_rs::uint8(50);
  // The thresholds rise from the hard fork to the 32 filter, the order calculate_prefix_bits
  // relies on, and each has its own height so that the steps can be told apart.
  c.HARD_FORK_HEIGHT = uint32(5496000);
  c.PLOT_FILTER_128_HEIGHT = uint32(10542000);
  c.PLOT_FILTER_64_HEIGHT = uint32(15592000);
  c.PLOT_FILTER_32_HEIGHT = uint32(20643000);
  return c;
}

TEST(ProofOfSpace, FilterInputAndChallenge) {
  const bytes32 plot = filled(1), challenge = filled(2), sp = filled(3);
  const bytes32 input = calculate_plot_filter_input(plot, challenge, sp);
  EXPECT_EQ(input, util::std_hash(concat({plot.view(), challenge.view(), sp.view()})));
  const bytes32 pos_challenge = calculate_pos_challenge(plot, challenge, sp);
  EXPECT_EQ(pos_challenge, util::std_hash(input.view()));
  EXPECT_NE(pos_challenge, input);
}

TEST(ProofOfSpace, PlotFilterLeadingBits) {
  const bytes32 challenge = filled(7), sp = filled(8);
  // Finds a plot id whose filter input starts with the wanted bytes.
  auto find = [&](auto wanted) {
    // The search has no upper bound and relies on the hash spreading its values: a zero first byte
    // with a fixed top bit in the second turns up about once in 512 ids.
    for (std::uint32_t n = 0;; ++n) {
      const bytes32 id = counter_id(n);
      if (wanted(calculate_plot_filter_input(id, challenge, sp))) return id;
    }
  };
  const bytes32 f_00_80 = find([](const bytes32& f) { return f[0] == 0x00 && f[1] >= 0x80; });
  EXPECT_FALSE(passes_plot_filter(9, f_00_80, challenge, sp));
  EXPECT_TRUE(passes_plot_filter(8, f_00_80, challenge, sp));
  const bytes32 f_00_7f = find([](const bytes32& f) { return f[0] == 0x00 && f[1] < 0x80; });
  EXPECT_TRUE(passes_plot_filter(9, f_00_7f, challenge, sp));
  // With one bit asked for, only the top bit counts: 7f and 01 have it clear, 80 has it set.
  for (auto [first, passes] : {std::pair{0x7f, true}, std::pair{0x01, true}, std::pair{0x80, false}}) {
    const bytes32 id = find([first = first](const bytes32& f) { return f[0] == first; });
    EXPECT_EQ(passes_plot_filter(1, id, challenge, sp), passes) << first;
  }
  // Zero bits pass everything; more bits than the hash has pass only zeros.
  EXPECT_TRUE(passes_plot_filter(0, filled(0xff), challenge, sp));
  EXPECT_FALSE(passes_plot_filter(300, f_00_7f, challenge, sp));
  EXPECT_THROW(passes_plot_filter(-1, f_00_7f, challenge, sp), ruvo::ValueError);
}

TEST(ProofOfSpace, PrefixBitsByHeight) {
  const ConsensusConstants c = constants_with(9);
  // Each threshold appears with the height just below it, so a comparison that is off by one would
  // show; the last height is the largest a 32-bit number holds.
  const std::pair<std::uint32_t, std::int64_t> table[] = {
      {0, 9},         {5495999, 9},  {5496000, 8},  {10541999, 8}, {10542000, 7},
      {15591999, 7},  {15592000, 6}, {20642999, 6}, {20643000, 5}, {4294967295u, 5},
  };
  for (auto [height, bits] : table) EXPECT_EQ(calculate_prefix_bits(c, uint32(height)), bits) << height;
  EXPECT_EQ(calculate_prefix_bits(constants_with(3), uint32(20643000)), 0);
}

TEST(ProofOfSpace, PlotIdsHashKeyBytesInOrder) {
  const G1Element pool = pk_of(1), plot = pk_of(2);
  const bytes32 ph = filled(9);
  const auto pool_bytes = pool.to_bytes(), plot_bytes = plot.to_bytes();
  EXPECT_EQ(calculate_plot_id_pk(pool, plot), util::std_hash(concat({pool_bytes, plot_bytes})));
  EXPECT_EQ(calculate_plot_id_ph(ph, plot), util::std_hash(concat({ph.view(), plot_bytes})));
  EXPECT_NE(calculate_plot_id_pk(pool, plot), calculate_plot_id_pk(plot, pool));

  ProofOfSpace pos{};
  pos.plot_public_key = plot;
  // From here the proof goes through all four states of the two pool fields: neither, key only,
  // both, hash only.
  EXPECT_THROW(get_plot_id(pos), ruvo::AssertionFailure);
  pos.pool_public_key = pool;
  EXPECT_EQ(get_plot_id(pos), calculate_plot_id_pk(pool, plot));
  pos.pool_contract_puzzle_hash = ph;
  EXPECT_THROW(get_plot_id(pos), ruvo::AssertionFailure);
  pos.pool_public_key.reset();
  EXPECT_EQ(get_plot_id(pos), calculate_plot_id_ph(ph, plot));
}

TEST(ProofOfSpace, PlotPublicKeys) {
  const G1Element local = pk_of(3), farmer = pk_of(4);
  EXPECT_EQ(generate_plot_public_key(local, farmer), local + farmer);
  EXPECT_EQ(generate_plot_public_key(local, farmer), generate_plot_public_key(farmer, local));
  const G1Element with = generate_plot_public_key(local, farmer, true);
  const auto sum = (local + farmer).to_bytes();
  const auto local_bytes = local.to_bytes(), farmer_bytes = farmer.to_bytes();
  const auto seed = util::std_hash(concat({sum, local_bytes, farmer_bytes}));
  EXPECT_EQ(generate_taproot_sk(local, farmer), AugSchemeMPL::key_gen(seed.view()));
  EXPECT_EQ(with, (local + farmer) + AugSchemeMPL::key_gen(seed.view()).get_g1());
  EXPECT_NE(with, generate_plot_public_key(farmer, local, true));  // the local key comes first
}

TEST(ProofOfSpace, QualityStringFromTheVerifier) {
  const auto vectors = nlohmann::json::parse(quorvex::test::read_data_file("pos_vectors_k18.json"));
  const bytes32 plot_id = bytes32::from_hexstr(vectors.at("plot_id").get<std::string>());
  ProofOfSpace pos{};
  // Size, challenge and proof are the only fields get_quality_string reads, so the keys stay
  // unset.
  pos.size = qvrx_rs::uint8(vectors.at("k").get<int>());
  int checked = 0;
  for (const auto& c : vectors.at("challenges")) {
    pos.challenge = bytes32::from_hexstr(c.at("challenge").get<std::string>());
    for (const auto& p : c.at("proofs")) {
      pos.proof = util::hexstr_to_bytes(p.at("proof").get<std::string>());
      EXPECT_EQ(get_quality_string(pos, plot_id), bytes32::from_hexstr(p.at("quality").get<std::string>()));
      ++checked;
    }
  }
  // Guards against a data file without proofs, for which the loops would pass without comparing
  // anything.
  EXPECT_GT(checked, 0);
  for (const auto& bad : vectors.at("invalid")) {
    pos.challenge = bytes32::from_hexstr(bad.at("challenge").get<std::string>());
    pos.proof = util::hexstr_to_bytes(bad.at("proof").get<std::string>());
    EXPECT_FALSE(get_quality_string(pos, plot_id));
  }
}

// Holds a proof with a pool key, an allowed size and a matching challenge, but made-up proof
// bytes. The sink writes only level and message, so a captured line can be compared whole. The
// destructor clears the root handlers so that the sink, which writes to a member stream, does not
// stay registered after the fixture is gone.
class VerifyProof : public ::testing::Test {
 protected:
  VerifyProof() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%l %v");
    ruvo::add_root_handler(sink_);
    pos_.pool_public_key = pk_of(5);
    pos_.plot_public_key = pk_of(6);
    pos_.size = qvrx_rs::uint8(32);
    pos_.proof = ruvo::Bytes(256, 0xab);
    // The challenge must be set after both keys, because the plot id is hashed from them; size and
    // proof bytes do not enter it and may change later.
    pos_.challenge = calculate_pos_challenge(get_plot_id(pos_), challenge_, sp_);
  }
  ~VerifyProof() override { ruvo::clear_root_handlers(); }

  // Expects no quality string and returns what this one call logged; the buffer is emptied first.
  // At the default height of 0 the filter keeps its full number of bits.
  std::string verify(const ConsensusConstants& c, std::uint32_t height = 0) {
    out_.str("");
    EXPECT_FALSE(verify_and_get_quality_string(pos_, c, challenge_, sp_, uint32(height)));
    return out_.str();
  }

  // Declared before sink_, which is built on this stream; members are destroyed in reverse order,
  // so the stream outlives the fixture's hold on the sink.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  const bytes32 challenge_ = filled(0x11), sp_ = filled(0x22);
  ProofOfSpace pos_{};
};

TEST_F(VerifyProof, ChecksInOrder) {
  const ConsensusConstants open = constants_with(0);
  // Passes every check, then the verifier rejects the made-up proof: no line.
  EXPECT_EQ(verify(open), "");
  // Both ends of the allowed range are accepted, and a new size leaves the challenge valid.
  for (int size : {32, 50}) {
    pos_.size = qvrx_rs::uint8(size);
    EXPECT_EQ(verify(open), "") << size;
  }

  pos_.size = qvrx_rs::uint8(31);
  EXPECT_EQ(verify(open), "error Plot size is lower than the minimum\n");
  pos_.size = qvrx_rs::uint8(51);
  EXPECT_EQ(verify(open), "error Plot size is higher than the maximum\n");
  pos_.size = qvrx_rs::uint8(32);

  const bytes32 right = pos_.challenge;
  pos_.challenge = filled(0);
  // At 255 bits the filter would fail too, so this shows that the challenge is checked first.
  EXPECT_EQ(verify(constants_with(255)), "error Calculated pos challenge doesn't match the provided one\n");
  pos_.challenge = right;
  EXPECT_EQ(verify(constants_with(255)), "error Did not pass the plot filter\n");

  pos_.pool_contract_puzzle_hash = filled(3);
  pos_.size = qvrx_rs::uint8(1);  // only the first failure is reported
  EXPECT_EQ(verify(open), "error Expected pool public key or pool contract puzzle hash but got both\n");
  pos_.pool_contract_puzzle_hash.reset();
  pos_.pool_public_key.reset();
  EXPECT_EQ(verify(open), "error Expected pool public key or pool contract puzzle hash but got neither\n");
}

}  // namespace
}  // namespace ruvo::types::blockchain_format
