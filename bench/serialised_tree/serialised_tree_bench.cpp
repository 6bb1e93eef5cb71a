// Serialised-tree layer on 1 MiB blobs of three shapes (a long list of 32-byte
// atoms, a deep first-nested chain, a balanced tree): lazy parse without and
// with parse-time hashes, plain SHA-256 over the same per-node messages the
// hashing pass digests (its floor), tree hash of a parsed program (cached),
// re-serialisation, the uncached hash of a tree built by casts, and a
// one-argument curried hash from hashes alone.
//
// "nodes" counters are nodes per second. Nil and one-byte atoms hash from a
// table, so the plain SHA-256 figure digests only pairs (65 bytes) and atoms
// of two bytes or more (01 || atom).

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "crypto/sha256.hpp"
#include "vedi_di/de.hpp"
#include "vedi_di/program.hpp"
#include "vedi_di/ser.hpp"

namespace {

using vedi_di::Program;

constexpr std::size_t BLOB_BYTES = 1 << 20;

void put_atom(ruvo::Bytes& blob, std::size_t size, std::mt19937& random) {
  blob.push_back(static_cast<std::uint8_t>(0x80 | size));  // sizes below 64 here
  for (std::size_t i = 0; i < size; ++i) blob.push_back(static_cast<std::uint8_t>(random()));
}

ruvo::Bytes list_of_32_byte_atoms() {
  std::mt19937 random(1);
  ruvo::Bytes blob;
  while (blob.size() + 35 < BLOB_BYTES) {
    blob.push_back(0xFF);
    put_atom(blob, 32, random);
  }
  blob.push_back(0x80);
  return blob;
}

// (((a . b) . b) ... . b) with one-byte atoms: half pair markers, half atoms.
ruvo::Bytes first_nested_chain() {
  const std::size_t depth = BLOB_BYTES / 2 - 1;
  ruvo::Bytes blob(depth, 0xFF);
  blob.push_back(0x01);
  for (std::size_t i = 0; i < depth; ++i) blob.push_back(static_cast<std::uint8_t>(i % 0x7F + 1));
  return blob;
}

// A complete binary tree with 4-byte atoms at its 2^17 leaves.
ruvo::Bytes balanced_tree() {
  std::mt19937 random(2);
  ruvo::Bytes blob;
  const unsigned levels = 17;
  // Pre-order: a node at depth d < levels is a pair; walk with a stack.
  std::vector<unsigned> todo{0};
  while (!todo.empty()) {
    const unsigned d = todo.back();
    todo.pop_back();
    if (d == levels) {
      put_atom(blob, 4, random);
    } else {
      blob.push_back(0xFF);
      todo.push_back(d + 1);
      todo.push_back(d + 1);
    }
  }
  return blob;
}

const ruvo::Bytes& shape(std::int64_t which) {
  static const ruvo::Bytes shapes[3] = {list_of_32_byte_atoms(), first_nested_chain(), balanced_tree()};
  return shapes[which];
}

std::size_t node_count(const ruvo::Bytes& blob) { return vedi_di::deserialize_as_tuples(blob, 0, false).triples.size(); }

void label(benchmark::State& state) {
  static const char* names[3] = {"list_of_32_byte_atoms", "first_nested_chain", "balanced_tree"};
  state.SetLabel(names[state.range(0)]);
}

void set_rates(benchmark::State& state, const ruvo::Bytes& blob) {
  const double nodes = static_cast<double>(node_count(blob));
  state.counters["nodes"] = benchmark::Counter(nodes * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blob.size()));
  label(state);
}

void BM_LazyParse(benchmark::State& state) {
  const ruvo::Bytes& blob = shape(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(Program::from_bytes(blob, false));
  set_rates(state, blob);
}
BENCHMARK(BM_LazyParse)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_LazyParseWithHashes(benchmark::State& state) {
  const ruvo::Bytes& blob = shape(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(Program::from_bytes(blob, true));
  set_rates(state, blob);
}
BENCHMARK(BM_LazyParseWithHashes)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// The floor of the hashing pass: the same digests, messages laid out ahead.
void BM_PlainSha256SameMessages(benchmark::State& state) {
  const ruvo::Bytes& blob = shape(state.range(0));
  const vedi_di::NodeTable table = vedi_di::deserialize_as_tuples(blob, 0, false);
  std::vector<ruvo::Bytes> messages;
  for (const vedi_di::Triple& t : table.triples) {
    if (blob[t.start] == 0xFF) {
      messages.emplace_back(65, 0x02);
    } else if (t.end - t.start - t.third >= 2) {
      ruvo::Bytes m{0x01};
      m.insert(m.end(), blob.begin() + static_cast<std::ptrdiff_t>(t.start + t.third),
               blob.begin() + static_cast<std::ptrdiff_t>(t.end));
      messages.push_back(std::move(m));
    }
  }
  for (auto _ : state) {
    for (const ruvo::Bytes& m : messages) benchmark::DoNotOptimize(crypto::sha256(m.data(), m.size()));
  }
  set_rates(state, blob);
}
BENCHMARK(BM_PlainSha256SameMessages)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_TreeHashOfParsedProgram(benchmark::State& state) {
  const Program p = Program::from_bytes(shape(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(p.tree_hash());
  label(state);
}
BENCHMARK(BM_TreeHashOfParsedProgram)->DenseRange(0, 2);

void BM_Reserialise(benchmark::State& state) {
  const ruvo::Bytes& blob = shape(state.range(0));
  const Program p = Program::from_bytes(blob);
  for (auto _ : state) benchmark::DoNotOptimize(vedi_di::sexp_to_bytes(p.node()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blob.size()));
  label(state);
}
BENCHMARK(BM_Reserialise)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// Hashing a tree built by casts: every node hashed, every hash kept. A new
// tree each round (built outside the timing).
void BM_TreeHashOfBuiltTree(benchmark::State& state) {
  const ruvo::Bytes& blob = shape(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    qvrx_rs::ByteReader f(blob);
    const Program built = Program::parse(f);
    state.ResumeTiming();
    benchmark::DoNotOptimize(built.tree_hash());
    state.PauseTiming();
    { const Program drop = built; }
    state.ResumeTiming();
  }
  set_rates(state, blob);
}
BENCHMARK(BM_TreeHashOfBuiltTree)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_CurryAndTreehashOneArgument(benchmark::State& state) {
  const auto& hasher = Program::curry_treehasher();
  const vedi_di::TreeHash quoted = hasher.calculate_hash_of_quoted_mod_hash(Program::to(5).tree_hash());
  vedi_di::TreeHash arg = Program::to(7).tree_hash();
  for (auto _ : state) {
    arg = hasher.curry_and_treehash(quoted, {arg});
    benchmark::DoNotOptimize(arg);
  }
}
BENCHMARK(BM_CurryAndTreehashOneArgument);

}  // namespace

BENCHMARK_MAIN();
