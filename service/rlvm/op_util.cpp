/*
 * Builds the result atoms and checks the argument lists that operator functions have in common.
 * The converters walk a list with ArgWalker, so a wrong element or an improper end is reported
 * during the walk, and the count is compared only once the walk is over. Integer results take the
 * shortest two's complement form, and values that fit one signed byte come from shared nodes.
 */
#include "rlvm/op_util.hpp"

#include "rlvm/casts.hpp"
#include "rlvm/costs.hpp"

namespace rlvm::ops {

void raise(const std::string& message, const Node* value) { throw EvalError(message, ref(value)); }

NodePtr int_atom(std::int64_t v) {
  if (v >= -128 && v <= 127) {
    // The shortest form of zero has no bytes at all, so 0 is nil and not a 0x00 atom.
    if (v == 0) return nil_node();
    return byte_atom_node(static_cast<std::uint8_t>(v));
  }
  std::uint8_t buf[8];
  auto u = static_cast<std::uint64_t>(v);
  for (int i = 7; i >= 0; --i, u >>= 8) buf[i] = static_cast<std::uint8_t>(u);
  std::size_t start = 0;
  // Skips leading bytes that only repeat the sign of the next one: 128 keeps 00 80, as 80 alone
  // would read as -128, and -129 keeps ff 7f. Stopping at 7 leaves at least one byte.
  while (start < 7 && ((buf[start] == 0x00 && !(buf[start + 1] & 0x80)) ||
                       (buf[start] == 0xff && (buf[start + 1] & 0x80))))
    ++start;
  return counted_atom(ruvo::ByteView(buf + start, 8 - start));
}

NodePtr int_atom(const mpz_class& v) {
  if (mpz_fits_slong_p(v.get_mpz_t())) return int_atom(static_cast<std::int64_t>(v.get_si()));
  // Asked for before int_to_bytes builds the bytes; the extra one leaves room for a sign byte.
  reserve_memory(mpz_sizeinbase(v.get_mpz_t(), 256) + 1);
  return counted_atom(int_to_bytes(v));
}

const NodePtr& true_atom() noexcept { return byte_atom_node(1); }

OpResult malloc_cost(Cost cost, NodePtr atom) {
  cost.add(static_cast<std::uint64_t>(atom->atom().size()) * costs::MALLOC_COST_PER_BYTE);
  return {std::move(cost), std::move(atom)};
}

std::string count_message(std::string_view op_name, std::size_t count) {
  return std::string(op_name) + " takes exactly " + std::to_string(count) + " argument" + (count == 1 ? "" : "s");
}

std::vector<IntArg> args_as_int_list(std::string_view op_name, const NodePtr& args, std::size_t count) {
  std::vector<IntArg> out;
  out.reserve(count);
  ArgWalker walk(args);
  while (const Node* item = walk.next()) {
    const ruvo::ByteView atom = int_arg(op_name, item);
    out.push_back({int_from_bytes(atom), atom.size()});
  }
  if (out.size() != count) raise(count_message(op_name, count), args);
  return out;
}

std::int64_t int32_arg(std::string_view op_name, const Node* item) {
  if (item->is_pair()) raise(std::string(op_name) + " requires int32 args", item);
  const ruvo::ByteView atom = item->atom();
  // The limit is on the written length: 0x00000001 is read as 1, while 0x0000000001 is refused.
  if (atom.size() > 4) raise(std::string(op_name) + " requires int32 args (with no leading zeros)", item);
  return *int64_from_bytes(atom);
}

std::vector<bool> args_as_bool_list(std::string_view op_name, const NodePtr& args, std::size_t count) {
  std::vector<bool> out;
  ArgWalker walk(args);
  while (const Node* item = walk.next()) out.push_back(!item->nullp());
  if (out.size() != count) raise(count_message(op_name, count), args);
  return out;
}

}  // namespace rlvm::ops
