// RLVM evaluation: the cost of the evaluator's own steps, and of the
// operators whose work is large, against the plain library doing the same
// work.
//
// - BM_EvalCheapSteps: nested unknown opcodes of cost class 0, the cheapest
//   work a program can buy (an application step and an unknown-op step of
//   cost 1 each, plus a swap and a cons). "steps" counts evaluator operations
//   (eval, swap, cons, apply) per second; "cost" cost units per second.
// - BM_EvalSha256 vs BM_PlainSha256: one sha256 operator over 64 atoms of
//   16 KiB against crypto::sha256 of the same bytes.
// - BM_EvalDivmod vs BM_GmpDivmod: divmod of a 1 MiB number by a 512 KiB one
//   through a run against mpz_fdiv_qr alone.
// - BM_StandardPuzzleDelegatedSpend: the standard coin puzzle of a key run on
//   a delegated spend of two conditions (the puzzle already built).

#include <benchmark/benchmark.h>

#include <gmpxx.h>

#include "crypto/sha256.hpp"
#include "qvrx_rs/bls/private_key.hpp"
#include "rlvm/casts.hpp"
#include "rlvm/operator_dict.hpp"
#include "rlvm/run_program.hpp"
#include "rlvm/serialize.hpp"
#include "ruvo/wallet/puzzles/p2_delegated_puzzle_or_hidden_puzzle.hpp"

namespace {

using rlvm::make_atom;
using rlvm::make_pair;
using rlvm::NodePtr;

rlvm::RunResult run(const NodePtr& program, const NodePtr& env) {
  rlvm::RunOptions options;
  options.max_cost = rlvm::mpz_from_uint64(11000000000ULL);
  return rlvm::run_program(program, env, rlvm::OPERATOR_LOOKUP(), options);
}

void BM_EvalCheapSteps(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  // (0x0f (0x0f (0x0f ... (0x0f)))).
  NodePtr program = make_pair(rlvm::byte_atom_node(0x0f), rlvm::nil_node());
  for (int i = 1; i < depth; ++i)
    program = make_pair(rlvm::byte_atom_node(0x0f), make_pair(program, rlvm::nil_node()));
  // Read back from its serialised form, as programs reach the runner: the
  // nodes then lie together in memory as a reader makes them.
  const auto bytes = std::make_shared<const ruvo::Bytes>(rlvm::sexp_to_bytes(program));
  program = rlvm::sexp_from_shared_bytes(bytes);
  const NodePtr env = rlvm::nil_node();
  std::uint64_t cost = 0;
  for (auto _ : state) {
    const rlvm::RunResult r = run(program, env);
    cost += r.cost.get_ui();
    benchmark::DoNotOptimize(r.value.get());
  }
  // Per level the network's evaluator runs an eval and an apply step, and
  // for each inner level a swap and a cons (this evaluator folds those two
  // into the apply step; the count is the network's).
  const double steps_per_run = 4.0 * depth - 2;
  state.counters["steps"] = benchmark::Counter(steps_per_run * static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate);
  state.counters["cost"] = benchmark::Counter(static_cast<double>(cost), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EvalCheapSteps)->Arg(100000)->Unit(benchmark::kMillisecond);

constexpr std::size_t SHA_ATOMS = 64;
constexpr std::size_t SHA_ATOM_BYTES = 16 * 1024;

void BM_EvalSha256(benchmark::State& state) {
  // (sha256 (q . A1) ... (q . A64)).
  NodePtr operands = rlvm::nil_node();
  for (std::size_t i = 0; i < SHA_ATOMS; ++i) {
    const NodePtr atom = make_atom(ruvo::Bytes(SHA_ATOM_BYTES, static_cast<std::uint8_t>(i)));
    operands = make_pair(make_pair(rlvm::byte_atom_node(1), atom), operands);
  }
  const NodePtr program = make_pair(rlvm::byte_atom_node(0x0b), operands);
  for (auto _ : state) benchmark::DoNotOptimize(run(program, rlvm::nil_node()).value.get());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SHA_ATOMS * SHA_ATOM_BYTES));
}
BENCHMARK(BM_EvalSha256)->Unit(benchmark::kMillisecond);

void BM_PlainSha256(benchmark::State& state) {
  std::vector<ruvo::Bytes> parts;
  for (std::size_t i = 0; i < SHA_ATOMS; ++i) parts.emplace_back(SHA_ATOM_BYTES, static_cast<std::uint8_t>(i));
  for (auto _ : state) {
    crypto::Sha256 h;
    for (const auto& p : parts) h.update(p);
    benchmark::DoNotOptimize(h.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SHA_ATOMS * SHA_ATOM_BYTES));
}
BENCHMARK(BM_PlainSha256)->Unit(benchmark::kMillisecond);

ruvo::Bytes number_bytes(std::size_t size, std::uint8_t seed) {
  ruvo::Bytes b(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) v = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
  b[0] = 0x5a;  // positive, full length
  return b;
}

constexpr std::size_t DIVIDEND_BYTES = 1 << 20;
constexpr std::size_t DIVISOR_BYTES = 1 << 19;

void BM_EvalDivmod(benchmark::State& state) {
  const NodePtr a = make_atom(number_bytes(DIVIDEND_BYTES, 1));
  const NodePtr b = make_atom(number_bytes(DIVISOR_BYTES, 2));
  const NodePtr q = rlvm::byte_atom_node(1);
  const NodePtr program = make_pair(rlvm::byte_atom_node(0x14),
                                    make_pair(make_pair(q, a), make_pair(make_pair(q, b), rlvm::nil_node())));
  for (auto _ : state) benchmark::DoNotOptimize(run(program, rlvm::nil_node()).value.get());
}
BENCHMARK(BM_EvalDivmod)->Unit(benchmark::kMillisecond);

void BM_GmpDivmod(benchmark::State& state) {
  const mpz_class a = rlvm::int_from_bytes(number_bytes(DIVIDEND_BYTES, 1));
  const mpz_class b = rlvm::int_from_bytes(number_bytes(DIVISOR_BYTES, 2));
  for (auto _ : state) {
    mpz_class q, r;
    mpz_fdiv_qr(q.get_mpz_t(), r.get_mpz_t(), a.get_mpz_t(), b.get_mpz_t());
    benchmark::DoNotOptimize(q.get_mpz_t());
  }
}
BENCHMARK(BM_GmpDivmod)->Unit(benchmark::kMillisecond);

void BM_StandardPuzzleDelegatedSpend(benchmark::State& state) {
  namespace std_puzzle = ruvo::wallet::puzzles::p2_delegated_puzzle_or_hidden_puzzle;
  std::array<std::uint8_t, 32> secret{};
  secret[31] = 7;
  const qvrx_rs::G1Element pk = qvrx_rs::PrivateKey::from_bytes(secret).get_g1();
  const auto puzzle = std_puzzle::puzzle_for_pk(pk);
  const ruvo::Bytes hash(32, 0xcc);
  const auto solution = std_puzzle::solution_for_conditions(
      rlvm::list({rlvm::list({51, hash, 1000}), rlvm::list({52, 10})}));
  for (auto _ : state) {
    const rlvm::RunResult r = run(puzzle.node(), solution.node());
    benchmark::DoNotOptimize(r.value.get());
    state.counters["cost"] = static_cast<double>(r.cost.get_ui());
  }
}
BENCHMARK(BM_StandardPuzzleDelegatedSpend)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
