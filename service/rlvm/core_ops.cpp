/*
 * Carries out the core operators on an argument list that is already evaluated. Each operator
 * first checks the list length, and the later first() and rest() steps rely on that check to stay
 * inside the list. A failure goes through raise with the node it concerns; a success pairs a cost
 * with a result node. The evaluator's side reaches them by name through the table at the end.
 */
#include "rlvm/core_ops.hpp"

#include <algorithm>

#include "rlvm/costs.hpp"
#include "rlvm/op_util.hpp"

namespace rlvm::core_ops {

using ops::list_len;
using ops::raise;
using ops::ref;

OpResult op_if(const NodePtr& args, const Budget&) {
  if (list_len(args.get()) != 3) raise("i takes exactly 3 arguments", args);
  const Node* rest = args->rest().get();
  // Only nil counts as false: (nil 5 6) picks 6, (1 5 6) picks 5. The raw pointers borrow from
  // args, and ref turns the chosen one back into a NodePtr.
  const Node* chosen = args->first()->nullp() ? rest->rest()->first().get() : rest->first().get();
  return {costs::IF_COST, ref(chosen)};
}

OpResult op_cons(const NodePtr& args, const Budget&) {
  if (list_len(args.get()) != 2) raise("c takes exactly 2 arguments", args);
  // The new pair counts against the run's memory ceiling, so this can also fail with
  // MemoryLimitError.
  return {costs::CONS_COST, counted_pair(args->first(), args->rest()->first())};
}

OpResult op_first(const NodePtr& args, const Budget&) {
  if (list_len(args.get()) != 1) raise("f takes exactly 1 argument", args);
  const NodePtr& v = args->first();
  if (!v->is_pair()) raise("first of non-cons", v);
  return {costs::FIRST_COST, v->first()};
}

OpResult op_rest(const NodePtr& args, const Budget&) {
  if (list_len(args.get()) != 1) raise("r takes exactly 1 argument", args);
  const NodePtr& v = args->first();
  if (!v->is_pair()) raise("rest of non-cons", v);
  return {costs::REST_COST, v->rest()};
}

OpResult op_listp(const NodePtr& args, const Budget&) {
  if (list_len(args.get()) != 1) raise("l takes exactly 1 argument", args);
  return {costs::LISTP_COST, ops::truth(args->first()->is_pair())};
}

OpResult op_raise(const NodePtr& args, const Budget&) {
  // A lone atom is carried bare; a lone pair or any other argument count carries the whole
  // argument list.
  if (list_len(args.get()) == 1 && !args->first()->is_pair()) raise("rlvm raise", args->first());
  raise("rlvm raise", args);
}

OpResult op_eq(const NodePtr& args, const Budget&) {
  if (list_len(args.get()) != 2) raise("= takes exactly 2 arguments", args);
  const NodePtr& a0 = args->first();
  const NodePtr& a1 = args->rest()->first();
  if (a0->is_pair() || a1->is_pair()) raise("= on list", a0->is_pair() ? a0 : a1);
  const ruvo::ByteView b0 = a0->atom();
  const ruvo::ByteView b1 = a1->atom();
  // Both lengths are charged even when they differ and no byte is compared: atoms of 3 and 5 bytes
  // pay for 8. Equality is by bytes, so 01 and 0001 differ though both read as 1.
  const std::uint64_t cost = costs::EQ_BASE_COST + (b0.size() + b1.size()) * costs::EQ_COST_PER_BYTE;
  const bool equal = b0.size() == b1.size() && std::equal(b0.begin(), b0.end(), b1.begin());
  return {cost, ops::truth(equal)};
}

const OperatorGroup& functions() {
  static const OperatorGroup group{
      {"op_if", op_if},       {"op_cons", op_cons},   {"op_first", op_first}, {"op_rest", op_rest},
      {"op_listp", op_listp}, {"op_raise", op_raise}, {"op_eq", op_eq},
  };
  return group;
}

}  // namespace rlvm::core_ops
