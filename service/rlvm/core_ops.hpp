#pragma once
// The core operators: i (if), c (cons), f (first), r (rest), l (listp),
// x (raise) and = (eq). Each takes the evaluated argument list and returns
// (cost, value) or fails with EvalError; the argument count is tested before
// anything else. Stateless; any thread.

#include "rlvm/operator_dict.hpp"

namespace rlvm::core_ops {

OpResult op_if(const NodePtr& args, const Budget& budget);
OpResult op_cons(const NodePtr& args, const Budget& budget);
OpResult op_first(const NodePtr& args, const Budget& budget);
OpResult op_rest(const NodePtr& args, const Budget& budget);
OpResult op_listp(const NodePtr& args, const Budget& budget);
OpResult op_raise(const NodePtr& args, const Budget& budget);
OpResult op_eq(const NodePtr& args, const Budget& budget);

// The group's functions by name ("op_if", ...).
const OperatorGroup& functions();

}  // namespace rlvm::core_ops
