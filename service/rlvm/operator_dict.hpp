#pragma once
// How RLVM operators are named and found: the keyword table of the 37 opcode
// numbers, the operator dictionary through which the evaluator applies every
// operator but quote and apply, and the price of opcodes the dictionary has no
// entry for (default_unknown_op).
//
// An opcode is an atom compared byte for byte: opcode n is int_to_bytes(n),
// so 0 is the empty atom and 0x00 0x03 is not opcode 3.
//
// Tables and OPERATOR_LOOKUP() are built once, on first use, and never change;
// any thread may read them. An OperatorDict of one's own is a plain value.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "rlvm/cost.hpp"
#include "rlvm/node.hpp"

namespace rlvm {

// An operator: the evaluated argument list in, (cost, value) out; failures
// are EvalError. `budget` is the run's remaining budget (see Budget).
using Operator = OpResult (*)(const NodePtr& args, const Budget& budget);
// The handler of opcodes without an entry.
using UnknownOperator = OpResult (*)(ruvo::ByteView op, const NodePtr& args, const Budget& budget);

// The 37 keywords by opcode number; "." marks a number without operator
// (0, 15, 28, 31, 35).
const std::array<std::string_view, 37>& KEYWORDS();
// Opcode atom -> keyword, all 37 numbers.
const std::map<ruvo::Bytes, std::string_view>& KEYWORD_FROM_ATOM();
// Keyword -> opcode atom in the order keywords first appear; a later number
// replaces an earlier one for the same keyword, so "." maps to 0x23. 33 rows.
using KeywordTable = std::vector<std::pair<std::string_view, ruvo::Bytes>>;
const KeywordTable& KEYWORD_TO_ATOM();
// The atom of a keyword; none when the table has no such keyword.
std::optional<ruvo::Bytes> keyword_to_atom(std::string_view keyword);
// Keyword -> stem of its operator's name, where the two differ ("+" -> "add").
const std::map<std::string_view, std::string_view>& OP_REWRITE();
// The quote and apply opcodes, 0x01 and 0x02.
const ruvo::Bytes& QUOTE_ATOM();
const ruvo::Bytes& APPLY_ATOM();

// An operator group's functions by name ("op_" + stem).
using OperatorGroup = std::map<std::string, Operator, std::less<>>;

// Opcode -> operator for each keyword whose function ("op_" + stem, the stem
// from `op_name_lookup` or the keyword itself) `op_dict` has; other keywords
// are passed over.
using OperatorMap = std::map<ruvo::Bytes, Operator>;
OperatorMap operators_for_dict(const KeywordTable& keyword_to_atom, const OperatorGroup& op_dict,
                               const std::map<std::string_view, std::string_view>& op_name_lookup = {});
// The same for a whole group (core_ops, more_ops).
inline OperatorMap operators_for_module(const KeywordTable& keyword_to_atom, const OperatorGroup& mod,
                                        const std::map<std::string_view, std::string_view>& op_name_lookup = {}) {
  return operators_for_dict(keyword_to_atom, mod, op_name_lookup);
}

// The standard price of an unknown opcode (cost classes by the top two bits
// of its last byte, times a multiplier from the bytes before it); returns
// nil. EvalError "reserved operator" for the empty opcode or one starting
// FF FF, "invalid operator" for more than 5 bytes or a price of 2^32 or more,
// and the argument errors of its cost class.
OpResult default_unknown_op(ruvo::ByteView op, const NodePtr& args, const Budget& budget);

// A map from opcode atom to operator, the atoms the evaluator treats as
// quote and apply, and the handler of every other atom.
class OperatorDict {
 public:
  // A plain map with both atoms given.
  OperatorDict(OperatorMap entries, ruvo::Bytes quote, ruvo::Bytes apply,
               UnknownOperator unknown_op_handler = default_unknown_op);
  // A plain map whose atoms may be left out: that is a programming error of
  // the caller (ruvo::AssertionFailure), as only another dictionary can lend
  // its atoms.
  static OperatorDict from_map(OperatorMap entries, std::optional<ruvo::Bytes> quote,
                               std::optional<ruvo::Bytes> apply,
                               UnknownOperator unknown_op_handler = default_unknown_op);
  // The entries of `d`, with its atoms where `quote` or `apply` is left out.
  // The handler is never taken from `d`: it is the one given here.
  OperatorDict(const OperatorDict& d, std::optional<ruvo::Bytes> quote, std::optional<ruvo::Bytes> apply,
               UnknownOperator unknown_op_handler = default_unknown_op);
  OperatorDict(const OperatorDict&) = default;
  OperatorDict& operator=(const OperatorDict&) = default;

  // Applies the operator of `op`, or the unknown-operator handler; adds no
  // cost, lets every failure through.
  OpResult operator()(ruvo::ByteView op, const NodePtr& arguments,
                      const Budget& budget = Budget::unlimited()) const {
    const Operator f = get(op);
    if (f) return f(arguments, budget);
    return unknown_op_handler_(op, arguments, budget);
  }

  // The operator of `op`; null when there is none.
  Operator get(ruvo::ByteView op) const {
    if (op.size() == 1) return one_byte_[op[0]];
    if (op.empty()) return empty_;
    const auto it = entries_.find(ruvo::Bytes(op.begin(), op.end()));
    return it == entries_.end() ? nullptr : it->second;
  }
  // Adds or replaces one entry.
  void set(ruvo::ByteView op, Operator f);
  // Merges `other` in; keys already present get the new operator.
  void update(const OperatorMap& other);

  const OperatorMap& entries() const noexcept { return entries_; }
  std::size_t size() const noexcept { return entries_.size(); }
  const ruvo::Bytes& quote_atom() const noexcept { return quote_atom_; }
  const ruvo::Bytes& apply_atom() const noexcept { return apply_atom_; }
  UnknownOperator unknown_op_handler() const noexcept { return unknown_op_handler_; }

 private:
  void index();
  OperatorMap entries_;
  // One-byte opcodes (nearly all) looked up without a map search.
  std::array<Operator, 256> one_byte_{};
  Operator empty_ = nullptr;
  ruvo::Bytes quote_atom_;
  ruvo::Bytes apply_atom_;
  UnknownOperator unknown_op_handler_;
};

// The standard dictionary: the 30 operators of core_ops and more_ops, quote
// 0x01, apply 0x02, default_unknown_op.
const OperatorDict& OPERATOR_LOOKUP();

// The byte lengths of the atoms of `args`, in order; a pair element fails
// with "<op_name> requires int args", a list that ends in another atom than
// nil with "first of non-cons".
std::vector<std::size_t> args_len(std::string_view op_name, const NodePtr& args);

}  // namespace rlvm
