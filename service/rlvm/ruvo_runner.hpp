#pragma once
// The program runner the service's program types use: the evaluator with the
// standard operator dictionary, always under a cost limit, on serialised
// programs or on trees.
//
// Flags: MEMPOOL_MODE and ENABLE_KECCAK are reserved bits. They are accepted
// and combined like any flag set but change nothing in this runner: there is
// one operator set and one cost model, and no keccak operator exists in it.
//
// Failures: those of the evaluator (EvalError, MemoryLimitError) and of the
// reader for malformed bytes (ruvo::ValueError "bad encoding" and the like,
// "unexpected bytes after the program: N"). Any thread.

#include <cstdint>
#include <utility>

#include <gmpxx.h>

#include "base/bytes.hpp"
#include "rlvm/node.hpp"

namespace rlvm {

inline constexpr std::uint32_t MEMPOOL_MODE = 1;
inline constexpr std::uint32_t ENABLE_KECCAK = 2;

// The limit a run gets when the caller passes 0: nothing in the service runs
// without a limit, so 0 stands for the largest cost of a block.
inline constexpr std::uint64_t MAX_RUN_COST = 11000000000ULL;

struct RunnerResult {
  mpz_class cost;
  NodePtr value;
};

// Runs the tree `program` on the tree `env`.
RunnerResult run_ruvo_tree(const NodePtr& program, const NodePtr& env, std::uint64_t max_cost, std::uint32_t flags);

// Runs the serialised `program` on the serialised `env` (each exactly one
// tree; larger atoms of the result may share the copies made of them).
RunnerResult run_ruvo_program(ruvo::ByteView program, ruvo::ByteView env, std::uint64_t max_cost,
                              std::uint32_t flags);

}  // namespace rlvm
