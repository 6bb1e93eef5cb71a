/*
 * Builds coin spends from programs in either form and reads spends, with or without conditions,
 * from JSON. The readers reach their fields through at and text, which turn a missing key or a
 * wrong JSON type into the service's own errors. Conditions add hex decoding through strict_hex
 * and a check of the opcode; the first failure ends the read, and no partial record is returned.
 */
#include "ruvo/types/blockchain_format/coin_spend.hpp"

#include <nlohmann/json.hpp>

#include "base/error_kinds.hpp"
#include "qvrx_rs/sized_byte_class.hpp"

namespace ruvo::types::blockchain_format {

namespace {

// The returned reference points into object, which has to outlive it.
const nlohmann::json& at(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) throw ruvo::ValueError(std::string("expected an object holding \"") + key + "\"");
  const auto it = object.find(key);
  if (it == object.end()) throw ruvo::KeyError(std::string("'") + key + "'");
  return *it;
}

const std::string& text(const nlohmann::json& value, const char* what) {
  if (!value.is_string()) throw ruvo::ValueError(std::string(what) + " must be a text");
  return value.get_ref<const std::string&>();
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hex digits only, no prefix.
ruvo::Bytes strict_hex(std::string_view s) {
  // An even length is what lets the loop read s[i + 1] without a bounds check.
  if (s.size() % 2 != 0) throw ruvo::ValueError("non-hexadecimal number found in fromhex() arg");
  ruvo::Bytes out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); i += 2) {
    const int hi = hex_digit(s[i]);
    const int lo = hex_digit(s[i + 1]);
    if (hi < 0 || lo < 0) throw ruvo::ValueError("non-hexadecimal number found in fromhex() arg");
    // Two digits make one byte: "1f" gives 1 * 16 + 15 = 31.
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

SerializedProgram serialized(const SpendProgram& program) {
  if (const auto* s = std::get_if<SerializedProgram>(&program)) return *s;
  return SerializedProgram::from_program(std::get<Program>(program));
}

}  // namespace

CoinSpend CoinSpend::from_json_dict(const nlohmann::json& json) {
  // Braced initialisers are evaluated left to right, so with several bad fields the error reported
  // is the coin's first, then the puzzle's, then the solution's.
  return CoinSpend{util::from_json_dict<Coin>(at(json, "coin")),
                   SerializedProgram::fromhex(text(at(json, "puzzle_reveal"), "puzzle_reveal")),
                   SerializedProgram::fromhex(text(at(json, "solution"), "solution"))};
}

CoinSpend make_spend(const Coin& coin, const SpendProgram& puzzle_reveal, const SpendProgram& solution) {
  SerializedProgram reveal = serialized(puzzle_reveal);
  SerializedProgram sol = serialized(solution);
  return CoinSpend{coin, std::move(reveal), std::move(sol)};
}

CoinSpendWithConditions CoinSpendWithConditions::from_json_dict(const nlohmann::json& dict) {
  CoinSpendWithConditions out{CoinSpend::from_json_dict(at(dict, "coin_spend")), {}};
  const nlohmann::json& conditions = at(dict, "conditions");
  if (!conditions.is_array()) throw ruvo::ValueError("conditions must be a list");
  for (const nlohmann::json& condition : conditions) {
    const std::string& opcode_text = text(at(condition, "opcode"), "opcode");
    // substr throws std::out_of_range for a start past the end, so the start is capped at the
    // length: "0x33" leaves "33", while "3" leaves an empty text.
    const std::string_view digits = std::string_view(opcode_text).substr(std::min<std::size_t>(2, opcode_text.size()));
    ConditionWithArgs parsed{condition_opcode_from_bytes(strict_hex(digits)), {}};
    const nlohmann::json& vars = at(condition, "vars");
    if (!vars.is_array()) throw ruvo::ValueError("vars must be a list");
    for (const nlohmann::json& var : vars) parsed.vars.push_back(strict_hex(text(var, "a var")));
    out.conditions.push_back(std::move(parsed));
  }
  return out;
}

}  // namespace ruvo::types::blockchain_format
