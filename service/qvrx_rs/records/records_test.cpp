// Every chain record reads back what it writes, in its binary and its JSON
// form, whatever its optional fields hold; short or overlong input fails.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "qvrx_rs/bls/g1_element.hpp"
#include "qvrx_rs/bls/g2_element.hpp"
#include "qvrx_rs/records/classgroup.hpp"
#include "qvrx_rs/records/foliage.hpp"
#include "qvrx_rs/records/pool_target.hpp"
#include "qvrx_rs/records/proof_of_space.hpp"
#include "qvrx_rs/records/reward_chain_block.hpp"
#include "qvrx_rs/records/slots.hpp"
#include "qvrx_rs/records/vdf.hpp"
#include "ruvo/util/json_util.hpp"
#include "ruvo/util/streamable.hpp"

namespace qvrx_rs {
namespace {

bytes32 b32(std::uint8_t fill) { return bytes32(ruvo::Bytes(32, fill)); }

// Repeated addition from the default element: 0 returns that element unchanged, and small
// different multiples give different points, all in the subgroup and so accepted when parsed.
G1Element g1(int multiple) {
  G1Element out;
  for (int i = 0; i < multiple; ++i) out += G1Element::generator();
  return out;
}

G2Element g2(int multiple) {
  G2Element out;
  for (int i = 0; i < multiple; ++i) out = out + G2Element::generator();
  return out;
}

ClassgroupElement classgroup(std::uint8_t fill) {
  ruvo::Bytes data(100, fill);
  data[0] = 0x08;  // a distinct first byte shows where the field starts
  return ClassgroupElement{bytes100(ruvo::ByteView(data))};
}

// Takes 32 + 8 + 100 = 140 bytes. Different fills give unequal values, so a VDF read back into
// another one's field fails the comparison.
VDFInfo vdf(std::uint8_t fill) { return VDFInfo{b32(fill), uint64(0x0102030405060708ULL + fill), classgroup(fill)}; }

// An odd fill sets the flag and an even one clears it, so both states occur. With three proof
// bytes the size is 1 + 4 + 3 + 1 = 9.
VDFProof vdf_proof(std::uint8_t fill) { return VDFProof{uint8(fill), ruvo::Bytes(3, fill), fill % 2 == 1}; }

ProofOfSpace pos_with_key() { return ProofOfSpace{b32(1), g1(2), std::nullopt, g1(3), uint8(32), ruvo::Bytes(64, 7)}; }
// 119 bytes, since the proof is empty; the sizes of the records below that embed it count on this.
ProofOfSpace pos_with_contract() {
  return ProofOfSpace{b32(2), std::nullopt, b32(9), g1(1), uint8(25), ruvo::Bytes{}};
}

// Values of each record to round-trip: at least one with every optional field
// present and one with every optional field absent. wire_size 0: it depends
// on the values.
template <class T>
struct Case {
  T value;
  // With 0 only the size check is skipped; the value is still read back and compared.
  std::size_t wire_size;
};

// Has no general body: each record type supplies its values in a specialization, chosen by the
// return type. A type added to Records without one does not build.
template <class T>
std::vector<Case<T>> cases();

template <>
std::vector<Case<ClassgroupElement>> cases() {
  return {{classgroup(0), 100}, {classgroup(0xff), 100}};
}
template <>
std::vector<Case<VDFInfo>> cases() {
  return {{vdf(3), 140}, {VDFInfo{b32(0xff), uint64::MAXIMUM, classgroup(0)}, 140}};
}
template <>
std::vector<Case<VDFProof>> cases() {
  // An empty proof still writes its 4-byte length, which leaves 6 bytes.
  return {{vdf_proof(1), 1 + 4 + 3 + 1}, {VDFProof{uint8(0), {}, false}, 1 + 4 + 1}};
}
template <>
std::vector<Case<PoolTarget>> cases() {
  return {{PoolTarget{b32(4), uint32(0)}, 36}, {PoolTarget{b32(5), uint32::MAXIMUM}, 36}};
}
template <>
std::vector<Case<ProofOfSpace>> cases() {
  // A present optional costs a presence byte plus its content (1 + 48 for the key, 1 + 32 for the
  // contract hash); an absent one costs the presence byte alone.
  return {{pos_with_key(), 32 + 49 + 1 + 48 + 1 + 4 + 64}, {pos_with_contract(), 32 + 1 + 33 + 48 + 1 + 4}};
}
template <>
std::vector<Case<RewardChainBlockUnfinished>> cases() {
  // Needs more than 64 bits, so a codec that dropped the upper half would fail. The cast comes
  // before the shift because shifting an int by 100 is undefined.
  const uint128 big(static_cast<unsigned __int128>(1) << 100);
  return {{RewardChainBlockUnfinished{big, uint8(63), b32(6), pos_with_key(), vdf(1), g2(1), vdf(2), g2(2)}, 0},
          {RewardChainBlockUnfinished{uint128(0), uint8(0), b32(0), pos_with_contract(), std::nullopt, G2Element(),
                                      std::nullopt, g2(3)},
           16 + 1 + 32 + 119 + 1 + 96 + 1 + 96}};
}
template <>
std::vector<Case<ChallengeBlockInfo>> cases() {
  return {{ChallengeBlockInfo{pos_with_key(), vdf(1), g2(1), vdf(2)}, 0},
          {ChallengeBlockInfo{pos_with_contract(), std::nullopt, g2(2), vdf(3)}, 119 + 1 + 96 + 140}};
}
template <>
std::vector<Case<ChallengeChainSubSlot>> cases() {
  // The optional hashes take 33 bytes and the optional integers 9. With all four absent, only
  // their presence bytes follow the VDF: 140 + 4 = 144.
  return {{ChallengeChainSubSlot{vdf(1), b32(2), b32(3), uint64(4), uint64(5)}, 140 + 33 + 33 + 9 + 9},
          {ChallengeChainSubSlot{vdf(1), std::nullopt, std::nullopt, std::nullopt, std::nullopt}, 144}};
}
template <>
std::vector<Case<InfusedChallengeChainSubSlot>> cases() {
  return {{InfusedChallengeChainSubSlot{vdf(7)}, 140}};
}
template <>
std::vector<Case<RewardChainSubSlot>> cases() {
  return {{RewardChainSubSlot{vdf(1), b32(2), b32(3), uint8(16)}, 140 + 32 + 33 + 1},
          {RewardChainSubSlot{vdf(1), b32(2), std::nullopt, uint8(0)}, 140 + 32 + 1 + 1}};
}
template <>
std::vector<Case<SubSlotProofs>> cases() {
  // The middle proof is the optional one, hence 10 bytes when present and 1 when absent.
  return {{SubSlotProofs{vdf_proof(1), vdf_proof(2), vdf_proof(3)}, 9 + 10 + 9},
          {SubSlotProofs{vdf_proof(1), std::nullopt, vdf_proof(3)}, 9 + 1 + 9}};
}
template <>
std::vector<Case<FoliageBlockData>> cases() {
  // 97 is the presence byte and a 96-byte signature; 64 is the two trailing hashes.
  return {{FoliageBlockData{b32(1), PoolTarget{b32(2), uint32(3)}, g2(1), b32(4), b32(5)}, 32 + 36 + 97 + 64},
          {FoliageBlockData{b32(1), PoolTarget{b32(2), uint32(0)}, std::nullopt, b32(4), b32(5)}, 32 + 36 + 1 + 64}};
}
template <>
std::vector<Case<FoliageTransactionBlock>> cases() {
  return {{FoliageTransactionBlock{b32(1), uint64(1700000000), b32(2), b32(3), b32(4), b32(5)}, 168}};
}

// Empty fixture: it only carries the record type, and the tests fetch their values through cases.
template <class T>
class RecordTest : public ::testing::Test {};

using Records = ::testing::Types<ClassgroupElement, VDFInfo, VDFProof, PoolTarget, ProofOfSpace,
                                 RewardChainBlockUnfinished, ChallengeBlockInfo, ChallengeChainSubSlot,
                                 InfusedChallengeChainSubSlot, RewardChainSubSlot, SubSlotProofs, FoliageBlockData,
                                 FoliageTransactionBlock>;
TYPED_TEST_SUITE(RecordTest, Records);

TYPED_TEST(RecordTest, BinaryFormReadsBackAndHasItsSize) {
  for (const auto& [value, wire_size] : cases<TypeParam>()) {
    const ruvo::Bytes bytes = ruvo::util::to_bytes(value);
    if (wire_size != 0) {
      EXPECT_EQ(bytes.size(), wire_size);
    }
    // Compares whole values, so a field lost or swapped between writing and reading shows up even
    // when the size is right.
    EXPECT_EQ(ruvo::util::from_bytes<TypeParam>(bytes), value);
  }
}

TYPED_TEST(RecordTest, JsonFormReadsBack) {
  for (const auto& c : cases<TypeParam>()) {
    const auto json = ruvo::util::to_json_dict(c.value);
    const std::string text = ruvo::util::dumps(json);
    // Checks the in-memory conversion first, so a failure here is told apart from one in writing
    // or parsing the text.
    EXPECT_EQ(ruvo::util::from_json_dict<TypeParam>(json), c.value) << text;
    // Through text too, as the form is stored and sent.
    EXPECT_EQ(ruvo::util::from_json_dict<TypeParam>(ruvo::util::parse_json(text)), c.value) << text;
  }
}

// The first value's bytes cut short at the start, in the middle and one byte
// before the end, or followed by one byte more, are refused.
TYPED_TEST(RecordTest, ShortAndOverlongBytesFail) {
  const ruvo::Bytes bytes = ruvo::util::to_bytes(cases<TypeParam>().front().value);
  for (const std::size_t length : {std::size_t{0}, std::size_t{1}, bytes.size() / 2, bytes.size() - 1}) {
    // Accepts any exception, because the kind depends on where the cut falls: inside a point it is
    // a ValueError, in other fields an AssertionFailure.
    EXPECT_ANY_THROW(ruvo::util::from_bytes<TypeParam>(ruvo::ByteView(bytes).first(length))) << length;
  }
  ruvo::Bytes longer = bytes;
  longer.push_back(0);
  // The record itself parses in full here, so the failure comes from the one byte left over and
  // its type is fixed.
  EXPECT_THROW(ruvo::util::from_bytes<TypeParam>(longer), ruvo::AssertionFailure);
}

}  // namespace
}  // namespace qvrx_rs
