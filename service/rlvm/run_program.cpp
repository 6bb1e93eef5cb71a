#include "rlvm/run_program.hpp"

#include <algorithm>
#include <vector>

#include "rlvm/costs.hpp"
#include "rlvm/eval_error.hpp"
#include "rlvm/op_util.hpp"

namespace rlvm {

std::pair<std::uint64_t, NodePtr> traverse_path(const Node& path, const Node& env) {
  std::uint64_t cost = costs::PATH_LOOKUP_BASE_COST + costs::PATH_LOOKUP_COST_PER_LEG;
  const ruvo::ByteView b = ops::atom(&path);
  if (b.empty()) return {cost, nil_node()};
  std::size_t z = 0;
  while (z < b.size() && b[z] == 0) ++z;
  cost += z * costs::PATH_LOOKUP_COST_PER_ZERO_BYTE;
  if (z == b.size()) return {cost, nil_node()};
  const unsigned end_bitmask = msb_mask(b[z]);
  std::size_t byte_cursor = b.size() - 1;
  unsigned bitmask = 0x01;
  const Node* at = &env;
  while (byte_cursor > z || bitmask < end_bitmask) {
    if (!ops::is_pair(at)) ops::raise("path into atom", at);
    at = (b[byte_cursor] & bitmask) ? ops::rest(at).get() : ops::first(at).get();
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
// The evaluation steps carry their (program, environment) and the apply step
// its operator, so operands wait on this stack rather than as pairs built on
// the value stack, and an application's argument list is built from its
// operands' values when it is applied. Steps run in the order, and cost what,
// the network's two-stack evaluator has them run and cost: its swap and cons
// steps cost nothing, so folding them away changes no total and no test of
// the limit.
enum Tag : std::uint32_t {
  EVAL = 0,
  APPLY = 1,       // the argument list is the top value
  APPLY_ARGS = 2,  // the arguments are the top `count` values, the first on top
  CALLBACK = 3,
};

struct OpEntry {
  std::uint32_t tag;
  std::uint32_t count;  // APPLY_ARGS: the number of arguments
  const Node* program;  // EVAL: the program; APPLY*: the operator atom
  const Node* env;      // EVAL: its environment
  // What keeps `program` and `env` alive when no entry beneath does (an
  // operand's entry borrows from the apply entry of its form).
  NodePtr keep;
};

// Stack entries are charged against the memory ceiling at this size (an
// operation entry, a value and its share of an argument list).
constexpr std::uint64_t STACK_ENTRY_BYTES = 64;
constexpr std::size_t SMALL_STACK_ENTRIES = 4096;

bool same(ruvo::ByteView a, const ruvo::Bytes& b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.size() == 1) return a[0] == b[0];  // nearly every opcode
  return std::equal(a.begin(), a.end(), b.begin());
}

class Run {
 public:
  Run(const OperatorDict& lookup, const RunOptions& options)
      : lookup_(lookup), options_(options), memory_(options.memory_ceiling) {
    if (sgn(options.max_cost) != 0) {
      // Only 0 means no limit: a negative one fails after the first step.
      limited_ = true;
      limit_atom_ = ops::int_atom(options.max_cost);
      if (sgn(options.max_cost) > 0 && mpz_sizeinbase(options.max_cost.get_mpz_t(), 2) <= 64) {
        limit_small_ = Cost(options.max_cost).small();
      } else {
        big_limit_ = true;  // negative, or beyond any 64-bit total: compared exactly
      }
    }
    max_stack_entries_ = options.memory_ceiling / STACK_ENTRY_BYTES;
    ops_.reserve(64);
    values_.reserve(64);
  }

  RunResult run(const NodePtr& program, const NodePtr& args) {
    ops_.push_back(OpEntry{EVAL, 0, program.get(), args.get(), {}});
    while (!ops_.empty()) {
      OpEntry op = std::move(ops_.back());
      ops_.pop_back();
      switch (op.tag) {
        case EVAL: total_.add(eval_op(op)); break;
        case APPLY: apply_op(op, pop()); break;
        case APPLY_ARGS: apply_op(op, argument_list(op.count)); break;
        default: invoke_callback(op.tag - CALLBACK); break;
      }
      check_limit();
    }
    return {total_.value(), values_.back()};
  }

 private:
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

  std::uint64_t eval_op(OpEntry& entry) {
    const Node* sexp = entry.program;
    const Node* env = entry.env;
    if (options_.pre_eval_f) pre_eval(sexp, env);
    if (!ops::is_pair(sexp)) {
      auto [cost, value] = traverse_path(*sexp, *env);
      values_.push_back(std::move(value));
      return cost;
    }
    const Node* op = ops::first(sexp).get();
    if (ops::is_pair(op)) {
      // ((X) operands...): X applied to the operands as written.
      const Node* x = ops::first(op).get();
      if (ops::is_pair(x) || !ops::nullp(ops::rest(op).get()))
        ops::raise("in ((X)...) syntax X must be lone atom", sexp);
      values_.push_back(ops::rest(sexp));
      ops_.push_back(OpEntry{APPLY, 0, x, nullptr, std::move(entry.keep)});
      return costs::APPLY_COST;
    }
    if (same(ops::atom(op), lookup_.quote_atom())) {
      values_.push_back(ops::rest(sexp));
      return costs::QUOTE_COST;
    }
    const std::size_t apply_at = ops_.size();
    ops_.push_back(OpEntry{APPLY_ARGS, 0, op, nullptr, std::move(entry.keep)});
    std::uint32_t count = 0;
    for (const Node* operands = ops::rest(sexp).get(); !ops::nullp(operands); operands = ops::rest(operands).get()) {
      if (!ops::is_pair(operands)) ops::raise("first of non-cons", operands);
      ops_.push_back(OpEntry{EVAL, 0, ops::first(operands).get(), env, {}});
      ++count;
    }
    ops_[apply_at].count = count;
    // The stacks and the nodes the run made share one ceiling (looked at
    // once the stacks are past a size that never matters).
    const std::size_t entries = values_.size() + ops_.size();
    if (entries > SMALL_STACK_ENTRIES &&
        (entries > max_stack_entries_ ||
         entries * STACK_ENTRY_BYTES > static_cast<std::uint64_t>(std::max<std::int64_t>(0, memory_.room()))))
      throw MemoryLimitError("memory limit exceeded (stack)");
    return 1;
  }

  // The list of the top `count` values, the top one first.
  NodePtr argument_list(std::uint32_t count) {
    NodePtr list = nil_node();
    const std::size_t base = values_.size() - count;
    for (std::size_t i = base; i < values_.size(); ++i) list = counted_pair(std::move(values_[i]), std::move(list));
    values_.resize(base);
    return list;
  }

  void apply_op(const OpEntry& entry, NodePtr operand_list) {
    const ruvo::ByteView op_atom = ops::atom(entry.program);
    if (same(op_atom, lookup_.apply_atom())) {
      if (ops::list_len(operand_list.get()) != 2) ops::raise("apply requires exactly 2 parameters", operand_list);
      const Node* program = operand_list->first().get();
      const Node* env = operand_list->rest()->first().get();
      ops_.push_back(OpEntry{EVAL, 0, program, env, std::move(operand_list)});
      total_.add(costs::APPLY_COST);
      return;
    }
    OpResult r = lookup_(op_atom, operand_list, budget());
    values_.push_back(std::move(r.value));
    total_.add(r.cost);
    release_list(std::move(operand_list));
  }

  void pre_eval(const Node* program, const Node* env) {
    PostEvalCallback context = options_.pre_eval_f(SExp(ops::ref(program)), SExp(ops::ref(env)));
    if (!context) return;
    callbacks_.push_back(std::move(context));
    ops_.push_back(OpEntry{CALLBACK + static_cast<std::uint32_t>(callbacks_.size() - 1), 0, nullptr, nullptr, {}});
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
  std::vector<OpEntry> ops_;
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
  // The first evaluation borrows `program` and `args`, which the caller holds
  // for the whole run.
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
