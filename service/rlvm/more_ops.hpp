#pragma once
// The operators beyond the core: arithmetic and comparison (+ - * / divmod >
// >s), byte strings and hashing (sha256 substr strlen concat), BLS12-381 G1
// (point_add pubkey_for_exp), softfork, shifts and bitwise reductions (ash
// lsh logand logior logxor lognot) and truth (not any all).
//
// Each takes the evaluated argument list and returns (cost, value) or fails
// with EvalError. The operators whose work grows faster than their inputs or
// that read many bytes (*, divmod, /, sha256, concat, the shifts) first check
// their known cost against the run's budget (see Budget). Result atoms count
// against the run's memory ceiling (MemoryLimitError). Stateless; any thread.

#include "rlvm/operator_dict.hpp"

namespace rlvm::more_ops {

OpResult op_add(const NodePtr& args, const Budget& budget);
OpResult op_subtract(const NodePtr& args, const Budget& budget);
OpResult op_multiply(const NodePtr& args, const Budget& budget);
OpResult op_divmod(const NodePtr& args, const Budget& budget);
OpResult op_div(const NodePtr& args, const Budget& budget);
OpResult op_gr(const NodePtr& args, const Budget& budget);
OpResult op_gr_bytes(const NodePtr& args, const Budget& budget);

OpResult op_sha256(const NodePtr& args, const Budget& budget);
// O(1): the result shares the operand's bytes.
OpResult op_substr(const NodePtr& args, const Budget& budget);
OpResult op_strlen(const NodePtr& args, const Budget& budget);
OpResult op_concat(const NodePtr& args, const Budget& budget);
OpResult op_point_add(const NodePtr& args, const Budget& budget);
OpResult op_pubkey_for_exp(const NodePtr& args, const Budget& budget);
OpResult op_softfork(const NodePtr& args, const Budget& budget);

OpResult op_ash(const NodePtr& args, const Budget& budget);
OpResult op_lsh(const NodePtr& args, const Budget& budget);
OpResult op_logand(const NodePtr& args, const Budget& budget);
OpResult op_logior(const NodePtr& args, const Budget& budget);
OpResult op_logxor(const NodePtr& args, const Budget& budget);
OpResult op_lognot(const NodePtr& args, const Budget& budget);
OpResult op_not(const NodePtr& args, const Budget& budget);
OpResult op_any(const NodePtr& args, const Budget& budget);
OpResult op_all(const NodePtr& args, const Budget& budget);

// The group's functions by name ("op_add", ...).
const OperatorGroup& functions();

}  // namespace rlvm::more_ops
