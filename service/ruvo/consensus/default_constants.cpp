/*
 * Builds the main network's constants record once and hands out references to it, and supplies the
 * one testnet adjustment. The signature-data fields are computed from AGG_SIG_DATA while the
 * record is built, not written out as literals.
 */
#include "ruvo/consensus/default_constants.hpp"

#include "ruvo/util/hash.hpp"

namespace ruvo::consensus {

namespace {

using namespace qvrx_rs;

// Hashes the 32 data bytes followed by `byte`. replace_str_to_bytes derives the same fields in the
// same way, and the two must agree, or overriding the base with its own value would change the
// record.
bytes32 hash_with(const bytes32& data, std::uint8_t byte) {
  ruvo::Bytes message = data.to_bytes();
  message.push_back(byte);
  return util::std_hash(ruvo::ByteView(message));
}

types::ConsensusConstants make_default_constants() {
  const bytes32& agg = AGG_SIG_DATA();
  types::ConsensusConstants c{};
  c.SLOT_BLOCKS_TARGET = uint32(32);
  c.MIN_BLOCKS_PER_CHALLENGE_BLOCK = uint8(16);
  c.MAX_SUB_SLOT_BLOCKS = uint32(128);
  c.NUM_SPS_SUB_SLOT = uint32(64);
  // 2^27 = 134217728. It has to be a multiple of NUM_SPS_SUB_SLOT, or calculate_sp_interval_iters
  // fails; here the interval is 134217728 / 64 = 2097152.
  c.SUB_SLOT_ITERS_STARTING = uint64(std::uint64_t{1} << 27);
  // The cast comes before the shift because 2^67 does not fit in 64 bits.
  c.DIFFICULTY_CONSTANT_FACTOR = uint128(static_cast<unsigned __int128>(1) << 67);
  c.DIFFICULTY_STARTING = uint64(7);
  c.DIFFICULTY_CHANGE_MAX_FACTOR = uint32(3);
  c.SUB_EPOCH_BLOCKS = uint32(384);
  c.EPOCH_BLOCKS = uint32(4608);
  c.SIGNIFICANT_BITS = uint8(8);
  c.DISCRIMINANT_SIZE_BITS = uint16(1024);
  c.NUMBER_ZERO_BITS_PLOT_FILTER = uint8(9);
  c.MIN_PLOT_SIZE = uint8(32);
  c.MAX_PLOT_SIZE = uint8(50);
  c.SUB_SLOT_TIME_TARGET = uint16(600);
  c.NUM_SP_INTERVALS_EXTRA = uint8(3);
  c.MAX_FUTURE_TIME2 = uint32(120);
  c.NUMBER_OF_TIMESTAMPS = uint8(11);
  c.GENESIS_CHALLENGE = bytes32::from_hexstr("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  c.AGG_SIG_ME_ADDITIONAL_DATA = agg;
  // These field and byte pairs must match kDerivedFields in constants.cpp.
  c.AGG_SIG_PARENT_ADDITIONAL_DATA = hash_with(agg, 0x2B);
  c.AGG_SIG_PUZZLE_ADDITIONAL_DATA = hash_with(agg, 0x2C);
  c.AGG_SIG_AMOUNT_ADDITIONAL_DATA = hash_with(agg, 0x2D);
  c.AGG_SIG_PUZZLE_AMOUNT_ADDITIONAL_DATA = hash_with(agg, 0x2E);
  c.AGG_SIG_PARENT_AMOUNT_ADDITIONAL_DATA = hash_with(agg, 0x2F);
  c.AGG_SIG_PARENT_PUZZLE_ADDITIONAL_DATA = hash_with(agg, 0x30);
  c.GENESIS_PRE_FARM_POOL_PUZZLE_HASH =
      bytes32::from_hexstr("d23da14695a188ae5708dd152263c4db883eb27edeb936178d4d988b8f3ce5fc");
  c.GENESIS_PRE_FARM_FARMER_PUZZLE_HASH =
      bytes32::from_hexstr("3d8765d3a597ec1d99663f6c9816d915b9f68613ac94009884c4addaefcce6af");
  c.MAX_VDF_WITNESS_SIZE = uint8(64);
  c.MEMPOOL_BLOCK_BUFFER = uint8(10);
  // All 64 bits set, the largest uint64: 18446744073709551615.
  c.MAX_COIN_AMOUNT = uint64(~std::uint64_t{0});
  c.MAX_BLOCK_COST_RLVM = uint64(11000000000ull);
  c.COST_PER_BYTE = uint64(12000);
  c.WEIGHT_PROOF_THRESHOLD = uint8(2);
  c.BLOCKS_CACHE_SIZE = uint32(5120);
  c.WEIGHT_PROOF_RECENT_BLOCKS = uint32(1000);
  c.MAX_BLOCK_COUNT_PER_REQUESTS = uint32(32);
  c.MAX_GENERATOR_SIZE = uint32(1000000);
  c.MAX_GENERATOR_REF_LIST_SIZE = uint32(512);
  // Also divisible by NUM_SPS_SUB_SLOT: 37600000000 / 64 = 587500000.
  c.POOL_SUB_SLOT_ITERS = uint64(37600000000ull);
  c.SOFT_FORK6_HEIGHT = uint32(6800000);
  c.HARD_FORK_HEIGHT = uint32(5496000);
  c.PLOT_FILTER_128_HEIGHT = uint32(10542000);
  c.PLOT_FILTER_64_HEIGHT = uint32(15592000);
  c.PLOT_FILTER_32_HEIGHT = uint32(20643000);
  return c;
}

}  // namespace

const qvrx_rs::bytes32& AGG_SIG_DATA() {
  static const qvrx_rs::bytes32 value =
      qvrx_rs::bytes32::from_hexstr("ccd5bb71183532bff220ba46c268991a3ff07eb358e8255a65c30a2dce0e5fbb");
  return value;
}

// Reaching both values through functions with local statics makes the order of initialization
// safe: the record's construction calls AGG_SIG_DATA, which makes its own value on demand.
const types::ConsensusConstants& DEFAULT_CONSTANTS() {
  static const types::ConsensusConstants value = make_default_constants();
  return value;
}

void update_testnet_overrides(std::string_view network_id, ConstantOverrides& overrides) {
  if (network_id != "testnet11") return;
  // An entry already present is kept. The value is an integer because replace_str_to_bytes would
  // decode text as hexadecimal bytes, even for a number field.
  if (!overrides.contains("SOFT_FORK6_HEIGHT")) overrides.insert_or_assign("SOFT_FORK6_HEIGHT", mpz_class(2000000));
}

}  // namespace ruvo::consensus
