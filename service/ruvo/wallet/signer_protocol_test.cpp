/*
 * Takes sample signer records through their binary, JSON and RLVM hex forms and back, and converts
 * coin spends to Spend and back. A specialisation of sample<T>() supplies one value per record
 * type, and a typed suite runs one test body over the types listed in Records. A type added to
 * that list therefore needs its own specialisation, since the primary template has no body. The
 * other tests pin the exact bytes of a Coin, the two ends of the amount range, and the refusal of
 * hashes of another length.
 */
#include "ruvo/wallet/signer_protocol.hpp"

#include <gtest/gtest.h>

#include "ruvo/types/blockchain_format/serialized_program.hpp"
#include "ruvo/wallet/blind_signer_tl.hpp"

namespace ruvo::wallet::signer_protocol {
namespace {

namespace chain = ruvo::types::blockchain_format;
using qvrx_rs::bytes32;
using qvrx_rs::uint64;
using ruvo::wallet::util::json_deserialize_with_rlvm_streamable;
using ruvo::wallet::util::json_serialize_with_rlvm_streamable;

// Callers pass different fill bytes for neighbouring hashes, so two swapped fields compare
// unequal.
bytes32 filled(std::uint8_t b) { return bytes32(ruvo::Bytes(32, b)); }

// The first program is (2 (1 . 1) 1) and the second is nil, so both a nested tree and the smallest
// one pass through the codecs.
Spend sample_spend() {
  return Spend{Coin{filled(1), filled(2), uint64::MAXIMUM}, Program::fromhex("ff02ffff0101ff0180"), Program::fromhex("80")};
}
SigningInstructions sample_instructions() {
  // The derivation path holds 0, which is the empty atom, and 128, which needs a leading zero byte
  // (0080) because atoms are read as signed numbers.
  return SigningInstructions{
      KeyHints{{SumHint{{{0x01, 0x02}, {}}, {0x03}, {0x04, 0x05}}}, {PathHint{{0x06}, {uint64(0), uint64(128)}}}},
      {SigningTarget{{0x07}, {}, filled(9)}, SigningTarget{{}, {0x08}, filled(10)}}};
}

// One value of each record, with empty lists and byte strings among them.
template <class T>
T sample();
template <> Coin sample() { return Coin{filled(1), filled(2), uint64(0)}; }
template <> Spend sample() { return sample_spend(); }
// The two spends are equal on purpose: a list must keep duplicates.
template <> TransactionInfo sample() { return TransactionInfo{{sample_spend(), sample_spend()}}; }
template <> SigningTarget sample() { return SigningTarget{{0xAA}, {0xBB, 0xCC}, filled(3)}; }
template <> SumHint sample() { return SumHint{{}, {}, {}}; }
// 127 is the largest number that fits one atom byte (7f), and the uint64 maximum takes nine bytes
// with its leading zero.
template <> PathHint sample() { return PathHint{{0x01}, {uint64(127), uint64::MAXIMUM}}; }
template <> KeyHints sample() { return KeyHints{}; }
template <> SigningInstructions sample() { return sample_instructions(); }
template <> UnsignedTransaction sample() { return UnsignedTransaction{TransactionInfo{}, sample_instructions()}; }
template <> SigningResponse sample() { return SigningResponse{{0x01, 0x02, 0x03}, filled(4)}; }
template <> Signature sample() { return Signature{"bls_12381_aug_scheme", {0x05}}; }
// The first signature has only empty fields but must still hold its place in the list, ahead of
// the second.
template <> SignedTransaction sample() {
  return SignedTransaction{TransactionInfo{{sample_spend()}}, {Signature{"", {}}, Signature{"t", {0x01}}}};
}

template <class T>
class SignerRecord : public ::testing::Test {};
using Records = ::testing::Types<Coin, Spend, TransactionInfo, SigningTarget, SumHint, PathHint, KeyHints,
                                 SigningInstructions, UnsignedTransaction, SigningResponse, Signature, SignedTransaction>;
TYPED_TEST_SUITE(SignerRecord, Records);

TYPED_TEST(SignerRecord, RoundTripsInEveryForm) {
  const TypeParam value = sample<TypeParam>();
  EXPECT_EQ(ruvo::util::from_bytes<TypeParam>(ruvo::util::to_bytes(value)), value);
  EXPECT_EQ(ruvo::util::from_json_dict<TypeParam>(ruvo::util::to_json_dict(value)), value);
  const auto hex = json_serialize_with_rlvm_streamable(value);
  // An assertion that stops the test, because the reader takes anything but a string as a map of
  // fields, and the round trip below could then succeed without any hex text.
  ASSERT_TRUE(hex.is_string());
  EXPECT_EQ(json_deserialize_with_rlvm_streamable<TypeParam>(hex), value);
  // The codecs take the layer by pointer, where null means no translation. The same pointer must
  // go to the write and to the read, or the text would be read as the wrong record type.
  const auto* layer = &ruvo::wallet::blind_signer_tl::BLIND_SIGNER_TRANSLATION();
  const auto blind = json_serialize_with_rlvm_streamable(value, layer);
  TypeParam expected = value;
  // For UnsignedTransaction the value expected back through the layer has no spends; the other
  // records are expected back unchanged.
  if constexpr (std::is_same_v<TypeParam, UnsignedTransaction>) expected.transaction_info.spends.clear();
  EXPECT_EQ(json_deserialize_with_rlvm_streamable<TypeParam>(blind, layer), expected);
}

TEST(SignerProtocol, FieldNamesAreTheKeys) {
  const Coin coin{filled(0x11), filled(0x22), uint64(1)};
  // Each entry opens with ffff, a list cell whose first item is a pair. A longer atom has 80 plus
  // its length in front: 8e for the 14 letters of parent_coin_id, 8b for puzzle_hash, a0 for a
  // 32-byte hash. The amount 1 is its own byte, and the final 80 is the nil that closes the list.
  EXPECT_EQ(json_serialize_with_rlvm_streamable(coin),
            "ffff8e706172656e745f636f696e5f6964a0" + std::string(64, '1') + "ffff8b70757a7a6c655f68617368a0" +
                std::string(64, '2') + "ffff86616d6f756e740180");
}

struct CoinSpendCase {
  const char* name;
  std::uint64_t amount;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages.
void PrintTo(const CoinSpendCase& c, std::ostream* os) { *os << c.name; }
class CoinSpendConversion : public ::testing::TestWithParam<CoinSpendCase> {};

TEST_P(CoinSpendConversion, KeepsCoinAndTrees) {
  const chain::CoinSpend original{chain::Coin{filled(5), filled(6), uint64(GetParam().amount)},
                                  chain::SerializedProgram::fromhex("ff02ffff0101ff0180"),
                                  chain::SerializedProgram::fromhex("ff01ff0280")};
  const Spend spend = Spend::from_coin_spend(original);
  EXPECT_EQ(spend.coin.parent_coin_id, filled(5));
  EXPECT_EQ(spend.coin.amount, uint64(GetParam().amount));
  const chain::CoinSpend back = spend.as_coin_spend();
  EXPECT_EQ(back.coin, original.coin);
  // Tree hashes compare what the programs contain, whatever bytes each side uses to hold them.
  EXPECT_EQ(back.puzzle_reveal.to_program().get_tree_hash(), original.puzzle_reveal.to_program().get_tree_hash());
  EXPECT_EQ(back.solution.to_program().get_tree_hash(), original.solution.to_program().get_tree_hash());
}
const CoinSpendCase kCoinSpendCases[] = {{"Zero", 0}, {"One", 1}, {"Largest", 18446744073709551615ULL}};
// The names become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(SignerProtocol, CoinSpendConversion, ::testing::ValuesIn(kCoinSpendCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SignerProtocol, HashesTakeExactlyThirtyTwoBytes) {
  // (hook . 0x010203) among the pairs of a SigningTarget.
  EXPECT_THROW((void)ruvo::wallet::util::byte_deserialize_rlvm_streamable<SigningTarget>(
                   ruvo::Bytes{0xff, 0xff, 0x84, 'h', 'o', 'o', 'k', 0x83, 1, 2, 3, 0x80}),
               ruvo::ValueError);
  // The amount is a valid number, so the one-byte hashes are what the reader has to refuse. Only
  // std::exception is required, which leaves the exact error type open.
  EXPECT_THROW((void)ruvo::util::from_json_dict<Coin>(nlohmann::json::parse(
                   R"({"parent_coin_id": "0x01", "puzzle_hash": "0x01", "amount": 1})")),
               std::exception);
}

}  // namespace
}  // namespace ruvo::wallet::signer_protocol
