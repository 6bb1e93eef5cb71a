// Shift, bitwise and truth operators.
#include <cstdlib>

#include "rlvm/casts.hpp"
#include "rlvm/costs.hpp"
#include "rlvm/more_ops.hpp"
#include "rlvm/op_util.hpp"

namespace rlvm::more_ops {

using namespace rlvm::costs;
using ops::ArgWalker;
using ops::int_atom;
using ops::malloc_cost;
using ops::raise;

namespace {

constexpr std::int64_t MAX_SHIFT = 65535;

// Shifts left for a positive count and right for a negative one. The two modes differ in how the
// operand is read and in price: arithmetic uses its signed value, logical its raw bytes as an
// unsigned number.
OpResult shift(std::string_view op_name, const NodePtr& args, const Budget& budget, bool logical) {
  auto a = ops::args_as_int_list(op_name, args, 2);
  // The limit is on the encoded length, so a small count padded to five bytes is refused too. It
  // also guarantees that get_si below loses nothing.
  if (a[1].length > 4) raise(std::string(op_name) + " requires int32 args (with no leading zeros)", args->rest()->first());
  const std::int64_t count = a[1].value.get_si();
  // Bounds the work and the result size before anything is shifted; 65535 is accepted in either
  // direction, 65536 is not.
  if (std::llabs(count) > MAX_SHIFT) raise("shift too large", int_atom(count));
  mpz_class value;
  if (logical) {
    const ruvo::ByteView atom = args->first()->atom();
    // Reads the bytes most significant first with no sign, so the atom FF is 255 and a shift by -1
    // gives 127. An empty atom leaves value at 0.
    if (!atom.empty()) mpz_import(value.get_mpz_t(), atom.size(), 1, 1, 1, 0, atom.data());
  } else {
    value = std::move(a[0].value);
  }
  mpz_class r;
  // The right shift rounds down, not towards zero: -5 shifted by -1 gives -3, and -1 stays -1
  // however far it is shifted.
  if (count >= 0)
    mpz_mul_2exp(r.get_mpz_t(), value.get_mpz_t(), static_cast<mp_bitcnt_t>(count));
  else
    mpz_fdiv_q_2exp(r.get_mpz_t(), value.get_mpz_t(), static_cast<mp_bitcnt_t>(-count));
  const std::uint64_t base = logical ? LSHIFT_BASE_COST : ASHIFT_BASE_COST;
  const std::uint64_t per_byte = logical ? LSHIFT_COST_PER_BYTE : ASHIFT_COST_PER_BYTE;
  Cost cost = base;
  // The price includes the size of the result, so it can be known only after the shift.
  cost.add(static_cast<unsigned __int128>(a[0].length + limbs_for_int(r)) * per_byte);
  budget.check(cost);
  return malloc_cost(std::move(cost), int_atom(r));
}

enum class Bitwise { and_, or_, xor_ };

// Folds the operands into total with one bitwise operation. initial_value must be that operation's
// identity, as it is also the result for an empty list. GMP treats negative numbers as two's
// complement with endless sign bits.
OpResult binop_reduction(std::string_view op_name, long initial_value, const NodePtr& args, Bitwise op) {
  mpz_class total = initial_value;
  std::uint64_t arg_size = 0;
  Cost cost = LOG_BASE_COST;
  ArgWalker walk(args);
  while (const Node* item = walk.next()) {
    const ruvo::ByteView atom = ops::int_arg(op_name, item);
    const mpz_class value = int_from_bytes(atom);
    switch (op) {
      case Bitwise::and_: mpz_and(total.get_mpz_t(), total.get_mpz_t(), value.get_mpz_t()); break;
      case Bitwise::or_: mpz_ior(total.get_mpz_t(), total.get_mpz_t(), value.get_mpz_t()); break;
      case Bitwise::xor_: mpz_xor(total.get_mpz_t(), total.get_mpz_t(), value.get_mpz_t()); break;
    }
    arg_size += atom.size();
    cost.add(LOG_COST_PER_ARG);
  }
  cost.add(static_cast<unsigned __int128>(arg_size) * LOG_COST_PER_BYTE);
  return malloc_cost(std::move(cost), int_atom(total));
}

// Starts from the answer for an empty list, false for any and true for all, and flips it at the
// first item that disagrees.
OpResult any_or_all(std::string_view, const NodePtr& args, bool all) {
  std::uint64_t n = 0;
  bool result = all;
  bool decided = false;
  ArgWalker walk(args);
  while (const Node* item = walk.next()) {
    ++n;
    const bool truth = !item->nullp();
    // The walk goes on after the answer is decided, so the cost counts every argument and the
    // whole list is still checked by the walker.
    if (!decided && truth != all) {
      result = !all;
      decided = true;
    }
  }
  return {BOOL_BASE_COST + n * BOOL_COST_PER_ARG, ops::truth(result)};
}

}  // namespace

OpResult op_ash(const NodePtr& args, const Budget& budget) { return shift("ash", args, budget, false); }
OpResult op_lsh(const NodePtr& args, const Budget& budget) { return shift("lsh", args, budget, true); }

// -1 has every bit set, so and-ing it with the first operand leaves that operand unchanged.
OpResult op_logand(const NodePtr& args, const Budget&) { return binop_reduction("logand", -1, args, Bitwise::and_); }
OpResult op_logior(const NodePtr& args, const Budget&) { return binop_reduction("logior", 0, args, Bitwise::or_); }
OpResult op_logxor(const NodePtr& args, const Budget&) { return binop_reduction("logxor", 0, args, Bitwise::xor_); }

OpResult op_lognot(const NodePtr& args, const Budget&) {
  const auto a = ops::args_as_int_list("lognot", args, 1);
  mpz_class r;
  // The complement of v is -v - 1: 0 becomes -1 and 5 becomes -6.
  mpz_com(r.get_mpz_t(), a[0].value.get_mpz_t());
  Cost cost = LOGNOT_BASE_COST;
  cost.add(static_cast<unsigned __int128>(a[0].length) * LOGNOT_COST_PER_BYTE);
  return malloc_cost(std::move(cost), int_atom(r));
}

OpResult op_not(const NodePtr& args, const Budget&) {
  const auto a = ops::args_as_bool_list("not", args, 1);
  return {BOOL_BASE_COST, ops::truth(!a[0])};
}

OpResult op_any(const NodePtr& args, const Budget&) { return any_or_all("any", args, false); }
OpResult op_all(const NodePtr& args, const Budget&) { return any_or_all("all", args, true); }

}  // namespace rlvm::more_ops
