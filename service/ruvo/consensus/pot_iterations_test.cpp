/*
 * Checks the integer arithmetic that turns a proof's quality into required iterations, and the
 * mapping from signage point indexes to positions inside a sub-slot. The expected numbers come
 * from exact formulas, so a slip in rounding, in the minimum of 1 or at the uint64 limit shows as
 * a wrong value or a missing exception. The tests share just a constant factor and a byte helper,
 * and may run in any order.
 */
#include "ruvo/consensus/pot_iterations.hpp"

#include <gtest/gtest.h>

#include "base/error_kinds.hpp"
#include "ruvo/consensus/default_constants.hpp"
#include "ruvo/consensus/pos_quality.hpp"

namespace ruvo::consensus {
namespace {

using qvrx_rs::bytes32;
using qvrx_rs::uint128;
using qvrx_rs::uint64;
using qvrx_rs::uint8;

// The shift is done in 128 bits because 2^67 does not fit into 64.
const uint128 kFactor(static_cast<unsigned __int128>(1) << 67);

// Q given as a 256-bit value's bytes.
bytes32 q_bytes(std::initializer_list<std::pair<std::size_t, std::uint8_t>> set_bytes, std::uint8_t fill = 0) {
  // Index 0 is the most significant byte: {0, 0x80} gives 2^255 and {4, 0x08} gives 2^(216 + 3) =
  // 2^219.
  std::array<std::uint8_t, 32> b{};
  b.fill(fill);
  for (auto [i, v] : set_bytes) b[i] = v;
  return bytes32(b);
}

TEST(PosQuality, ExpectedPlotSize) {
  // The values follow (2k + 1) * 2^(k - 1): k = 32 gives 65 * 2^31, k = 33 gives 67 * 2^32.
  EXPECT_EQ(_expected_plot_size(32), 139586437120ull);
  EXPECT_EQ(_expected_plot_size(33), 287762808832ull);
  EXPECT_EQ(_expected_plot_size(50), 56857945295552512ull);
  // The last size that fits: 117 * 2^57 is below 2^64, while 119 * 2^58 for k = 59 is not.
  EXPECT_NO_THROW(_expected_plot_size(58));
  try {
    _expected_plot_size(59);
    ADD_FAILURE();
  } catch (const ruvo::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Value " + mpz_class(mpz_class(119) * (mpz_class(1) << 58)).get_str() +
                                         " does not fit into uint64");
  }
  for (std::int64_t k : {0, -1, 5000}) EXPECT_THROW(_expected_plot_size(k), ruvo::ValueError) << k;
}

TEST(PotIterations, WorkedQualities) {
  // Difficulty 1, factor 2^67, k = 32: floor(Q / (65 * 2^220)).
  EXPECT_EQ(iterations_from_sp_quality(kFactor, q_bytes({{0, 0x80}}), 32, uint64(1)), 528611359u);  // Q = 2^255
  // 2^36 / 65 leaves a remainder of 1, so a Q one short of 2^256 still has the same floor.
  EXPECT_EQ(iterations_from_sp_quality(kFactor, q_bytes({}, 0xff), 32, uint64(1)), 1057222719u);    // 2^256 - 1
  // Q = 2^219 is below 65 * 2^220: the quotient 0 becomes 1; so does difficulty 0.
  EXPECT_EQ(iterations_from_sp_quality(kFactor, q_bytes({{4, 0x08}}), 32, uint64(1)), 1u);
  EXPECT_EQ(iterations_from_sp_quality(kFactor, q_bytes({}, 0xff), 32, uint64(0)), 1u);
  // k = 33 gets 65/134 of k = 32's quotient, before the floor.
  const uint64 k32 = iterations_from_sp_quality(kFactor, q_bytes({}, 0xff), 32, uint64(1000000));
  const uint64 k33 = iterations_from_sp_quality(kFactor, q_bytes({}, 0xff), 33, uint64(1000000));
  EXPECT_NEAR(static_cast<double>(k33.value()), static_cast<double>(k32.value()) * 65 / 134, 1.0);
}

TEST(PotIterations, Uint64Boundary) {
  // The difficulty 17448304640 is 65 * 2^28, so a Q of 2^256 would give exactly 2^64; one less
  // floors to 2^64 - 1. The next difficulty goes over and must throw, not wrap.
  const bytes32 top = q_bytes({}, 0xff);
  EXPECT_EQ(iterations_from_sp_quality(kFactor, top, 32, uint64(17448304640ull)), uint64::MAXIMUM);
  EXPECT_THROW(iterations_from_sp_quality(kFactor, top, 32, uint64(17448304641ull)), ruvo::ValueError);
  // A plot size no plot has fails for that plot instead of dividing by zero.
  EXPECT_THROW(iterations_from_sp_quality(kFactor, top, 0, uint64(1)), ruvo::ValueError);
  EXPECT_THROW(iterations_from_sp_quality(kFactor, top, 59, uint64(1)), ruvo::ValueError);
}

TEST(PotIterations, HashesQualityThenSignagePoint) {
  std::array<std::uint8_t, 32> q{};
  for (int i = 0; i < 32; ++i) q[i] = static_cast<std::uint8_t>(i);
  const bytes32 quality(q);
  const bytes32 sp = q_bytes({}, 0xff);
  // SHA-256(quality || sp) = 50473549...; floor(1000 * 2^67 * Q / (2^256 * 65 * 2^31)).
  EXPECT_EQ(calculate_iterations_quality(kFactor, quality, 32, uint64(1000), sp), 331530825190ull);
  // Swapping the two inputs must change the result, which pins the order in which they are hashed.
  EXPECT_NE(calculate_iterations_quality(kFactor, sp, 32, uint64(1000), quality), 331530825190ull);
}

TEST(PotIterations, SignagePointInterval) {
  const auto& c = DEFAULT_CONSTANTS();
  // 2^27 iterations over 64 signage points make 2^21 = 2097152 each. One iteration more is no
  // multiple of 64 and is refused.
  EXPECT_EQ(calculate_sp_interval_iters(c, uint64(134217728)), 2097152u);
  EXPECT_THROW(calculate_sp_interval_iters(c, uint64(134217729)), ruvo::AssertionFailure);
  EXPECT_EQ(calculate_sp_iters(c, uint64(134217728), uint8(63)), 63u * 2097152u);
  try {
    calculate_sp_iters(c, uint64(134217728), uint8(64));
    ADD_FAILURE();
  } catch (const ruvo::ValueError& e) {
    EXPECT_STREQ(e.what(), "SP index too high");
  }
  // With no signage points the interval would need a division by zero; a ValueError is expected
  // instead.
  types::ConsensusConstants none = types::replace(c, {{"NUM_SPS_SUB_SLOT", mpz_class(0)}});
  EXPECT_THROW(calculate_sp_interval_iters(none, uint64(64)), ruvo::ValueError);
}

TEST(PotIterations, OverflowIndexes) {
  const auto& c = DEFAULT_CONSTANTS();
  struct Case {
    int index;
    bool overflow;
  };
  // Infusion comes three intervals after the signage point, so index 61 is the first to reach the
  // end: 61 + 3 = 64.
  for (const Case& k : {Case{0, false}, Case{60, false}, Case{61, true}, Case{62, true}, Case{63, true}})
    EXPECT_EQ(is_overflow_block(c, uint8(k.index)), k.overflow) << k.index;
  EXPECT_THROW(is_overflow_block(c, uint8(64)), ruvo::ValueError);
}

TEST(PotIterations, InfusionPoints) {
  const auto& c = DEFAULT_CONSTANTS();
  const uint64 ssi(134217728);
  // (10 + 3) * 2097152 + 1000 = 27263976.
  EXPECT_EQ(calculate_ip_iters(c, ssi, uint8(10), uint64(1000)), 27263976u);
  // (63 + 3) * 2097152 + 1000 = 138413032, less one sub-slot of 134217728.
  EXPECT_EQ(calculate_ip_iters(c, ssi, uint8(63), uint64(1000)), 4195304u);  // wraps past the sub-slot
  EXPECT_EQ(calculate_ip_iters(c, ssi, uint8(0), uint64(1)), 6291457u);
  // Both ends are excluded: here the required iterations must lie from 1 to 2097151.
  for (std::uint64_t required : {0ull, 2097152ull}) {
    try {
      calculate_ip_iters(c, ssi, uint8(0), uint64(required));
      ADD_FAILURE();
    } catch (const ruvo::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Required iters " + std::to_string(required) +
                                           " is not below the sp interval iters 2097152 134217728 or not >0.");
    }
  }
  EXPECT_THROW(calculate_ip_iters(c, ssi, uint8(64), uint64(1)), ruvo::ValueError);
  EXPECT_THROW(calculate_ip_iters(c, uint64(0), uint8(0), uint64(1)), ruvo::ValueError);
  // The largest sub-slot: the sum passes 2^64 before the modulo.
  const uint64 huge(~std::uint64_t{0} - 63);  // a multiple of 64
  const std::uint64_t interval = huge.value() / 64;
  const uint64 ip = calculate_ip_iters(c, huge, uint8(63), uint64(interval - 1));
  // The sum is 67 * interval - 1; taking off the sub-slot's 64 intervals leaves 3 * interval - 1.
  // The expected value needs 128 bits, or it would wrap as well.
  const unsigned __int128 sum = static_cast<unsigned __int128>(interval) * 63 + 3 * static_cast<unsigned __int128>(interval) + interval - 1;
  EXPECT_EQ(ip.value(), static_cast<std::uint64_t>(sum % huge.value()));
}

}  // namespace
}  // namespace ruvo::consensus
