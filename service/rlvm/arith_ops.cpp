// Arithmetic and comparison operators.
#include <algorithm>
#include <cstring>

#include "rlvm/casts.hpp"
#include "rlvm/costs.hpp"
#include "rlvm/more_ops.hpp"
#include "rlvm/op_util.hpp"

namespace rlvm::more_ops {

using namespace rlvm::costs;
using ops::ArgWalker;
using ops::int_arg;
using ops::int_atom;
using ops::malloc_cost;
using ops::raise;

namespace {

// A running sum that stays in 128 bits while the terms are small.
class Sum {
 public:
  // Adds one term, or takes it away when negate is set. Widening to 128 bits happens before the
  // sign change, so negating INT64_MIN gives 2^63 instead of overflowing.
  void add(ruvo::ByteView atom, bool negate) {
    if (!big_used_) {
      if (const auto small = int64_from_bytes(atom)) {
        const __int128 term = negate ? -static_cast<__int128>(*small) : static_cast<__int128>(*small);
        // Terms below 2^63 cannot overflow 2^127 before 2^63 of them.
        small_ += term;
        return;
      }
      // The first term too wide for 64 bits moves the running sum into big_ for good. From then on
      // short terms take the path below as well, and small_ is stale and must not be read.
      big_used_ = true;
      big_ = to_mpz(small_);
    }
    if (negate)
      big_ -= int_from_bytes(atom);
    else
      big_ += int_from_bytes(atom);
  }
  // Picks the cheapest conversion that holds the sum. Because small_ can pass 64 bits while each
  // term fits, for instance INT64_MAX + 1, a range test is needed before the narrowing cast.
  NodePtr atom() const {
    if (big_used_) return int_atom(big_);
    if (small_ >= INT64_MIN && small_ <= INT64_MAX) return int_atom(static_cast<std::int64_t>(small_));
    return int_atom(to_mpz(small_));
  }

