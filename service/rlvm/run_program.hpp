#pragma once
// The RLVM evaluator: runs a program against an environment with an
// operator dictionary and counts the cost, by the network's evaluation rules.
// It handles path lookups, quote, apply and the ((X) ...) form itself and
// hands every other operator application to the dictionary.
//
// Evaluation never recurses: pending work lives on two explicit stacks, so a
// program's nesting depth is bounded by memory, not by the call stack.
//
// Failures:
// - EvalError: the program's own failures ("path into atom", "apply requires
//   exactly 2 parameters", an operator's errors, ...) and "cost exceeded"
//   (carrying the limit as an atom) once the total passes a non-zero limit;
// - MemoryLimitError: the run's nodes and stacks passed its memory ceiling;
// - whatever a hook or a callback throws passes through.
// A failure ends the run at once; no pending callback runs.
//
// A run is self-contained: any number may run at once on different threads,
// sharing a dictionary (which is only read).

#include <gmpxx.h>

#include <cstdint>
#include <functional>
#include <utility>

#include "rlvm/cost.hpp"
#include "rlvm/node.hpp"
#include "rlvm/operator_dict.hpp"
#include "rlvm/sexp.hpp"

namespace rlvm {

// Called with the value of one finished evaluation.
using PostEvalCallback = std::function<void(const SExp& result)>;
// Called at the start of every evaluation step with the program about to be
// evaluated and its environment; may return a callback for the step's result.
// Callbacks of nested evaluations run before those that enclose them.
using PreEvalFunction = std::function<PostEvalCallback(const SExp& program, const SExp& env)>;

struct RunOptions {
  // 0: no limit. Every entry of the service passes a limit.
  mpz_class max_cost = 0;
  PreEvalFunction pre_eval_f;
  // Live nodes, atom bytes and stack entries the run may hold.
  std::uint64_t memory_ceiling = DEFAULT_MEMORY_CEILING;
};

struct RunResult {
  mpz_class cost;
  NodePtr value;
};

// The entry on the shared node interface: any node kinds as program and
// environment.
RunResult run_program(const NodePtr& program, const NodePtr& args, const OperatorDict& operator_lookup,
                      const RunOptions& options);

// The same on values: (cost, result).
std::pair<mpz_class, SExp> run_program(const SExp& program, const Castable& args, const OperatorDict& operator_lookup,
                                       const mpz_class& max_cost = 0, PreEvalFunction pre_eval_f = {});

// The value of the highest set bit of `byte` (0 for 0).
constexpr std::uint8_t msb_mask(std::uint8_t byte) noexcept {
  unsigned b = byte;
  b |= b >> 1;
  b |= b >> 2;
  b |= b >> 4;
  return static_cast<std::uint8_t>((b + 1) >> 1);
}

// The path lookup: (cost, subtree of `env` at the path atom `path`).
std::pair<std::uint64_t, NodePtr> traverse_path(const Node& path, const Node& env);

}  // namespace rlvm
