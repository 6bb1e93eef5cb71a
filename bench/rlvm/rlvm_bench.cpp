// RLVM value layer: tree hash throughput against the SHA-256 block rate of
// this machine, and serialisation speed in both directions.
//
// "blocks" counters are SHA-256 compression blocks per second: a pair hashes
// 65 bytes (2 blocks), an atom of n > 1 bytes ceil((n + 10) / 64) blocks
// (1 + n bytes plus padding), nil and one-byte atoms none (a table). The
// tree-hash figures divided by BM_Sha256BlockRate give the share of the
// SHA-256 floor reached; closer still, each BM_TreeHash* has a
// BM_PlainSha256* twin that hashes exactly the messages of that tree (the
// 65-byte pair messages and the 01-prefixed atoms) with plain one-shot
// SHA-256, so twin time / tree-hash time is the share reached.

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "crypto/sha256.hpp"
#include "rlvm/serialize.hpp"
#include "rlvm/sexp.hpp"
#include "rlvm/tree_hash.hpp"

namespace {

using rlvm::NodePtr;

std::uint64_t atom_blocks(std::size_t n) { return n <= 1 ? 0 : (n + 1 + 9 + 63) / 64; }

// Short messages, as the tree hash feeds them: 65 bytes, 2 blocks each.
void BM_Sha256BlockRate(benchmark::State& state) {
  std::uint8_t in[65] = {2};
  for (auto _ : state) {
    crypto::Sha256Digest d = crypto::sha256(in, sizeof in);
    in[1] = d[0];
    benchmark::DoNotOptimize(d);
  }
  state.counters["blocks"] = benchmark::Counter(2.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Sha256BlockRate);

// Long messages: the block function alone.
void BM_Sha256Stream(benchmark::State& state) {
  std::vector<std::uint8_t> buffer(16 * 1024, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::sha256(buffer.data(), buffer.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
  state.counters["blocks"] = benchmark::Counter(static_cast<double>(state.iterations() * buffer.size() / 64),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Sha256Stream);

struct Shape {
  NodePtr tree;
  std::uint64_t blocks = 0;
  std::uint64_t nodes = 0;
};

Shape list_of_atoms(std::size_t count, std::size_t atom_size) {
  Shape s;
  s.tree = rlvm::nil_node();
  std::mt19937 random(1);
  for (std::size_t i = 0; i < count; ++i) {
    ruvo::Bytes atom(atom_size);
    for (auto& b : atom) b = static_cast<std::uint8_t>(random());
    // make_atom, as the reader does: one-byte atoms are the shared small nodes.
    s.tree = rlvm::make_pair(rlvm::make_atom(std::move(atom)), std::move(s.tree));
    s.blocks += 2 + atom_blocks(atom_size);
    s.nodes += 2;
  }
  ++s.nodes;
  return s;
}

Shape balanced_tree(int depth, std::size_t atom_size) {
  std::mt19937 random(2);
  std::vector<NodePtr> level;
  Shape s;
  for (int i = 0; i < (1 << depth); ++i) {
    ruvo::Bytes atom(atom_size);
    for (auto& b : atom) b = static_cast<std::uint8_t>(random());
    level.push_back(rlvm::make_atom(std::move(atom)));
    s.blocks += atom_blocks(atom_size);
    ++s.nodes;
  }
  while (level.size() > 1) {
    std::vector<NodePtr> up;
    for (std::size_t i = 0; i < level.size(); i += 2) {
      up.push_back(rlvm::make_pair(level[i], level[i + 1]));
      s.blocks += 2;
      ++s.nodes;
    }
    level = std::move(up);
  }
  s.tree = level[0];
  return s;
}

// The messages the tree hash of `tree` hashes, one after another, with
// their sizes: 02 || two digests for a pair, 01 || bytes for an atom of two
// bytes or more (shorter ones come from a table).
struct Messages {
  ruvo::Bytes bytes;
  std::vector<std::size_t> sizes;
};

Messages messages_of(const NodePtr& tree) {
  Messages out;
  std::vector<const rlvm::Node*> todo{tree.get()};
  while (!todo.empty()) {
    const rlvm::Node* node = todo.back();
    todo.pop_back();
    if (node->is_pair()) {
      out.bytes.push_back(2);
      out.bytes.insert(out.bytes.end(), 64, 0x5a);
      out.sizes.push_back(65);
      todo.push_back(node->rest().get());
      todo.push_back(node->first().get());
    } else if (node->atom().size() > 1) {
      out.bytes.push_back(1);
      out.bytes.insert(out.bytes.end(), node->atom().begin(), node->atom().end());
      out.sizes.push_back(node->atom().size() + 1);
    }
  }
  return out;
}

void run_plain_sha256(benchmark::State& state, const Shape& shape) {
  const Messages messages = messages_of(shape.tree);
  for (auto _ : state) {
    const std::uint8_t* at = messages.bytes.data();
    for (std::size_t size : messages.sizes) {
      benchmark::DoNotOptimize(crypto::sha256(at, size));
      at += size;
    }
  }
  state.counters["blocks"] =
      benchmark::Counter(static_cast<double>(shape.blocks * state.iterations()), benchmark::Counter::kIsRate);
}

void run_tree_hash(benchmark::State& state, const Shape& shape) {
  for (auto _ : state) benchmark::DoNotOptimize(rlvm::sha256_treehash(shape.tree));
  state.counters["blocks"] =
      benchmark::Counter(static_cast<double>(shape.blocks * state.iterations()), benchmark::Counter::kIsRate);
  state.counters["nodes"] =
      benchmark::Counter(static_cast<double>(shape.nodes * state.iterations()), benchmark::Counter::kIsRate);
}

const Shape& list_of_1_byte_atoms() {
  static const Shape shape = list_of_atoms(100'000, 1);
  return shape;
}
const Shape& balanced_32_byte_atoms() {
  static const Shape shape = balanced_tree(16, 32);
  return shape;
}
const Shape& list_of_1_kib_atoms() {
  static const Shape shape = list_of_atoms(4'000, 1024);
  return shape;
}

void BM_TreeHashListOf1ByteAtoms(benchmark::State& state) { run_tree_hash(state, list_of_1_byte_atoms()); }
BENCHMARK(BM_TreeHashListOf1ByteAtoms)->Unit(benchmark::kMillisecond);
void BM_PlainSha256ListOf1ByteAtoms(benchmark::State& state) { run_plain_sha256(state, list_of_1_byte_atoms()); }
BENCHMARK(BM_PlainSha256ListOf1ByteAtoms)->Unit(benchmark::kMillisecond);

void BM_TreeHashBalanced32ByteAtoms(benchmark::State& state) { run_tree_hash(state, balanced_32_byte_atoms()); }
BENCHMARK(BM_TreeHashBalanced32ByteAtoms)->Unit(benchmark::kMillisecond);
void BM_PlainSha256Balanced32ByteAtoms(benchmark::State& state) { run_plain_sha256(state, balanced_32_byte_atoms()); }
BENCHMARK(BM_PlainSha256Balanced32ByteAtoms)->Unit(benchmark::kMillisecond);

void BM_TreeHashListOf1KiBAtoms(benchmark::State& state) { run_tree_hash(state, list_of_1_kib_atoms()); }
BENCHMARK(BM_TreeHashListOf1KiBAtoms)->Unit(benchmark::kMillisecond);
void BM_PlainSha256ListOf1KiBAtoms(benchmark::State& state) { run_plain_sha256(state, list_of_1_kib_atoms()); }
BENCHMARK(BM_PlainSha256ListOf1KiBAtoms)->Unit(benchmark::kMillisecond);

// The same list read back from its serialised form, as trees from the wire
// and from files are: the atoms are slices of one buffer, in walk order.
void BM_TreeHashListOf1KiBAtomsRead(benchmark::State& state) {
  static const Shape shape = [] {
    Shape read = list_of_1_kib_atoms();
    read.tree = rlvm::sexp_from_shared_bytes(std::make_shared<const ruvo::Bytes>(rlvm::sexp_to_bytes(read.tree)));
    return read;
  }();
  run_tree_hash(state, shape);
}
BENCHMARK(BM_TreeHashListOf1KiBAtomsRead)->Unit(benchmark::kMillisecond);

void BM_TreeHashFromSerialisedBalanced(benchmark::State& state) {
  const Shape& shape = balanced_32_byte_atoms();
  static const ruvo::Bytes bytes = rlvm::sexp_to_bytes(shape.tree);
  for (auto _ : state) benchmark::DoNotOptimize(rlvm::tree_hash_from_serialised(bytes));
  state.counters["blocks"] =
      benchmark::Counter(static_cast<double>(shape.blocks * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TreeHashFromSerialisedBalanced)->Unit(benchmark::kMillisecond);

// Node-dense: a list of small numbers, about one node per input byte.
const std::shared_ptr<const ruvo::Bytes>& node_dense() {
  static const auto bytes = [] {
    NodePtr tree = rlvm::nil_node();
    for (int i = 0; i < 1'000'000; ++i)
      tree = rlvm::make_pair(rlvm::byte_atom_node(static_cast<std::uint8_t>(i % 128)), std::move(tree));
    return std::make_shared<const ruvo::Bytes>(rlvm::sexp_to_bytes(tree));
  }();
  return bytes;
}

// Atom-dense: a list of 64 atoms of 1 MiB.
const std::shared_ptr<const ruvo::Bytes>& atom_dense() {
  static const auto bytes = [] {
    NodePtr tree = rlvm::nil_node();
    for (int i = 0; i < 64; ++i) tree = rlvm::make_pair(rlvm::new_atom(ruvo::Bytes(1 << 20, static_cast<std::uint8_t>(i))), std::move(tree));
    return std::make_shared<const ruvo::Bytes>(rlvm::sexp_to_bytes(tree));
  }();
  return bytes;
}

void BM_DeserialiseNodeDense(benchmark::State& state) {
  const auto& bytes = node_dense();
  for (auto _ : state) benchmark::DoNotOptimize(rlvm::sexp_from_shared_bytes(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes->size()));
}
BENCHMARK(BM_DeserialiseNodeDense)->Unit(benchmark::kMillisecond);

void BM_DeserialiseAtomDenseShared(benchmark::State& state) {
  const auto& bytes = atom_dense();
  for (auto _ : state) benchmark::DoNotOptimize(rlvm::sexp_from_shared_bytes(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes->size()));
}
BENCHMARK(BM_DeserialiseAtomDenseShared)->Unit(benchmark::kMillisecond);

void BM_DeserialiseAtomDenseCopied(benchmark::State& state) {
  const auto& bytes = atom_dense();
  for (auto _ : state) {
    qvrx_rs::ByteReader f(*bytes);
    benchmark::DoNotOptimize(rlvm::sexp_from_stream(f));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes->size()));
}
BENCHMARK(BM_DeserialiseAtomDenseCopied)->Unit(benchmark::kMillisecond);

void BM_SerialiseNodeDense(benchmark::State& state) {
  static const NodePtr tree = rlvm::sexp_from_shared_bytes(node_dense());
  for (auto _ : state) benchmark::DoNotOptimize(rlvm::sexp_to_bytes(tree));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * node_dense()->size()));
}
BENCHMARK(BM_SerialiseNodeDense)->Unit(benchmark::kMillisecond);

void BM_SerialiseAtomDense(benchmark::State& state) {
  static const NodePtr tree = rlvm::sexp_from_shared_bytes(atom_dense());
  for (auto _ : state) benchmark::DoNotOptimize(rlvm::sexp_to_bytes(tree));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * atom_dense()->size()));
}
BENCHMARK(BM_SerialiseAtomDense)->Unit(benchmark::kMillisecond);

// Equality of two trees of 100 levels of 1000 distinct nodes of one value,
// each level's nodes choosing children from the level below, the two sides
// by different rules (about 10^5 nodes a side, some 10^8 pairs of nodes).
NodePtr levels_chosen_by(std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<NodePtr> level;
  for (int j = 0; j < 1000; ++j) level.push_back(rlvm::new_atom(ruvo::Bytes{1, 2}));
  for (int l = 0; l < 100; ++l) {
    std::vector<NodePtr> up;
    for (int j = 0; j < 1000; ++j) up.push_back(rlvm::make_pair(level[random() % 1000], level[random() % 1000]));
    level = std::move(up);
  }
  NodePtr top = rlvm::nil_node();
  for (const NodePtr& node : level) top = rlvm::make_pair(node, std::move(top));
  return top;
}

void BM_EqualityOfLevelsChosenDifferently(benchmark::State& state) {
  static const NodePtr a = levels_chosen_by(1);
  static const NodePtr b = levels_chosen_by(2);
  for (auto _ : state) benchmark::DoNotOptimize(rlvm::tree_equal(a.get(), b.get()));
}
BENCHMARK(BM_EqualityOfLevelsChosenDifferently)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
