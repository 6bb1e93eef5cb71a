/*
 * Checks that make_spend serialises either form of program, that the spend records survive their
 * binary and JSON forms, and what the reader of spends with conditions accepts and refuses.
 * sample_coin supplies the same coin throughout, and spend_with wraps a list of conditions in
 * valid spend JSON, so a refusal there comes from the conditions alone.
 */
#include "ruvo/types/blockchain_format/coin_spend.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/error_kinds.hpp"

namespace ruvo::types::blockchain_format {
namespace {

Coin sample_coin() {
  return Coin{qvrx_rs::bytes32::from_hexstr(std::string(64, '1')), qvrx_rs::bytes32::from_hexstr(std::string(64, '2')),
              qvrx_rs::uint64(1000)};
}

TEST(MakeSpend, EitherFormBecomesSerialised) {
  const Program puzzle = Program::to(rlvm::list({1, 2}));
  const SerializedProgram solution = SerializedProgram::fromhex("ff0580");
  const CoinSpend cs = make_spend(sample_coin(), puzzle, solution);
  EXPECT_EQ(cs.coin, sample_coin());
  EXPECT_EQ(cs.puzzle_reveal, SerializedProgram::from_program(puzzle));
  EXPECT_EQ(cs.solution, solution);
}

TEST(CoinSpendForms, BinaryAndJsonRoundTrip) {
  const CoinSpend cs = make_spend(sample_coin(), Program::to(rlvm::list({1, 2})), Program::to(5));
  const ruvo::Bytes binary = util::to_bytes(cs);
  // 72 bytes for the coin, 5 for the list (ff 01 ff 02 80) and 1 for the atom 5.
  EXPECT_EQ(binary.size(), 72u + 5u + 1u);
  EXPECT_EQ(util::from_bytes<CoinSpend>(binary), cs);
  // Dumping and parsing again gives the nlohmann::json that from_json_dict takes, and puts the
  // written text itself to the test.
  const nlohmann::json json = nlohmann::json::parse(util::to_json_dict(cs).dump());
  EXPECT_EQ(json["puzzle_reveal"], "0xff01ff0280");
  EXPECT_EQ(json["solution"], "0x05");
  EXPECT_EQ(CoinSpend::from_json_dict(json), cs);
}

TEST(SpendInfoForms, RoundTrip) {
  const SpendInfo info{SerializedProgram::fromhex("80"), SerializedProgram::fromhex("ff0180")};
  // No lengths or separators stand between the programs: 80 ends the first, so the reader starts
  // the second at ff.
  EXPECT_EQ(util::to_bytes(info), (ruvo::Bytes{0x80, 0xff, 0x01, 0x80}));
  EXPECT_EQ(util::from_bytes<SpendInfo>(util::to_bytes(info)), info);
  EXPECT_EQ(util::to_json_dict(info).dump(), R"({"puzzle":"0x80","solution":"0xff0180"})");
}

nlohmann::json spend_with(const nlohmann::json& conditions) {
  const CoinSpend cs = make_spend(sample_coin(), Program::to(1), Program::to(0));
  return {{"coin_spend", nlohmann::json::parse(util::to_json_dict(cs).dump())}, {"conditions", conditions}};
}

TEST(CoinSpendWithConditionsJson, ReadsOpcodesAndVars) {
  const auto read = CoinSpendWithConditions::from_json_dict(
      spend_with({{{"opcode", "0x33"}, {"vars", {"ab", "00ff"}}}, {{"opcode", "0x01"}, {"vars", nlohmann::json::array()}}}));
  ASSERT_EQ(read.conditions.size(), 2u);
  // The leading zero byte of "00ff" stays: vars are raw bytes, not numbers to be shortened.
  EXPECT_EQ(read.conditions[0], (ConditionWithArgs{ConditionOpcode::CREATE_COIN, {{0xab}, {0x00, 0xff}}}));
  EXPECT_EQ(read.conditions[1].opcode, ConditionOpcode::REMARK);
  EXPECT_EQ(read.coin_spend.coin, sample_coin());
}

TEST(CoinSpendWithConditionsJson, Refusals) {
  // "33" loses both digits: nothing is left, and nothing is no opcode.
  EXPECT_THROW(CoinSpendWithConditions::from_json_dict(spend_with({{{"opcode", "33"}, {"vars", {}}}})),
               ruvo::ValueError);
  // vars are hex whole: a prefix is not stripped.
  EXPECT_THROW(CoinSpendWithConditions::from_json_dict(spend_with({{{"opcode", "0x33"}, {"vars", {"0xab"}}}})),
               ruvo::ValueError);
  // The opcode is valid here, so the failure is the missing vars key.
  EXPECT_THROW(CoinSpendWithConditions::from_json_dict(spend_with({{{"opcode", "0x33"}}})), ruvo::KeyError);
  // coin_spend is looked up before conditions, and here it is the key that is missing.
  EXPECT_THROW(CoinSpendWithConditions::from_json_dict(nlohmann::json{{"conditions", nlohmann::json::array()}}),
               ruvo::KeyError);
}

}  // namespace
}  // namespace ruvo::types::blockchain_format