 private:
  // Builds the big integer from two 64-bit halves of the magnitude. For -(2^64 + 5) the high half
  // is 1 and the low half 5, giving 2^64 + 5, which is then negated.
  static mpz_class to_mpz(__int128 v) {
    const bool negative = v < 0;
    // The negation is done on the unsigned type, where it is defined even for the lowest 128-bit
    // value.
    const unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
    mpz_class high = mpz_from_uint64(static_cast<std::uint64_t>(magnitude >> 64));
    mpz_class out;
    mpz_mul_2exp(out.get_mpz_t(), high.get_mpz_t(), 64);
    out += mpz_from_uint64(static_cast<std::uint64_t>(magnitude));
    return negative ? mpz_class(-out) : out;
  }
  __int128 small_ = 0;
  bool big_used_ = false;
  mpz_class big_;
};

// Folds the operands from left to right. When subtracting, the first operand is still added and
// only the later ones are negated, so 10, 3, 2 gives 10 - 3 - 2 = 5. An empty list sums to 0.
OpResult add_or_subtract(std::string_view op_name, const NodePtr& args, bool subtract) {
  Cost cost = ARITH_BASE_COST;
  Sum total;
  std::uint64_t arg_size = 0;
  bool first = true;
  ArgWalker walk(args);
  while (const Node* item = walk.next()) {
    const ruvo::ByteView atom = int_arg(op_name, item);
    total.add(atom, subtract && !first);
    first = false;
    arg_size += atom.size();
    cost.add(ARITH_COST_PER_ARG);
  }
  // Priced on the operand bytes as supplied, not on the size of the sum. The product is formed in
  // 128 bits so that it cannot wrap before it reaches the cost.
  cost.add(static_cast<unsigned __int128>(arg_size) * ARITH_COST_PER_BYTE);
  return malloc_cost(std::move(cost), total.atom());
}

// Signed comparison of two integer atoms: -1, 0 or 1.
int compare_ints(ruvo::ByteView a, ruvo::ByteView b) {
  const auto sa = int64_from_bytes(a);
  const auto sb = int64_from_bytes(b);
  if (sa && sb) return *sa < *sb ? -1 : (*sa > *sb ? 1 : 0);
  // The sign of GMP's result is all that counts, so it is reduced to -1, 0 or 1 below.
  const int c = cmp(int_from_bytes(a), int_from_bytes(b));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

OpResult op_add(const NodePtr& args, const Budget&) { return add_or_subtract("+", args, false); }

OpResult op_subtract(const NodePtr& args, const Budget&) {
  // No operands costs just the base and yields nil, without the charge that malloc_cost handles on
  // the other path.
  if (args->nullp()) return {ARITH_BASE_COST, nil_node()};
  return add_or_subtract("-", args, true);
}

OpResult op_multiply(const NodePtr& args, const Budget& budget) {
  // All operands are checked first: a product can take far longer than the
  // walk, and a bad operand must still be reported rather than the budget.
  std::vector<ruvo::ByteView> operands;
  {
    ArgWalker walk(args);
    while (const Node* item = walk.next()) operands.push_back(int_arg("*", item));
  }
  Cost cost = MUL_BASE_COST;
  if (operands.empty()) return malloc_cost(std::move(cost), int_atom(std::int64_t{1}));
  mpz_class v = int_from_bytes(operands[0]);
  // vs is the size the next step is priced on: the first operand's supplied length here, then the
  // measured size of the running product. Operand order can therefore change the total cost.
  std::uint64_t vs = operands[0].size();
  for (std::size_t i = 1; i < operands.size(); ++i) {
    const std::uint64_t rs = operands[i].size();
    cost.add(MUL_COST_PER_OP);
    cost.add(static_cast<unsigned __int128>(rs + vs) * MUL_LINEAR_COST_PER_BYTE);
    // The division truncates at each step, so summing the products first and dividing once would
    // give a different cost.
    cost.add(static_cast<unsigned __int128>(rs) * vs / MUL_SQUARE_COST_PER_BYTE_DIVIDER);
    // Checked before the multiplication, so an unaffordable step is refused before its work is
    // done.
    budget.check(cost);
    // A product needs no more bytes than its two factors together; the 16 leaves a margin.
    reserve_memory(rs + vs + 16);
    v *= int_from_bytes(operands[i]);
    vs = limbs_for_int(v);
  }
  return malloc_cost(std::move(cost), int_atom(v));
}

OpResult op_divmod(const NodePtr& args, const Budget& budget) {
  Cost cost = DIVMOD_BASE_COST;
  const auto a = ops::args_as_int_list("divmod", args, 2);
  if (sgn(a[1].value) == 0) raise("divmod with 0", int_atom(a[0].value));
  cost.add(static_cast<unsigned __int128>(a[0].length + a[1].length) * DIVMOD_COST_PER_BYTE);
  budget.check(cost);
  mpz_class q, r;
  // Floor division: the remainder takes the divisor's sign.
  mpz_fdiv_qr(q.get_mpz_t(), r.get_mpz_t(), a[0].value.get_mpz_t(), a[1].value.get_mpz_t());
  NodePtr q_atom = int_atom(q);
  NodePtr r_atom = int_atom(r);
  // Both result atoms are charged here by hand, since the value returned is a pair and does not
  // pass through malloc_cost.
  cost.add(static_cast<unsigned __int128>(q_atom->atom().size() + r_atom->atom().size()) * MALLOC_COST_PER_BYTE);
  return {std::move(cost), counted_pair(std::move(q_atom), std::move(r_atom))};
}

OpResult op_div(const NodePtr& args, const Budget& budget) {
  Cost cost = DIV_BASE_COST;
  const auto a = ops::args_as_int_list("/", args, 2);
  // Tested before the signs, so a negative number over zero is reported as a division by zero.
  if (sgn(a[1].value) == 0) raise("div with 0", int_atom(a[0].value));
  if (sgn(a[0].value) < 0 || sgn(a[1].value) < 0) raise("div operator with negative operands is deprecated", args);
  cost.add(static_cast<unsigned __int128>(a[0].length + a[1].length) * DIV_COST_PER_BYTE);
  budget.check(cost);
  mpz_class q;
  mpz_fdiv_q(q.get_mpz_t(), a[0].value.get_mpz_t(), a[1].value.get_mpz_t());
  return malloc_cost(std::move(cost), int_atom(q));
}

OpResult op_gr(const NodePtr& args, const Budget&) {
  // Converted and counted like the other list converters, but compared
  // without big integers when both operands are short.
  std::vector<ruvo::ByteView> operands;
  ArgWalker walk(args);
  while (const Node* item = walk.next()) operands.push_back(int_arg(">", item));
  // The count is tested after every operand has been converted, so a bad operand is reported ahead
  // of a wrong count.
  if (operands.size() != 2) raise(ops::count_message(">", 2), args);
  const std::uint64_t cost = GR_BASE_COST + (operands[0].size() + operands[1].size()) * GR_COST_PER_BYTE;
  return {cost, ops::truth(compare_ints(operands[0], operands[1]) > 0)};
}

OpResult op_gr_bytes(const NodePtr& args, const Budget&) {
  // The length test comes first, so the two rest() steps are taken only on a list known to have
  // two items.
  if (ops::list_len(args.get()) != 2 || !args->rest()->rest()->nullp()) {
    // Counted as a walk to nil; a list ending in another atom fails there.
    std::size_t n = 0;
    ArgWalker walk(args);
    while (walk.next()) ++n;
    if (n != 2) raise(">s takes exactly 2 arguments", args);
  }
  const NodePtr& a0 = args->first();
  const NodePtr& a1 = args->rest()->first();
  if (a0->is_pair() || a1->is_pair()) raise(">s on list", a0->is_pair() ? a0 : a1);
  const ruvo::ByteView b0 = a0->atom();
  const ruvo::ByteView b1 = a1->atom();
  const std::uint64_t cost = GRS_BASE_COST + (b0.size() + b1.size()) * GRS_COST_PER_BYTE;
  // The operands are swapped because b0 > b1 is the same as b1 < b0. Bytes compare as unsigned and
  // a proper prefix is the smaller: 61 62 is greater than 61, and equal strings give false.
  const bool greater = std::lexicographical_compare(b1.begin(), b1.end(), b0.begin(), b0.end());
  return {cost, ops::truth(greater)};
}

}  // namespace rlvm::more_ops
