/*
 * Builds the keyword tables and the dictionary that leads from an opcode atom to its operator
 * function, and prices opcodes that have no entry. KEYWORDS is the source: both lookup directions
 * derive from it, and operators_for_dict joins a keyword's atom to a function through the name
 * "op_" plus a stem. OperatorDict keeps the full map in entries_ and a direct table beside it,
 * which index() must rebuild after each change to the map.
 */
#include "rlvm/operator_dict.hpp"

#include "base/error_kinds.hpp"
#include "rlvm/casts.hpp"
#include "rlvm/core_ops.hpp"
#include "rlvm/costs.hpp"
#include "rlvm/more_ops.hpp"
#include "rlvm/op_util.hpp"

namespace rlvm {

using ops::ArgWalker;
using ops::raise;

// Written by number: the opcodes must match the network's exactly.
const std::array<std::string_view, 37>& KEYWORDS() {
  static const std::array<std::string_view, 37> keywords = [] {
    // Slots start as empty views, so a number left out below would get an empty keyword and not
    // ".".
    std::array<std::string_view, 37> k{};
    k[0] = ".";
    k[1] = "q";
    k[2] = "a";
    k[3] = "i";
    k[4] = "c";
    k[5] = "f";
    k[6] = "r";
    k[7] = "l";
    k[8] = "x";
    k[9] = "=";
    k[10] = ">s";
    k[11] = "sha256";
    k[12] = "substr";
    k[13] = "strlen";
    k[14] = "concat";
    k[15] = ".";
    k[16] = "+";
    k[17] = "-";
    k[18] = "*";
    k[19] = "/";
    k[20] = "divmod";
    k[21] = ">";
    k[22] = "ash";
    k[23] = "lsh";
    k[24] = "logand";
    k[25] = "logior";
    k[26] = "logxor";
    k[27] = "lognot";
    k[28] = ".";
    k[29] = "point_add";
    k[30] = "pubkey_for_exp";
    k[31] = ".";
    k[32] = "not";
    k[33] = "any";
    k[34] = "all";
    k[35] = ".";
    k[36] = "softfork";
    return k;
  }();
  return keywords;
}

const std::map<ruvo::Bytes, std::string_view>& KEYWORD_FROM_ATOM() {
  static const std::map<ruvo::Bytes, std::string_view> table = [] {
    std::map<ruvo::Bytes, std::string_view> t;
    const auto& keywords = KEYWORDS();
    // The numbers give 37 distinct atoms, so no row is lost even though "." repeats; number 0 is
    // stored under the empty atom.
    for (std::size_t n = 0; n < keywords.size(); ++n) t.emplace(int_to_bytes(static_cast<std::int64_t>(n)), keywords[n]);
    return t;
  }();
  return table;
}

const KeywordTable& KEYWORD_TO_ATOM() {
  static const KeywordTable table = [] {
    KeywordTable t;
    const auto& keywords = KEYWORDS();
    for (std::size_t n = 0; n < keywords.size(); ++n) {
      ruvo::Bytes atom = int_to_bytes(static_cast<std::int64_t>(n));
      // The linear search keeps rows in order of first appearance. "." gets its row at number 0,
      // then has its atom replaced at 15, 28, 31 and 35, so it stays first but ends as 0x23.
      auto it = std::find_if(t.begin(), t.end(), [&](const auto& row) { return row.first == keywords[n]; });
      if (it == t.end())
        t.emplace_back(keywords[n], std::move(atom));
      else
        it->second = std::move(atom);
    }
    return t;
  }();
  return table;
}

std::optional<ruvo::Bytes> keyword_to_atom(std::string_view keyword) {
  for (const auto& [name, atom] : KEYWORD_TO_ATOM())
    if (name == keyword) return atom;
  return std::nullopt;
}

const std::map<std::string_view, std::string_view>& OP_REWRITE() {
  static const std::map<std::string_view, std::string_view> table{
      {"+", "add"},   {"-", "subtract"}, {"*", "multiply"}, {"/", "div"},   {"i", "if"},
      {"c", "cons"},  {"f", "first"},    {"r", "rest"},     {"l", "listp"}, {"x", "raise"},
      {"=", "eq"},    {">", "gr"},       {">s", "gr_bytes"},
  };
  return table;
}

const ruvo::Bytes& QUOTE_ATOM() {
  // The dereference relies on "q" being in the keyword table; renaming it there would break this.
  static const ruvo::Bytes atom = *keyword_to_atom("q");
  return atom;
}

const ruvo::Bytes& APPLY_ATOM() {
  static const ruvo::Bytes atom = *keyword_to_atom("a");
  return atom;
}

OperatorMap operators_for_dict(const KeywordTable& keyword_to_atom, const OperatorGroup& op_dict,
                               const std::map<std::string_view, std::string_view>& op_name_lookup) {
  OperatorMap out;
  for (const auto& [keyword, atom] : keyword_to_atom) {
    const auto rewrite = op_name_lookup.find(keyword);
    // For example "+" becomes "add" and finds "op_add", while "sha256" has no rewrite and finds
    // "op_sha256".
    const std::string_view stem = rewrite == op_name_lookup.end() ? keyword : rewrite->second;
    const auto f = op_dict.find("op_" + std::string(stem));
    if (f != op_dict.end()) out[atom] = f->second;
  }
  return out;
}

// Gives lengths as written, leading zeros included, because the cost classes charge for encoded
// bytes and not for the value.
std::vector<std::size_t> args_len(std::string_view op_name, const NodePtr& args) {
  std::vector<std::size_t> out;
  ArgWalker walk(args);
  while (const Node* item = walk.next()) out.push_back(ops::int_arg(op_name, item).size());
  return out;
}

OpResult default_unknown_op(ruvo::ByteView op, const NodePtr& args, const Budget&) {
  // Comes first for two reasons: op.back() below needs a non-empty opcode, and an FF FF opcode
  // longer than 5 bytes is reported as reserved, not invalid.
  if (op.empty() || (op.size() >= 2 && op[0] == 0xff && op[1] == 0xff)) raise("reserved operator", counted_atom(op));
  const unsigned cost_class = (op.back() & 0xc0) >> 6;
  if (op.size() > 5) raise("invalid operator", counted_atom(op));
  std::uint64_t multiplier = 0;
  // Reads the bytes before the last as a big-endian number. For 0x0fffff40 that is 0x0fffff, and
  // adding one gives 0x100000; a one-byte opcode gets 1.
  for (std::size_t i = 0; i + 1 < op.size(); ++i) multiplier = (multiplier << 8) | op[i];
  multiplier += 1;

  // Exact up to 2^64, then held there: anything that large is refused below
  // whatever it is exactly, and 2^64 times a multiplier below 2^33 still fits
  // 128 bits.
  constexpr unsigned __int128 CAP = static_cast<unsigned __int128>(1) << 64;
  auto capped = [&](unsigned __int128 v) { return v > CAP ? CAP : v; };
  unsigned __int128 base = 0;
  switch (cost_class) {
    // The arguments are not looked at in this class, so pairs and improper lists pass.
    case 0: base = 1; break;
    case 1: {
      base = costs::ARITH_BASE_COST;
      for (const std::size_t length : args_len("unknown op", args))
        base = capped(base + costs::ARITH_COST_PER_ARG + static_cast<unsigned __int128>(length) * costs::ARITH_COST_PER_BYTE);
      break;
    }
    case 2: {
      base = costs::MUL_BASE_COST;
      const auto lengths = args_len("unknown op", args);
      if (!lengths.empty()) {
        // vs is the size of the running product, taken as the sum of the sizes so far. Lengths 3,
        // 5 and 2 charge (5 + 3) and then (2 + 8) linear bytes; one argument alone adds nothing to
        // the base.
        unsigned __int128 vs = lengths[0];
        for (std::size_t i = 1; i < lengths.size(); ++i) {
          const unsigned __int128 rs = lengths[i];
          base = capped(base + costs::MUL_COST_PER_OP);
          base = capped(base + (rs + vs) * costs::MUL_LINEAR_COST_PER_BYTE);
          base = capped(base + rs * vs / costs::MUL_SQUARE_COST_PER_BYTE_DIVIDER);
          // Holding vs at 2^64 keeps rs * vs within 128 bits, since rs is a 64-bit length.
          vs = capped(vs + rs);
        }
      }
      break;
    }
    default: {
      base = costs::CONCAT_BASE_COST;
      ArgWalker walk(args);
      while (const Node* item = walk.next()) {
        // Tested here and not through args_len, because this class reports a pair with a different
        // message.
        if (item->is_pair()) raise("unknown op on list", item);
        base = capped(base + costs::CONCAT_COST_PER_ARG +
                      static_cast<unsigned __int128>(item->atom().size()) * costs::CONCAT_COST_PER_BYTE);
      }
      break;
    }
  }
  const unsigned __int128 cost = base * multiplier;
  // The limit is exclusive: 2^32 - 1 is returned, 2^32 is refused.
  if (cost >= (static_cast<unsigned __int128>(1) << 32)) raise("invalid operator", counted_atom(op));
  return {static_cast<std::uint64_t>(cost), nil_node()};
}

OperatorDict::OperatorDict(OperatorMap entries, ruvo::Bytes quote, ruvo::Bytes apply,
                           UnknownOperator unknown_op_handler)
    : entries_(std::move(entries)),
      quote_atom_(std::move(quote)),
      apply_atom_(std::move(apply)),
      unknown_op_handler_(unknown_op_handler ? unknown_op_handler : default_unknown_op) {
  // Needed before the first lookup, as get() does not consult the map for empty and one-byte
  // opcodes.
  index();
}

OperatorDict OperatorDict::from_map(OperatorMap entries, std::optional<ruvo::Bytes> quote,
                                    std::optional<ruvo::Bytes> apply, UnknownOperator unknown_op_handler) {
  // Checked before the dereferences in the next line.
  if (!quote || !apply) throw ruvo::AssertionFailure();
  return OperatorDict(std::move(entries), std::move(*quote), std::move(*apply), unknown_op_handler);
}

// Goes through the plain constructor, which also rebuilds the direct table from the copied
// entries.
OperatorDict::OperatorDict(const OperatorDict& d, std::optional<ruvo::Bytes> quote, std::optional<ruvo::Bytes> apply,
                           UnknownOperator unknown_op_handler)
    : OperatorDict(d.entries_, quote ? std::move(*quote) : d.quote_atom_, apply ? std::move(*apply) : d.apply_atom_,
                   unknown_op_handler) {}

// Clears and refills the direct table from entries_. Without this call after a change, get() would
// go on returning the old operator for a one-byte or empty opcode.
void OperatorDict::index() {
  one_byte_.fill(nullptr);
  empty_ = nullptr;
  for (const auto& [atom, f] : entries_) {
    if (atom.size() == 1) one_byte_[atom[0]] = f;
    if (atom.empty()) empty_ = f;
  }
}

void OperatorDict::set(ruvo::ByteView op, Operator f) {
  entries_[ruvo::Bytes(op.begin(), op.end())] = f;
  index();
}

void OperatorDict::update(const OperatorMap& other) {
  // An entry already present is overwritten; the index is rebuilt once after the whole merge.
  for (const auto& [atom, f] : other) entries_[atom] = f;
  index();
}

// The core group is loaded first and the other merged over it, so more_ops would win if both
// defined a keyword. Neither gives "q" or "a" a function, so those opcodes have no entry.
const OperatorDict& OPERATOR_LOOKUP() {
  static const OperatorDict lookup = [] {
    OperatorDict d(operators_for_module(KEYWORD_TO_ATOM(), core_ops::functions(), OP_REWRITE()), QUOTE_ATOM(),
                   APPLY_ATOM());
    d.update(operators_for_module(KEYWORD_TO_ATOM(), more_ops::functions(), OP_REWRITE()));
    return d;
  }();
  return lookup;
}

}  // namespace rlvm
