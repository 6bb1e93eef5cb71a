// The evaluator: path lookups, quote, apply, operand evaluation, the cost
// limit, the pre-evaluation hook, and hostile programs.
#include "rlvm/run_program.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "rlvm/costs.hpp"
#include "rlvm/text_tree_test_util.hpp"

namespace rlvm {
namespace {

using testing::hex_of;
using testing::tree;

// Parses both texts into trees and runs them with the standard dictionary. A max_cost of 0 means
// no cost limit, so a test that leaves it out needs a program that ends by itself or a memory
// ceiling that stops it.
RunResult run(std::string_view program, std::string_view env, std::uint64_t max_cost = 0,
              std::uint64_t memory_ceiling = DEFAULT_MEMORY_CEILING) {
  RunOptions options;
  options.max_cost = mpz_from_uint64(max_cost);
  options.memory_ceiling = memory_ceiling;
  return run_program(tree(program), tree(env), OPERATOR_LOOKUP(), options);
}

// One row of the success table; program, env and result are in the text form that tree parses. The
// name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct RunCase {
  const char* name;
  const char* program;
  const char* env;
  std::uint64_t cost;
  const char* result;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing row would be described
// by its raw bytes.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.program << " in " << c.env; }

class Evaluation : public ::testing::TestWithParam<RunCase> {};

TEST_P(Evaluation, CostAndResult) {
  const RunCase& c = GetParam();
  const RunResult r = run(c.program, c.env);
  EXPECT_EQ(r.cost, mpz_from_uint64(c.cost));
  // Comparing serialised hex checks the shape and atoms of the result, not which nodes it is made
  // of.
  EXPECT_EQ(hex_of(r.value), hex_of(tree(c.result)));
}

// A path costs 44, plus 4 for each step down and each leading zero byte: 0x0100 takes eight steps,
// 44 + 32 = 76. An operator call costs 1, its operands and the operator's own charge:
// apply_example is 1 + 20 + 20 + 90, then 48 for path 2 in (7 . 8), 179 in all. The ((X) ...) form
// pays 90 in place of the 1 and leaves its operands unevaluated.
const RunCase run_cases[] = {
    {"nil_program", "()", "(1 2)", 44, "()"},
    {"path_1_whole_environment", "1", "(7 . 8)", 44, "(7 . 8)"},
    {"path_2_first", "2", "(7 . 8)", 48, "7"},
    {"path_3_rest", "3", "(7 . 8)", 48, "8"},
    {"path_5_second_of_list", "5", "(7 8 9)", 52, "8"},
    {"path_4_first_of_first", "4", "((6 7) 8)", 52, "6"},
    {"path_zero_byte", "0x00", "(7 . 8)", 48, "()"},
    {"path_two_zero_bytes", "0x0000", "(7 . 8)", 52, "()"},
    {"path_leading_zero_byte", "0x0001", "(7 . 8)", 48, "(7 . 8)"},
    {"path_eight_firsts", "0x0100",
     "(((((((((1)))))))))", 76, "(1)"},
    {"quote", "(1 . (7 8))", "()", 20, "(7 8)"},
    {"quote_nothing", "(1)", "()", 20, "()"},
    {"quote_does_not_evaluate", "(1 2 3)", "(9 9)", 20, "(2 3)"},
    {"apply_example", "(2 (1 . 2) (1 . (7 . 8)))", "()", 179, "7"},
    {"operator_without_operands", "(0x0f)", "()", 2, "()"},
    {"operands_evaluated_in_order", "(4 2 5)", "(7 8)", 1 + 48 + 52 + 50, "(7 . 8)"},
    {"lone_atom_form_applies_unevaluated", "((4) 2 5)", "()", 90 + 50, "(2 . 5)"},
    {"lone_quote_form_is_not_quote", "((1) 7)", "()", 90 + 1, "()"},
    {"lone_apply_form", "((2) (4 2 5) (7 8))", "()", 90 + 90 + (1 + 48 + 52 + 50), "(7 . 8)"},
    {"lone_apply_form_improper_operands", "((2) 2 (7 8) . 5)", "()", 90 + 90 + 48, "7"},
    {"two_byte_quote_atom_is_an_unknown_op", "(0x0001 1)", "()", 1 + 44 + 1, "()"},
    {"nested_if", "(3 2 (1 . 10) (1 . 20))", "(())", 1 + 48 + 20 + 20 + 33, "20"},
};

INSTANTIATE_TEST_SUITE_P(Evaluator, Evaluation, ::testing::ValuesIn(run_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
  const char* name;
  const char* program;
  const char* env;
  const char* message;
  const char* value;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.program << " in " << c.env; }

class EvaluationFailure : public ::testing::TestWithParam<FailureCase> {};

// Checks the attached value as well as the message, since callers receive both. ADD_FAILURE
// records a run that ended normally.
TEST_P(EvaluationFailure, MessageAndValue) {
  const FailureCase& c = GetParam();
  try {
    run(c.program, c.env);
    ADD_FAILURE() << "no failure";
  } catch (const EvalError& e) {
    EXPECT_STREQ(e.what(), c.message);
    EXPECT_EQ(hex_of(e.sexp()), hex_of(tree(c.value)));
  }
}

// Path 6 is binary 110, read from the lowest bit: 0 takes the first of (5 . 6), then 1 asks for
// the rest of the atom 5, which is the value reported. The apply rows carry the evaluated
// operands, the ((X)...) rows the whole form as written.
const FailureCase failure_cases[] = {
    {"path_into_nil", "2", "()", "path into atom", "()"},
    {"path_into_atom", "6", "(5 . 6)", "path into atom", "5"},
    {"apply_one_operand", "(2 (1 . 1))", "()", "apply requires exactly 2 parameters", "(1)"},
    {"apply_three_operands", "(2 (1 . 1) (1 . 2) (1 . 3))", "()", "apply requires exactly 2 parameters", "(1 2 3)"},
    {"improper_operand_list", "(16 (1 . 1) . 5)", "()", "first of non-cons", "5"},
    {"lone_form_with_pair", "((4 5) 1)", "()", "in ((X)...) syntax X must be lone atom", "((4 5) 1)"},
    {"lone_form_nested", "(((4)) 1)", "()", "in ((X)...) syntax X must be lone atom", "(((4)) 1)"},
    {"lone_form_dotted", "((4 . 5) 1)", "()", "in ((X)...) syntax X must be lone atom", "((4 . 5) 1)"},
    {"operator_error_passes_through", "(8 (1 . 42))", "()", "rlvm raise", "42"},
};

INSTANTIATE_TEST_SUITE_P(Evaluator, EvaluationFailure, ::testing::ValuesIn(failure_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CostLimit, AtAndPastTheLimit) {
  const char* program = "(2 (1 . 2) (1 . (7 . 8)))";
  // The limit is inclusive: a run fails only when its total is greater, so 179 passes and 178 does
  // not.
  EXPECT_EQ(run(program, "()", 179).cost, 179);
  EXPECT_EQ(run(program, "()", 0).cost, 179);
  try {
    run(program, "()", 178);
    ADD_FAILURE() << "ran";
  } catch (const EvalError& e) {
    EXPECT_STREQ(e.what(), "cost exceeded");
    EXPECT_EQ(hex_of(e.sexp()), hex_of(tree("178")));
  }
  // A negative limit is a limit too.
  RunOptions negative;
  // Set directly because the run helper takes an unsigned limit. Only zero switches the check off.
  negative.max_cost = -1;
  EXPECT_THROW(run_program(tree("(1 . 5)"), tree("()"), OPERATOR_LOOKUP(), negative), EvalError);
  // Below the first step's cost: fails after that step though the run ends there.
  EXPECT_THROW(run("1", "()", 43), EvalError);
  EXPECT_EQ(run("1", "()", 44).cost, 44);
}

TEST(CostLimit, TotalsPast64BitsStayExact) {
  // Two soft-fork charges of 2^63 each: 2^64 + the evaluation's own cost.
  const char* program = "(4 (36 (1 . 0x008000000000000000)) (36 (1 . 0x008000000000000000)))";
  const RunResult r = run(program, "()");
  // Each charge is 2^63 and its call adds 1 + 20; the outer cons adds 1 + 50. The sum is 2^64 +
  // 93, which a 64-bit counter would wrap to 93.
  mpz_class expected;
  mpz_ui_pow_ui(expected.get_mpz_t(), 2, 64);
  expected += 1 + (1 + 20) * 2 + 50;
  EXPECT_EQ(r.cost, expected);
  // With a limit the same total fails rather than wrapping below it.
  EXPECT_THROW(run(program, "()", 11000000000ULL), EvalError);
}

TEST(PreEvalHook, OrderOfProgramsAndCallbacks) {
  std::vector<std::string> seen;
  std::vector<std::string> finished;
  PreEvalFunction hook = [&](const SExp& program, const SExp&) -> PostEvalCallback {
    seen.push_back(program.str());
    // The name is copied into the callback, which runs after this hook has returned and its locals
    // are gone.
    const std::string name = program.str();
    return [&finished, name](const SExp& result) { finished.push_back(name + "=" + result.str()); };
  };
  const SExp program(tree("(16 (1 . 1) (16 (1 . 2) 2) 5)"));
  const auto [cost, result] = run_program(program, SExp(tree("(10 20)")), OPERATOR_LOOKUP(), 0, hook);
  EXPECT_EQ(result.str(), hex_of(tree("33")));
  // Operands are evaluated last to first, so path 5 comes straight after the whole program and the
  // quoted 1 comes at the end. With 20 at path 5 and 10 at path 2, the sum is 1 + (2 + 10) + 20 =
  // 33.
  const std::vector<std::string> expected_seen{
      hex_of(tree("(16 (1 . 1) (16 (1 . 2) 2) 5)")), hex_of(tree("5")), hex_of(tree("(16 (1 . 2) 2)")),
      hex_of(tree("2")), hex_of(tree("(1 . 2)")), hex_of(tree("(1 . 1)"))};
  EXPECT_EQ(seen, expected_seen);
  // Must be an ASSERT: front and back below are undefined on an empty vector.
  ASSERT_EQ(finished.size(), 6u);
  EXPECT_EQ(finished.front(), hex_of(tree("5")) + "=" + hex_of(tree("20")));
  EXPECT_EQ(finished.back(), hex_of(tree("(16 (1 . 1) (16 (1 . 2) 2) 5)")) + "=" + hex_of(tree("33")));
}

TEST(PreEvalHook, NoCallbackChangesNothing) {
  int calls = 0;
  PreEvalFunction hook = [&](const SExp&, const SExp&) -> PostEvalCallback {
    ++calls;
    return {};
  };
  const SExp program(tree("(2 (1 . 2) (1 . (7 . 8)))"));
  const auto [cost, result] = run_program(program, SExp(tree("()")), OPERATOR_LOOKUP(), 0, hook);
  EXPECT_EQ(cost, 179);
  EXPECT_EQ(result.str(), "07");
  // The four steps are the whole program, its two quoted operands, and path 2, which the apply
  // then evaluates.
  EXPECT_EQ(calls, 4);
}

TEST(Dictionary, QuoteAndApplyAtomsComeFromTheDictionary) {
  // Swaps the roles of the two atoms. Under the standard dictionary (2 . 5) would be an apply with
  // an improper operand list and would fail; here it is a quote, at the quote cost of 20.
  const OperatorDict swapped(OPERATOR_LOOKUP(), ruvo::Bytes{0x02}, ruvo::Bytes{0x01});
  RunOptions options;
  const RunResult quoted = run_program(tree("(2 . 5)"), tree("()"), swapped, options);
  EXPECT_EQ(hex_of(quoted.value), "05");
  EXPECT_EQ(quoted.cost, 20);
}

// Hostile programs: each finishes within its limit or fails cleanly, quickly.
using Clock = std::chrono::steady_clock;

TEST(Hostile, EndlessLoopStopsAtTheLimit) {
  // (a 1 1) run on itself: applies itself for ever in constant memory.
  const auto start = Clock::now();
  try {
    // Each round costs 1 + 44 + 44 + 90 = 179, so the limit ends the run after about 111,700
    // rounds.
    run("(2 1 1)", "(2 1 1)", 20000000);
    ADD_FAILURE() << "ended";
  } catch (const EvalError& e) {
    EXPECT_STREQ(e.what(), "cost exceeded");
  }
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
}

TEST(Hostile, DeepNonTailRecursionHitsTheMemoryCeiling) {
  // f(x) = (c 1 (f x)): each level waits on the next, so the stacks grow.
  const char* f = "(4 (1 . 1) (2 2 1))";
  try {
    // With no cost limit, only the 16 MiB ceiling can end this. The last operand is evaluated
    // first, so every level leaves its cons and its quoted 1 pending.
    run(f, "(" + std::string(f) + ")", 0, 16 << 20);
    ADD_FAILURE() << "ended";
  } catch (const MemoryLimitError&) {
  }
}

TEST(Hostile, NestedConsOfTheSamePairStaysSmall) {
  // 64 levels of (c X X) share one pair per level: 2^64 leaves as a tree, 64
  // nodes in memory, and cheap.
  std::string program = "(1 . 5)";
  // Each wrap puts the value so far at path 2 of a new environment and conses it with itself. A
  // level adds 353 to the cost, so 64 levels and the first quote come to 22,612.
  for (int i = 0; i < 64; ++i) program = "(2 (1 . (4 2 2)) (4 " + program + " ()))";
  const RunResult r = run(program, "()", 11000000000ULL);
  const Node* at = r.value.get();
  int depth = 0;
  while (at->is_pair()) {
    // Comparing pointers proves the sharing and follows a single branch; serialising the result
    // would write out all 2^64 leaves.
    EXPECT_EQ(at->first().get(), at->rest().get());
    at = at->first().get();
    ++depth;
  }
  EXPECT_EQ(depth, 64);
}

TEST(Hostile, HugeProductRefusedBeforeItIsComputed) {
  // A 64 MiB atom made by doubling concat, then squared twice: the products
  // are refused by the budget, not computed.
  std::string program = "(1 . 0x7f)";
  // Every wrap joins the atom to itself, so 26 of them grow one byte to 2^26.
  for (int i = 0; i < 26; ++i) program = "(2 (1 . (14 2 2)) (4 " + program + " ()))";
  program = "(2 (1 . (18 (18 2 2) (18 2 2))) (4 " + program + " ()))";
  const auto start = Clock::now();
  try {
    run(program, "()", 11000000000ULL);
    ADD_FAILURE() << "ran";
  } catch (const EvalError& e) {
    EXPECT_STREQ(e.what(), "cost exceeded");
  }
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
}

TEST(Hostile, AtomsPastTheCeilingFailAsAResourceError) {
  std::string program = "(1 . 0x7f)";
  for (int i = 0; i < 24; ++i) program = "(2 (1 . (14 2 2)) (4 " + program + " ()))";
  // The finished atom is 2^24 bytes, 16 MiB: it cannot fit under an 8 MiB ceiling. Under 64 MiB it
  // fits even if every shorter atom is still held, as together they take less than another 16 MiB.
  EXPECT_THROW(run(program, "()", 11000000000ULL, 8 << 20), MemoryLimitError);
  EXPECT_EQ(run(program, "()", 11000000000ULL, 64 << 20).value->atom().size(), 1u << 24);
}

TEST(Hostile, DivisionOfLargeNumbersIsQuick) {
  // divmod of an 8 MiB number by a 4 MiB one: GMP's subquadratic division.
  std::string program = "(1 . 0x7f)";
  for (int i = 0; i < 23; ++i) program = "(2 (1 . (14 2 2)) (4 " + program + " ()))";
  // Operator 12 cuts the 8 MiB atom from offset 0x400000, 4 MiB, to its end, which leaves a 4 MiB
  // divisor.
  program = "(2 (1 . (20 2 (12 2 (1 . 0x400000)))) (4 " + program + " ()))";
  const auto start = Clock::now();
  const RunResult r = run(program, "()", 11000000000ULL);
  EXPECT_TRUE(r.value->is_pair());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
}

TEST(Threads, RunsAtOnceAndResultsFreedElsewhere) {
  // Runs on several threads at once; their results are dropped on this one.
  const NodePtr program = tree("(4 (11 2 5) (4 (14 2 5) (16 2 5)))");
  const NodePtr env = tree("(0x616263 0x646566)");
  const std::string expected = hex_of(run_program(program, env, OPERATOR_LOOKUP(), RunOptions{}).value);
  // One vector per thread, sized before any thread starts, so the threads append without a lock
  // and their references stay valid.
  std::vector<std::vector<NodePtr>> results(4);
  std::vector<std::thread> threads;
  for (auto& out : results)
    threads.emplace_back([&, &out = out] {
      for (int i = 0; i < 200; ++i) out.push_back(run_program(program, env, OPERATOR_LOOKUP(), RunOptions{}).value);
    });
  // The results may be read only after every thread has been joined.
  for (auto& t : threads) t.join();
  for (const auto& out : results)
    for (const NodePtr& r : out) ASSERT_EQ(hex_of(r), expected);
  // Drops the results here, after the threads that made them have ended; the run that follows
  // checks that evaluation still works afterwards.
  results.clear();
  EXPECT_EQ(hex_of(run_program(program, env, OPERATOR_LOOKUP(), RunOptions{}).value), expected);
}

TEST(Paths, MsbMask) {
  EXPECT_EQ(msb_mask(0), 0);
  EXPECT_EQ(msb_mask(1), 1);
  // 0x5a smears to 0x7f; adding 1 gives 0x80, and halving that gives 0x40. For 0xff the sum is
  // 0x100, which is why the arithmetic is done in unsigned rather than in a byte.
  EXPECT_EQ(msb_mask(0x5a), 0x40);
  EXPECT_EQ(msb_mask(0xff), 0x80);
}

}  // namespace
}  // namespace rlvm
