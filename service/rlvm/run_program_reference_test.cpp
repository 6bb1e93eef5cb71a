// The evaluator against a literal transcription of the network's two-stack
// evaluator (value stack of (program . environment) pairs; eval, apply,
// cons and swap steps), on random programs: the same cost, result, failure
// and hook order for each. The evaluator under test folds the zero-cost
// swap and cons steps away; this shows that nothing observable changed.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <variant>

#include "rlvm/costs.hpp"
#include "rlvm/op_util.hpp"
#include "rlvm/run_program.hpp"
#include "rlvm/text_tree_test_util.hpp"

namespace rlvm {
namespace {

// gmpxx converts from long and unsigned long only; std::uint64_t is
// unsigned long long on Windows.
mpz_class big(std::uint64_t value) {
  mpz_class out;
  mpz_import(out.get_mpz_t(), 1, 1, sizeof value, 0, 0, &value);
  return out;
}

using testing::hex_of;

struct Outcome {
  std::string cost;     // decimal, when the run ended
  std::string result;   // hex of the result, or the failure's message and value
  std::vector<std::string> hook_log;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) { return os << o.cost << " " << o.result; }

// The evaluator exactly as the rules state it.
class ReferenceRun {
 public:
  ReferenceRun(const mpz_class& max_cost, std::vector<std::string>* hook_log)
      : max_cost_(max_cost), hook_log_(hook_log) {}

  std::pair<mpz_class, NodePtr> run(const NodePtr& program, const NodePtr& args) {
    ops_.push_back(Op::eval);
    values_.push_back(make_pair(program, args));
    mpz_class cost = 0;
    while (!ops_.empty()) {
      const Op op = ops_.back();
      ops_.pop_back();
      switch (op) {
        case Op::eval: cost += eval(); break;
        case Op::apply: cost += apply(cost); break;
        case Op::cons: {
          NodePtr top = pop();
          NodePtr below = pop();
          values_.push_back(make_pair(top, below));
          break;
        }
        case Op::swap: std::swap(values_[values_.size() - 1], values_[values_.size() - 2]); break;
        case Op::callback: {
          hook_log_->push_back("done " + hex_of(values_.back()));
          break;
        }
      }
      if (max_cost_ != 0 && cost > max_cost_) throw EvalError("cost exceeded", ops::int_atom(max_cost_));
    }
    return {cost, values_.back()};
  }

 private:
  enum class Op { eval, apply, cons, swap, callback };

  NodePtr pop() {
    NodePtr v = values_.back();
    values_.pop_back();
    return v;
  }

  mpz_class eval() {
    if (hook_log_) {
      hook_log_->push_back("eval " + hex_of(values_.back()->first()));
      ops_.push_back(Op::callback);
    }
    const NodePtr pair = pop();
    const NodePtr sexp = pair->first();
    const NodePtr args = pair->rest();
    if (!sexp->is_pair()) {
      auto [c, r] = traverse_path(*sexp, *args);
      values_.push_back(r);
      return big(c);
    }
    const NodePtr op = sexp->first();
    if (op->is_pair()) {
      if (op->first()->is_pair() || !op->rest()->nullp()) throw EvalError("in ((X)...) syntax X must be lone atom", sexp);
      values_.push_back(op->first());
      values_.push_back(sexp->rest());
      ops_.push_back(Op::apply);
      return big(costs::APPLY_COST);
    }
    const ruvo::ByteView atom = op->atom();
    if (atom.size() == 1 && atom[0] == 1) {
      values_.push_back(sexp->rest());
      return big(costs::QUOTE_COST);
    }
    ops_.push_back(Op::apply);
    values_.push_back(op);
    NodePtr operands = sexp->rest();
    while (!operands->nullp()) {
      if (!operands->is_pair()) throw EvalError("first of non-cons", operands);
      values_.push_back(make_pair(operands->first(), args));
      ops_.push_back(Op::cons);
      ops_.push_back(Op::eval);
      ops_.push_back(Op::swap);
      operands = operands->rest();
    }
    values_.push_back(nil_node());
    return 1;
  }

