// RLVM programs from outside: a serialised program followed by a serialised
// environment, run under a cost limit and a small memory ceiling. A sound
// evaluator ends every run with a result within the limit, the program's own
// EvalError, a refused encoding (ValueError) or the memory ceiling, and runs
// the same input to the same outcome twice.

#include <memory>
#include <string>

#include "base/error_kinds.hpp"
#include "fuzz_target.hpp"
#include "rlvm/operator_dict.hpp"
#include "rlvm/run_program.hpp"
#include "rlvm/serialize.hpp"
#include "rlvm/sexp.hpp"

namespace {

constexpr std::uint64_t MAX_COST = 2000000;
constexpr std::uint64_t MEMORY_CEILING = 32 << 20;

std::string outcome(const rlvm::NodePtr& program, const rlvm::NodePtr& env) {
  rlvm::RunOptions options;
  options.max_cost = MAX_COST;
  options.memory_ceiling = MEMORY_CEILING;
  try {
    const rlvm::RunResult r = rlvm::run_program(program, env, rlvm::OPERATOR_LOOKUP(), options);
    quorvex::fuzz::check(r.cost <= MAX_COST && r.cost > 0, "a finished run costs nothing or more than its limit");
    // A result whose written form passes the writer's limit is a result all
    // the same (shared subtrees); only its size is compared then.
    std::string text = r.cost.get_str() + " ";
    try {
      text += rlvm::to_hex(rlvm::sexp_to_bytes(r.value));
    } catch (const ruvo::ValueError&) {
      text += "large";
    }
    return text;
  } catch (const rlvm::EvalError& e) {
    return std::string("error ") + e.what();
  } catch (const rlvm::MemoryLimitError&) {
    return "memory";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto blob = std::make_shared<const ruvo::Bytes>(data, data + size);
  rlvm::NodePtr program;
  rlvm::NodePtr env;
  try {
    std::size_t used = 0;
    program = rlvm::sexp_from_shared_bytes(blob, &used);
    const auto rest = std::make_shared<const ruvo::Bytes>(blob->begin() + static_cast<std::ptrdiff_t>(used), blob->end());
    env = rest->empty() ? rlvm::nil_node() : rlvm::sexp_from_shared_bytes(rest);
  } catch (const ruvo::ValueError&) {
    return 0;
  }
  const std::string first = outcome(program, env);
  quorvex::fuzz::check(outcome(program, env) == first, "the same run ends two ways");
  return 0;
}
