#include "rlvm/run_program.hpp"

#include <algorithm>
#include <vector>

#include "rlvm/costs.hpp"
#include "rlvm/eval_error.hpp"
#include "rlvm/op_util.hpp"

namespace rlvm {

std::pair<std::uint64_t, NodePtr> traverse_path(const Node& path, const NodePtr& env) {
  std::uint64_t cost = costs::PATH_LOOKUP_BASE_COST + costs::PATH_LOOKUP_COST_PER_LEG;
  const ruvo::ByteView b = path.atom();
  if (b.empty()) return {cost, nil_node()};
  std::size_t z = 0;
  while (z < b.size() && b[z] == 0) ++z;
  cost += z * costs::PATH_LOOKUP_COST_PER_ZERO_BYTE;
  if (z == b.size()) return {cost, nil_node()};
  const unsigned end_bitmask = msb_mask(b[z]);
  std::size_t byte_cursor = b.size() - 1;
  unsigned bitmask = 0x01;
  const Node* at = env.get();
  while (byte_cursor > z || bitmask < end_bitmask) {
    if (!at->is_pair()) ops::raise("path into atom", at);
    at = (b[byte_cursor] & bitmask) ? at->rest().get() : at->first().get();
    cost += costs::PATH_LOOKUP_COST_PER_LEG;
    bitmask <<= 1;
    if (bitmask == 0x100) {
      --byte_cursor;
      bitmask = 0x01;
    }
  }
  return {cost, ops::ref(at)};
}

namespace {

// Entries of the operation stack; values from CALLBACK up name a callback.
enum Op : std::uint32_t { EVAL = 0, APPLY = 1, CONS = 2, SWAP = 3, CALLBACK = 4 };

// Stack entries are charged against the memory ceiling at this size (the
// entry itself plus the (operand . environment) pair most of them hold).
constexpr std::uint64_t STACK_ENTRY_BYTES = 64;

bool same(ruvo::ByteView a, const ruvo::Bytes& b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

class Run {
 public:
  Run(const OperatorDict& lookup, const RunOptions& options)
      : lookup_(lookup), options_(options), memory_(options.memory_ceiling) {
    if (sgn(options.max_cost) > 0) {
      limited_ = true;
      limit_atom_ = ops::int_atom(options.max_cost);
      if (mpz_sizeinbase(options.max_cost.get_mpz_t(), 2) <= 64) {
        limit_small_ = Cost(options.max_cost).small();
      } else {
        big_limit_ = true;  // beyond any 64-bit total; compared exactly
      }
    }
    max_stack_entries_ = options.memory_ceiling / STACK_ENTRY_BYTES;
  }

  RunResult run(const NodePtr& program, const NodePtr& args) {
    ops_.push_back(EVAL);
    values_.push_back(counted_pair(program, args));
    while (!ops_.empty()) {
      const std::uint32_t op = ops_.back();
      ops_.pop_back();
      switch (op) {
        case EVAL: add(eval_op()); break;
        case APPLY: apply_op(); break;
        case CONS: cons_op(); break;
        case SWAP: std::swap(values_[values_.size() - 1], values_[values_.size() - 2]); break;
        default: invoke_callback(op - CALLBACK); break;
      }
      check_limit();
    }
    return {total_.value(), values_.back()};
  }

 private:
  void add(std::uint64_t cost) { total_.add(cost); }

  void check_limit() const {
    if (!limited_) return;
    if (big_limit_ ? total_.value() > options_.max_cost : total_.small() > limit_small_ || !total_.fits_uint64())
      throw EvalError("cost exceeded", limit_atom_);
  }

  Budget budget() const {
    if (!limited_ || big_limit_ || !total_.fits_uint64()) return Budget();
    return Budget(limit_small_ - std::min(limit_small_, total_.small()), &limit_atom_);
  }

  NodePtr pop() {
    NodePtr v = std::move(values_.back());
    values_.pop_back();
    return v;
  }

  std::uint64_t eval_op() {
    if (options_.pre_eval_f) pre_eval();
    const NodePtr pair = pop();
    const NodePtr& sexp = pair->first();
    const NodePtr& args = pair->rest();
    if (!sexp->is_pair()) {
      auto [cost, value] = traverse_path(*sexp, args);
      values_.push_back(std::move(value));
      return cost;
    }
    const NodePtr& op = sexp->first();
    if (op->is_pair()) {
      // ((X) operands...): X applied to the operands as written.
      const NodePtr& x = op->first();
      if (x->is_pair() || !op->rest()->nullp()) ops::raise("in ((X)...) syntax X must be lone atom", sexp);
      values_.push_back(x);
      values_.push_back(sexp->rest());
      ops_.push_back(APPLY);
      return costs::APPLY_COST;
    }
    const ruvo::ByteView op_atom = op->atom();
    if (same(op_atom, lookup_.quote_atom())) {
      values_.push_back(sexp->rest());
      return costs::QUOTE_COST;
    }
    ops_.push_back(APPLY);
    values_.push_back(op);
    const Node* operands = sexp->rest().get();
    while (!operands->nullp()) {
      if (!operands->is_pair()) ops::raise("first of non-cons", operands);
      values_.push_back(counted_pair(operands->first(), args));
      ops_.push_back(CONS);
      ops_.push_back(EVAL);
      ops_.push_back(SWAP);
      operands = operands->rest().get();
    }
    values_.push_back(nil_node());
    if (values_.size() + ops_.size() > max_stack_entries_) throw MemoryLimitError("memory limit exceeded (stack)");
    return 1;
  }

  void apply_op() {
    const NodePtr operand_list = pop();
    const NodePtr op = pop();
    const ruvo::ByteView op_atom = op->atom();
    if (same(op_atom, lookup_.apply_atom())) {
      if (ops::list_len(operand_list.get()) != 2) ops::raise("apply requires exactly 2 parameters", operand_list);
      values_.push_back(counted_pair(operand_list->first(), operand_list->rest()->first()));
      ops_.push_back(EVAL);
      add(costs::APPLY_COST);
      return;
    }
    OpResult r = lookup_(op_atom, operand_list, budget());
    values_.push_back(std::move(r.value));
    total_.add(r.cost);
  }

  void cons_op() {
    NodePtr top = pop();
    NodePtr below = pop();
    values_.push_back(counted_pair(std::move(top), std::move(below)));
  }

  void pre_eval() {
    const NodePtr& top = values_.back();
    PostEvalCallback context = options_.pre_eval_f(SExp(top->first()), SExp(top->rest()));
    if (!context) return;
    callbacks_.push_back(std::move(context));
    ops_.push_back(CALLBACK + static_cast<std::uint32_t>(callbacks_.size() - 1));
  }

  void invoke_callback(std::uint32_t index) {
    // Moved out: each callback runs once, and its captures go with it.
    PostEvalCallback callback = std::move(callbacks_[index]);
    callback(SExp(values_.back()));
  }

  const OperatorDict& lookup_;
  const RunOptions& options_;
  MemoryScope memory_;
  std::vector<NodePtr> values_;
  std::vector<std::uint32_t> ops_;
  std::vector<PostEvalCallback> callbacks_;
  Cost total_;
  bool limited_ = false;
  bool big_limit_ = false;
  std::uint64_t limit_small_ = 0;
  NodePtr limit_atom_;
  std::uint64_t max_stack_entries_ = 0;
};

}  // namespace

RunResult run_program(const NodePtr& program, const NodePtr& args, const OperatorDict& operator_lookup,
                      const RunOptions& options) {
  Run run(operator_lookup, options);
  return run.run(program, args);
}

std::pair<mpz_class, SExp> run_program(const SExp& program, const Castable& args, const OperatorDict& operator_lookup,
                                       const mpz_class& max_cost, PreEvalFunction pre_eval_f) {
  RunOptions options;
  options.max_cost = max_cost;
  options.pre_eval_f = std::move(pre_eval_f);
  const SExp env = SExp::to(args);
  RunResult r = run_program(program.node(), env.node(), operator_lookup, options);
  return {std::move(r.cost), SExp(std::move(r.value))};
}

}  // namespace rlvm
