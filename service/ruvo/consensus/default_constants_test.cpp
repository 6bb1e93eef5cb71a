/*
 * Pins the default constants to a literal table, then exercises replace_str_to_bytes on top of
 * them: genesis override, derived signature data, unknown names, and rejected values. Most checks
 * compare whole records, so an unintended change to some other field also fails. Log output is
 * checked through a capturing sink that lives as long as the test scope. The testnet override is
 * tested last, on bare override maps.
 */
#include "ruvo/consensus/default_constants.hpp"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "base/error_kinds.hpp"
#include "base/logger.hpp"
#include "ruvo/consensus/condition_costs.hpp"
#include "ruvo/consensus/constants.hpp"
#include "ruvo/util/hash.hpp"

namespace ruvo::consensus {
namespace {

using qvrx_rs::bytes32;
using types::ConstantValue;

// Turns either kind of field value into text, decimal for integers and hexadecimal for bytes, so
// that one table of strings can cover every field.
std::string text_of(const ConstantValue& v) {
  if (const auto* n = std::get_if<mpz_class>(&v)) return n->get_str();
  return qvrx_rs::bytes_to_hex(std::get<ruvo::Bytes>(v));
}

const char* const kMainnetGenesis = "ccd5bb71183532bff220ba46c268991a3ff07eb358e8255a65c30a2dce0e5fbb";

TEST(DefaultConstants, TheTable) {
  // Rows stand in the order of consensus_constants_field_names, since the loop below compares by
  // position. A new, removed or moved field needs the same change here.
  const std::vector<std::pair<const char*, std::string>> table = {
      {"SLOT_BLOCKS_TARGET", "32"},
      {"MIN_BLOCKS_PER_CHALLENGE_BLOCK", "16"},
      {"MAX_SUB_SLOT_BLOCKS", "128"},
      {"NUM_SPS_SUB_SLOT", "64"},
      {"SUB_SLOT_ITERS_STARTING", "134217728"},
      {"DIFFICULTY_CONSTANT_FACTOR", "147573952589676412928"},
      {"DIFFICULTY_STARTING", "7"},
      {"DIFFICULTY_CHANGE_MAX_FACTOR", "3"},
      {"SUB_EPOCH_BLOCKS", "384"},
      {"EPOCH_BLOCKS", "4608"},
      {"SIGNIFICANT_BITS", "8"},
      {"DISCRIMINANT_SIZE_BITS", "1024"},
      {"NUMBER_ZERO_BITS_PLOT_FILTER", "9"},
      {"MIN_PLOT_SIZE", "32"},
      {"MAX_PLOT_SIZE", "50"},
      {"SUB_SLOT_TIME_TARGET", "600"},
      {"NUM_SP_INTERVALS_EXTRA", "3"},
      {"MAX_FUTURE_TIME2", "120"},
      {"NUMBER_OF_TIMESTAMPS", "11"},
      {"GENESIS_CHALLENGE", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"AGG_SIG_ME_ADDITIONAL_DATA", kMainnetGenesis},
      {"AGG_SIG_PARENT_ADDITIONAL_DATA", "baf5d69c647c91966170302d18521b0a85663433d161e72c826ed08677b53a74"},
      {"AGG_SIG_PUZZLE_ADDITIONAL_DATA", "284fa2ef486c7a41cc29fc99c9d08376161e93dd37817edb8219f42dca7592c4"},
      {"AGG_SIG_AMOUNT_ADDITIONAL_DATA", "cda186a9cd030f7a130fae45005e81cae7a90e0fa205b75f6aebc0d598e0348e"},
      {"AGG_SIG_PUZZLE_AMOUNT_ADDITIONAL_DATA", "0f7d90dff0613e6901e24dae59f1e690f18b8f5fbdcf1bb192ac9deaf7de22ad"},
      {"AGG_SIG_PARENT_AMOUNT_ADDITIONAL_DATA", "585796bd90bb553c0430b87027ffee08d88aba0162c6e1abbbcc6b583f2ae7f9"},
      {"AGG_SIG_PARENT_PUZZLE_ADDITIONAL_DATA", "2ebfdae17b29d83bae476a25ea06f0c4bd57298faddbbc3ec5ad29b9b86ce5df"},
      {"GENESIS_PRE_FARM_POOL_PUZZLE_HASH", "d23da14695a188ae5708dd152263c4db883eb27edeb936178d4d988b8f3ce5fc"},
      {"GENESIS_PRE_FARM_FARMER_PUZZLE_HASH", "3d8765d3a597ec1d99663f6c9816d915b9f68613ac94009884c4addaefcce6af"},
      {"MAX_VDF_WITNESS_SIZE", "64"},
      {"MEMPOOL_BLOCK_BUFFER", "10"},
      {"MAX_COIN_AMOUNT", "18446744073709551615"},
      {"MAX_BLOCK_COST_RLVM", "11000000000"},
      {"COST_PER_BYTE", "12000"},
      {"WEIGHT_PROOF_THRESHOLD", "2"},
      {"BLOCKS_CACHE_SIZE", "5120"},
      {"WEIGHT_PROOF_RECENT_BLOCKS", "1000"},
      {"MAX_BLOCK_COUNT_PER_REQUESTS", "32"},
      {"MAX_GENERATOR_SIZE", "1000000"},
      {"MAX_GENERATOR_REF_LIST_SIZE", "512"},
      {"POOL_SUB_SLOT_ITERS", "37600000000"},
      {"SOFT_FORK6_HEIGHT", "6800000"},
      {"HARD_FORK_HEIGHT", "5496000"},
      {"PLOT_FILTER_128_HEIGHT", "10542000"},
      {"PLOT_FILTER_64_HEIGHT", "15592000"},
      {"PLOT_FILTER_32_HEIGHT", "20643000"},
  };
  const auto& names = types::consensus_constants_field_names();
  // Fatal on purpose: with fewer names than rows, the loop would index past the end of `names`.
  ASSERT_EQ(names.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(names[i], table[i].first);
    // The field name is streamed so that a failure tells which row differs.
    EXPECT_EQ(text_of(types::get_field(DEFAULT_CONSTANTS(), table[i].first)), table[i].second) << table[i].first;
  }
  EXPECT_EQ(AGG_SIG_DATA().hex(), kMainnetGenesis);
  EXPECT_FALSE(types::has_field("NETWORK_TYPE"));
  EXPECT_THROW(types::get_field(DEFAULT_CONSTANTS(), "FOO"), ruvo::AttributeError);
  EXPECT_EQ(value(ConditionCost::AGG_SIG), 1200000u);
  EXPECT_EQ(value(ConditionCost::CREATE_COIN), 1800000u);
}

// Captures what the constants' logger writes.
class LogCapture {
 public:
  // The sink keeps a reference to `out_`, so `out_` must stay declared before `sink_`: it is then
  // constructed first and destroyed last. The pattern leaves only level and message, without a
  // time, which lets tests compare the text exactly.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%l %v");
    ruvo::add_root_handler(sink_);
  }
  // Detaches the sink before the stream it writes to is destroyed. It clears the root handlers as
  // a whole, so captures should not overlap.
  ~LogCapture() { ruvo::clear_root_handlers(); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST(ReplaceStrToBytes, NoChangesAndGenesisOverride) {
  LogCapture log;
  EXPECT_EQ(replace_str_to_bytes(DEFAULT_CONSTANTS(), {}), DEFAULT_CONSTANTS());
  // The same digits must decode alike with no prefix and with either case of 0x.
  for (const std::string prefix : {"", "0x", "0X"}) {
    const types::ConsensusConstants service =
        replace_str_to_bytes(DEFAULT_CONSTANTS(), {{"GENESIS_CHALLENGE", prefix + kMainnetGenesis}});
    EXPECT_EQ(service.GENESIS_CHALLENGE, AGG_SIG_DATA());
    // The default record differs in these two fields; they become equal only through the override.
    EXPECT_EQ(service.GENESIS_CHALLENGE, service.AGG_SIG_ME_ADDITIONAL_DATA);
    // Putting the one changed field back must give the defaults again, which proves that nothing
    // else moved.
    types::ConsensusConstants back = service;
    back.GENESIS_CHALLENGE = DEFAULT_CONSTANTS().GENESIS_CHALLENGE;
    EXPECT_EQ(back, DEFAULT_CONSTANTS());  // the other 45 fields unchanged
  }
  EXPECT_EQ(log.text(), "");
}

TEST(ReplaceStrToBytes, SignatureDataFollowsAggSigMe) {
  // Overriding the base with its default value derives all six fields anew, so equality shows that
  // both derivations agree.
  const types::ConsensusConstants same =
      replace_str_to_bytes(DEFAULT_CONSTANTS(), {{"AGG_SIG_ME_ADDITIONAL_DATA", std::string(kMainnetGenesis)}});
  EXPECT_EQ(same, DEFAULT_CONSTANTS());

  // 64 hexadecimal digits make 32 bytes of 0xaa. The base is passed as bytes here and as text
  // further down, to cover both input kinds.
  const bytes32 d = bytes32::from_hexstr(std::string(64, 'a'));
  const types::ConsensusConstants other =
      replace_str_to_bytes(DEFAULT_CONSTANTS(), {{"AGG_SIG_ME_ADDITIONAL_DATA", d.to_bytes()}});
  // Recomputes the expected hash in the test itself, so that a wrong byte in the field table
  // cannot go unnoticed.
  auto hashed = [&](std::uint8_t byte) {
    ruvo::Bytes m = d.to_bytes();
    m.push_back(byte);
    return util::std_hash(ruvo::ByteView(m));
  };
  EXPECT_EQ(other.AGG_SIG_ME_ADDITIONAL_DATA, d);
  EXPECT_EQ(other.AGG_SIG_PARENT_ADDITIONAL_DATA, hashed(0x2B));
  EXPECT_EQ(other.AGG_SIG_PUZZLE_ADDITIONAL_DATA, hashed(0x2C));
  EXPECT_EQ(other.AGG_SIG_AMOUNT_ADDITIONAL_DATA, hashed(0x2D));
  EXPECT_EQ(other.AGG_SIG_PUZZLE_AMOUNT_ADDITIONAL_DATA, hashed(0x2E));
  EXPECT_EQ(other.AGG_SIG_PARENT_AMOUNT_ADDITIONAL_DATA, hashed(0x2F));
  EXPECT_EQ(other.AGG_SIG_PARENT_PUZZLE_ADDITIONAL_DATA, hashed(0x30));

  const bytes32 given = bytes32::from_hexstr(std::string(64, '7'));
  // The explicit field comes before the base it would be derived from. It must survive, while a
  // field not named, such as the parent one, still follows the new base.
  const types::ConsensusConstants kept = replace_str_to_bytes(
      DEFAULT_CONSTANTS(), {{"AGG_SIG_AMOUNT_ADDITIONAL_DATA", given.hex()}, {"AGG_SIG_ME_ADDITIONAL_DATA", d.hex()}});
  EXPECT_EQ(kept.AGG_SIG_AMOUNT_ADDITIONAL_DATA, given);
  EXPECT_EQ(kept.AGG_SIG_PARENT_ADDITIONAL_DATA, hashed(0x2B));
}

TEST(ReplaceStrToBytes, UnknownNamesAreDropped) {
  {
    // The inner scope ends this capture before the next one is set up.
    LogCapture log;
    EXPECT_EQ(replace_str_to_bytes(DEFAULT_CONSTANTS(), {{"NETWORK_TYPE", mpz_class(0)}}), DEFAULT_CONSTANTS());
    EXPECT_EQ(log.text(), "");
  }
  LogCapture log;
  // The text is valid hexadecimal, so only the unknown name can cause the drop.
  EXPECT_EQ(replace_str_to_bytes(DEFAULT_CONSTANTS(), {{"FOO", std::string("00")}}), DEFAULT_CONSTANTS());
  // An exact match, so a second warning or a different level would fail too.
  EXPECT_EQ(log.text(), "warning invalid key in network configuration (config.yaml) \"FOO\". Ignoring\n");
}

TEST(ReplaceStrToBytes, ValuesAndTheirErrors) {
  EXPECT_EQ(replace_str_to_bytes(DEFAULT_CONSTANTS(), {{"MIN_PLOT_SIZE", mpz_class(25)}}).MIN_PLOT_SIZE, 25);
  // Text is hexadecimal bytes for every field: an integer field refuses it.
  EXPECT_THROW(replace_str_to_bytes(DEFAULT_CONSTANTS(), {{"MIN_PLOT_SIZE", std::string("19")}}), ruvo::TypeError);
  // Fails while the text is being decoded, before any field is set.
  EXPECT_THROW(replace_str_to_bytes(DEFAULT_CONSTANTS(), {{"GENESIS_CHALLENGE", std::string("zz")}}),
               ruvo::ValueError);
  // Written as try and catch because the message matters as well as the type. "0102" decodes well
  // but gives two bytes where the field takes 32.
  try {
    replace_str_to_bytes(DEFAULT_CONSTANTS(), {{"GENESIS_CHALLENGE", std::string("0102")}});
    // Without this the test would pass when nothing is thrown.
    ADD_FAILURE();
  } catch (const ruvo::ValueError& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("bad bytes32 initializer"));
  }
  // 256 is the first value beyond a uint8.
  EXPECT_THROW(replace_str_to_bytes(DEFAULT_CONSTANTS(), {{"MIN_PLOT_SIZE", mpz_class(256)}}), ruvo::ValueError);
  // The type is refused before the derivation, which needs bytes to append to.
  EXPECT_THROW(replace_str_to_bytes(DEFAULT_CONSTANTS(), {{"AGG_SIG_ME_ADDITIONAL_DATA", mpz_class(1)}}),
               ruvo::TypeError);
  // 2^127 is far beyond 64 bits, so a value cut down on its way to the 128-bit field would show.
  const mpz_class big = mpz_class(1) << 127;
  EXPECT_EQ(qvrx_rs::to_mpz(replace_str_to_bytes(DEFAULT_CONSTANTS(), {{"DIFFICULTY_CONSTANT_FACTOR", big}})
                                .DIFFICULTY_CONSTANT_FACTOR),
            big);
}

TEST(UpdateTestnetOverrides, OnlyTestnet11WithoutEntry) {
  ConstantOverrides overrides;
  update_testnet_overrides("testnet11", overrides);
  ASSERT_TRUE(overrides.contains("SOFT_FORK6_HEIGHT"));
  EXPECT_EQ(std::get<mpz_class>(overrides.at("SOFT_FORK6_HEIGHT")), 2000000);
  // An entry that is already there must keep its 7 and not become 2000000.
  ConstantOverrides seven{{"SOFT_FORK6_HEIGHT", mpz_class(7)}};
  update_testnet_overrides("testnet11", seven);
  EXPECT_EQ(std::get<mpz_class>(seven.at("SOFT_FORK6_HEIGHT")), 7);
  // For another network name the map must stay empty.
  ConstantOverrides mainnet;
  update_testnet_overrides("mainnet", mainnet);
  EXPECT_TRUE(mainnet.empty());
}

}  // namespace
}  // namespace ruvo::consensus