  mpz_class apply(const mpz_class& spent) {
    const NodePtr operand_list = pop();
    const NodePtr op = pop();
    const ruvo::ByteView atom = op->atom();
    if (atom.size() == 1 && atom[0] == 2) {
      if (ops::list_len(operand_list.get()) != 2) throw EvalError("apply requires exactly 2 parameters", operand_list);
      values_.push_back(make_pair(operand_list->first(), operand_list->rest()->first()));
      ops_.push_back(Op::eval);
      return big(costs::APPLY_COST);
    }
    (void)spent;
    OpResult r = OPERATOR_LOOKUP()(atom, operand_list);
    values_.push_back(r.value);
    return r.cost.value();
  }

  mpz_class max_cost_;
  std::vector<std::string>* hook_log_;
  std::vector<NodePtr> values_;
  std::vector<Op> ops_;
};

template <class F>
Outcome outcome_of(F&& run) {
  Outcome o;
  try {
    auto [cost, result] = run(o.hook_log);
    o.cost = cost.get_str();
    o.result = hex_of(result);
  } catch (const EvalError& e) {
    o.result = std::string(e.what()) + " " + hex_of(e.sexp());
  }
  return o;
}

// Random programs over quote, apply, if, cons, first, rest, listp, eq, add,
// unknown opcodes, the lone-atom form and paths, with improper lists now and
// then.
class ProgramMaker {
 public:
  explicit ProgramMaker(std::uint32_t seed) : rng_(seed) {}

  NodePtr program(int depth) {
    const int roll = pick(depth <= 0 ? 3 : 12);
    if (roll < 2) return make_atom(int_to_bytes(std::int64_t{pick(8)}));  // a path
    if (roll == 2) return make_pair(byte_atom_node(1), data(2));          // quote
    static const std::uint8_t ops[] = {2, 3, 4, 5, 6, 7, 9, 16, 0x0f, 0x40, 0xc0, 2, 3, 4};
    const std::uint8_t op = ops[pick(sizeof ops)];
    NodePtr head = byte_atom_node(op);
    if (pick(10) == 0) head = make_pair(head, nil_node());  // ((X) ...)
    const int n = pick(4);
    NodePtr tail = pick(20) == 0 ? byte_atom_node(5) : nil_node();
    for (int i = 0; i < n; ++i) tail = make_pair(program(depth - 1), tail);
    return make_pair(head, tail);
  }

  NodePtr data(int depth) {
    if (depth <= 0 || pick(3) == 0) return make_atom(int_to_bytes(std::int64_t{pick(300)} - 20));
    if (pick(4) == 0) return program(depth);  // code as data, for apply
    return make_pair(data(depth - 1), data(depth - 1));
  }

 private:
  int pick(std::size_t n) { return static_cast<int>(rng_() % n); }
  std::mt19937 rng_;
};

TEST(ReferenceEvaluator, RandomProgramsAgree) {
  ProgramMaker maker(20261219);
  int finished = 0;
  std::set<std::string> failures;
  for (int i = 0; i < 3000; ++i) {
    const NodePtr program = maker.program(5);
    const NodePtr env = maker.data(4);
    const std::uint64_t limit = (i % 3 == 0) ? 0 : 200 + static_cast<std::uint64_t>(i % 7) * 300;
    const mpz_class max_cost = limit == 0 ? mpz_class(200000) : mpz_from_uint64(limit);
    const bool hooked = i % 5 == 0;
    const Outcome expected = outcome_of([&](std::vector<std::string>& log) {
      return ReferenceRun(max_cost, hooked ? &log : nullptr).run(program, env);
    });
    const Outcome actual = outcome_of([&](std::vector<std::string>& log) {
      RunOptions options;
      options.max_cost = max_cost;
      if (hooked)
        options.pre_eval_f = [&log](const SExp& p, const SExp&) -> PostEvalCallback {
          log.push_back("eval " + p.str());
          return [&log](const SExp& r) { log.push_back("done " + r.str()); };
        };
      RunResult r = run_program(program, env, OPERATOR_LOOKUP(), options);
      return std::pair<mpz_class, NodePtr>(r.cost, r.value);
    });
    ASSERT_EQ(actual, expected) << "program " << hex_of(program) << " env " << hex_of(env);
    if (!expected.cost.empty())
      ++finished;
    else
      failures.insert(expected.result.substr(0, expected.result.find(' ', 6)));
  }
  // The programs reach both endings, and failures of several kinds.
  EXPECT_GT(finished, 300);
  EXPECT_GE(failures.size(), 5u) << ::testing::PrintToString(failures);
}

}  // namespace
}  // namespace rlvm
