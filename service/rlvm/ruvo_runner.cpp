/*
 * Parses serialised programs and environments where needed, then runs the trees under a cost limit
 * that is never zero.
 */
#include "rlvm/ruvo_runner.hpp"

#include <memory>
#include <string>

#include "base/error_kinds.hpp"
#include "rlvm/casts.hpp"
#include "rlvm/operator_dict.hpp"
#include "rlvm/run_program.hpp"
#include "rlvm/serialize.hpp"

namespace rlvm {

namespace {
NodePtr read_one_tree(ruvo::ByteView blob) {
  // Copied into shared ownership because atoms of the tree may be slices of this buffer and can
  // outlive blob.
  auto shared = std::make_shared<const ruvo::Bytes>(blob.begin(), blob.end());
  std::size_t consumed = 0;
  NodePtr root = sexp_from_shared_bytes(shared, &consumed);
  // The reader stops after one complete tree, so leftover bytes must be caught here.
  if (consumed != blob.size())
    throw ruvo::ValueError("unexpected bytes after the program: " + std::to_string(blob.size() - consumed));
  return root;
}
}  // namespace

RunnerResult run_ruvo_tree(const NodePtr& program, const NodePtr& env, std::uint64_t max_cost, std::uint32_t) {
  RunOptions options;
  options.max_cost = mpz_from_uint64(max_cost == 0 ? MAX_RUN_COST : max_cost);
  RunResult r = run_program(program, env, OPERATOR_LOOKUP(), options);
  return {std::move(r.cost), std::move(r.value)};
}

RunnerResult run_ruvo_program(ruvo::ByteView program, ruvo::ByteView env, std::uint64_t max_cost,
                              std::uint32_t flags) {
  // Both blobs are parsed first, so malformed bytes fail before any evaluation.
  const NodePtr program_tree = read_one_tree(program);
  const NodePtr env_tree = read_one_tree(env);
  return run_ruvo_tree(program_tree, env_tree, max_cost, flags);
}

}  // namespace rlvm
