#pragma once
// A coin spend: the coin, the puzzle that locks it and the solution it is run
// with; the records that carry programs with a spend; make_spend.
//
// Forms of this system (no outside peer reads them):
// - CoinSpend binary: the coin's 72 bytes, then the puzzle reveal and the
//   solution as serialised programs (each delimits itself); JSON:
//   {"coin": {...}, "puzzle_reveal": "0x..", "solution": "0x.."};
// - SpendInfo: {"puzzle": "0x..", "solution": "0x.."}, binary the two
//   programs in that order.
// The additions of a spend and their cost: ruvo/consensus/coin_spend_additions.hpp.
// Plain values; any thread.

#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ruvo/types/blockchain_format/coin.hpp"
#include "ruvo/types/blockchain_format/program.hpp"
#include "ruvo/types/blockchain_format/serialized_program.hpp"
#include "ruvo/types/condition_with_args.hpp"
#include "ruvo/util/streamable.hpp"

namespace ruvo::types::blockchain_format {

struct CoinSpend {
  Coin coin;
  SerializedProgram puzzle_reveal;
  SerializedProgram solution;

  // Reads the JSON form; ruvo::KeyError for a missing key, ruvo::ValueError for
  // bad hex or a malformed program.
  static CoinSpend from_json_dict(const nlohmann::json& json);
};
RUVO_STREAMABLE(CoinSpend, coin, puzzle_reveal, solution)

// A program in either of its forms.
using SpendProgram = std::variant<SerializedProgram, Program>;

// The spend of `coin`; a Program is held in its serialised form.
CoinSpend make_spend(const Coin& coin, const SpendProgram& puzzle_reveal, const SpendProgram& solution);

struct SpendInfo {
  SerializedProgram puzzle;
  SerializedProgram solution;
};
RUVO_STREAMABLE(SpendInfo, puzzle, solution)

// A coin spend with its conditions, as read from JSON: {"coin_spend": {...},
// "conditions": [{"opcode": "0x33", "vars": ["ab..", ...]}, ...]}. The
// opcode text loses its first two characters whatever they are; the rest and
// each var must be plain hex digits (no prefix).
struct CoinSpendWithConditions {
  CoinSpend coin_spend;
  std::vector<ConditionWithArgs> conditions;

  // ruvo::KeyError for a missing key; ruvo::ValueError for text that is not
  // hex or an opcode that is not a ConditionOpcode.
  static CoinSpendWithConditions from_json_dict(const nlohmann::json& dict);

  friend bool operator==(const CoinSpendWithConditions&, const CoinSpendWithConditions&) = default;
};

}  // namespace ruvo::types::blockchain_format
