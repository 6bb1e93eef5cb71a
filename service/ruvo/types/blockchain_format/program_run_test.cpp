// Running programs: the defaults of the run operations, curried programs,
// and the serialised form's run.
#include <gtest/gtest.h>

#include "rlvm/eval_error.hpp"
#include "rlvm/ruvo_runner.hpp"
#include "ruvo/types/blockchain_format/program.hpp"
#include "ruvo/types/blockchain_format/serialized_program.hpp"

namespace ruvo::types::blockchain_format {
namespace {

using rlvm::list;

// Runs a program that must exceed its limit and gives back, as serialised hex, the value the error
// carries. A run that succeeds is marked as a failure and yields an empty string; an exception of
// another type passes through to the test.
std::string cost_exceeded_value(const Program& program, const rlvm::Castable& args, std::uint64_t max_cost) {
  try {
    program.run_with_cost(max_cost, args);
  } catch (const rlvm::EvalError& e) {
    EXPECT_STREQ(e.what(), "cost exceeded");
    return Program(e.sexp()).str();
  }
  ADD_FAILURE() << "ran";
  return {};
}

TEST(ProgramRun, PathOneReturnsTheEnvironment) {
  const Program one = Program::to(1);
  const auto [cost, result] = one.run_with_cost(50, list({1, list({2, 3})}));
  EXPECT_EQ(cost, 44);
  EXPECT_EQ(result, Program::to(list({1, list({2, 3})})));
}

TEST(ProgramRun, DefaultLimitIsTheLargestBlockCost) {
  // softfork charges what it is given; with the application and the quote
  // the program costs `total`.
  const auto program_costing = [](std::uint64_t total) {
    // For a total of 11000000000 the quoted argument is 10999999979: 1 for the application and 20
    // for the quote make up the rest.
    return Program::to(list({36, rlvm::tuple(1, total - 1 - 20)}));
  };
  const Program at_limit = Program::fromhex(program_costing(INFINITE_COST).str());
  EXPECT_EQ(at_limit.run_with_cost(INFINITE_COST, 0).first, mpz_class("11000000000"));
  EXPECT_NO_THROW(at_limit.run(0));
  // One unit over the limit is enough to fail, while a cost equal to the limit is still allowed.
  const Program past = program_costing(INFINITE_COST + 1);
  EXPECT_THROW(past.run(0), rlvm::EvalError);
  // The error carries the limit, not the cost of the program: the cost is 11000000001 and the
  // value is 11000000000.
  EXPECT_EQ(cost_exceeded_value(past, 0, INFINITE_COST), Program::to(mpz_class("11000000000")).str());
  // A limit of 0 does not mean unlimited here.
  EXPECT_EQ(cost_exceeded_value(past, 0, 0), Program::to(mpz_class("11000000000")).str());
  EXPECT_EQ(cost_exceeded_value(at_limit, 0, 1000), Program::to(1000).str());
  EXPECT_EQ(at_limit.run_with_flags(INFINITE_COST, 0, 0).first, mpz_class("11000000000"));
}

TEST(ProgramRun, CurriedProgramSeesItsArgumentsFirst) {
  // (+ 2 5) curried with 5, on the environment (7): 5 + 7.
  const Program mod = Program::to(list({16, 2, 5}));
  EXPECT_EQ(mod.curry({5}).run(list({7})), Program::to(12));
  // With nothing bound, paths 2 and 5 read the environment's own first two items: 3 + 4.
  EXPECT_EQ(mod.curry({}).run(list({3, 4})), Program::to(7));
}

TEST(ProgramRun, FailuresReachTheCaller) {
  EXPECT_THROW(Program::to(list({8, rlvm::tuple(1, "boom")})).run(0), rlvm::EvalError);
}

TEST(SerializedProgramRun, RunsLikeItsProgram) {
  const Program mod = Program::to(list({16, 2, 5}));
  const SerializedProgram s = SerializedProgram::from_program(mod);
  const auto [cost, result] = s.run_with_cost(INFINITE_COST, list({30, 12}));
  EXPECT_EQ(result, Program::to(42));
  // The serialised form must charge the same as the tree: reading the bytes adds nothing to the
  // cost.
  EXPECT_EQ(cost, mod.run_with_cost(INFINITE_COST, list({30, 12})).first);
}

TEST(Runner, SerialisedProgramAndEnvironment) {
  const ruvo::Bytes program = Program::to(list({16, 2, 5})).as_bin();
  const ruvo::Bytes env = Program::to(list({1, 2})).as_bin();
  const rlvm::RunnerResult r = rlvm::run_ruvo_program(program, env, 10000, rlvm::MEMPOOL_MODE | rlvm::ENABLE_KECCAK);
  EXPECT_EQ(Program(r.value), Program::to(3));
  ruvo::Bytes trailing = env;
  // 0x80 alone is a complete nil, so it is refused only because it follows an environment that has
  // already ended.
  trailing.push_back(0x80);
  EXPECT_THROW(rlvm::run_ruvo_program(program, trailing, 10000, 0), ruvo::ValueError);
}

}  // namespace
}  // namespace ruvo::types::blockchain_format
