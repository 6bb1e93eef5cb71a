#pragma once
// Program: the value type of the serialised-tree layer. A program is an atom
// or a pair and stands for one node of any kind (a lazily read tree node, an
// rlvm node, or a node the type builds itself), which it keeps alive.
//
// Laziness: from_bytes indexes the blob and makes one program, for the root;
// a pair's children become programs when first taken apart, once, and are
// then kept. A program over a read node takes over that node's serialised
// bytes and, when hashes were computed while reading (the default), its tree
// hash, so serialising or hashing it again walks nothing.
//
// Programs are immutable, shared values: copying one copies a reference, and
// two copies are the same object (is_same_object). Only three caches fill in
// after construction (the children, the serialised bytes, the tree hash),
// each once, with the value computing it again would give, published safely:
// any thread may use any program. Equality is by tree hash. Deep trees are
// walked, hashed, written and freed without recursion.
//
// Failures are ruvo::ValueError: the reader's ("bad encoding", "end of
// stream", "blob too large"), the casts' ("can't cast ..."), the path walk's
// and replacement's, "can't cast pair to int"; running fails with EvalError.

#include <gmpxx.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <ostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "qvrx_rs/byte_stream.hpp"
#include "rlvm/castable.hpp"
#include "rlvm/node.hpp"
#include "vedi_di/curry_and_treehash.hpp"
#include "vedi_di/eval_error.hpp"
#include "vedi_di/replace.hpp"
#include "vedi_di/tree_hash.hpp"

namespace vedi_di {

class Program {
 public:
  static constexpr std::string_view NAME = "Program";

  // A new nil program.
  Program();

  // Reads one tree from `f`, building every node at once (nothing cached);
  // `f` is left just after it.
  static Program parse(qvrx_rs::ByteReader& f);
  // Writes the serialised form, one write per piece.
  void stream(qvrx_rs::ByteWriter& f) const;

  // The program of the tree at the start of `blob`; bytes after it are
  // ignored. The blob's tree bytes are copied once and shared by all the
  // tree's programs.
  static Program from_bytes(ruvo::ByteView blob, bool calculate_tree_hash = true);
  // The tree at `cursor`, and the offset just after it; bytes after it are
  // not looked at. A cursor at or past the end: "bad encoding".
  static std::pair<Program, std::size_t> from_bytes_with_cursor(ruvo::ByteView blob, std::size_t cursor,
                                                                bool calculate_tree_hash = true);
  // Hex text (either case; white space between byte pairs skipped); text
  // that is not hex fails before any reading.
  static Program fromhex(std::string_view hexstr);

  // The serialised form, cached on first use. bytes() stays valid while the
  // program lives and is the same view on every call.
  ruvo::ByteView bytes() const;
  ruvo::Bytes to_bytes() const;

  static mpz_class int_from_bytes(ruvo::ByteView b);
  static ruvo::Bytes int_to_bytes(const mpz_class& i);

  // The program of a host value (a program comes back as itself; other
  // nodes are wrapped). The casts' failures.
  static Program to(const rlvm::Castable& v);
  // The program standing for `v` (non-null); `v` itself when it is a
  // program's node.
  static Program wrap(const rlvm::NodePtr& v);
  static Program new_atom(ruvo::ByteView v);
  static Program new_pair(rlvm::NodePtr left, rlvm::NodePtr right);
  // The shared nil and one (the same objects on every call).
  static const Program& null();
  static const Program& one();

  // The node this program is, for any tree walk and for rlvm::Castable.
  const rlvm::NodePtr& node() const noexcept { return node_; }
  bool is_same_object(const Program& other) const noexcept { return node_ == other.node_; }

  // The atom's bytes (empty for nil), or none for a pair.
  std::optional<ruvo::ByteView> atom() const noexcept;
  // The children as programs, made once.
  std::optional<std::pair<Program, Program>> pair() const;
  std::optional<Program> first() const;
  std::optional<Program> rest() const;
  bool listp() const noexcept;
  bool nullp() const noexcept;
  // Pairs along the chain of rests, up to the first atom (whatever it is).
  std::size_t list_len() const noexcept;

  // Path walks ("f" / "r", upper case as lower); none when an atom comes
  // first.
  std::optional<Program> at(std::string_view position) const;
  std::vector<std::optional<Program>> at_many(const std::vector<std::string_view>& positions) const;
  // A new program with the values at the paths; this one is unchanged and
  // untouched subtrees are shared.
  Program replace(PathValues paths) const;

  // The tree hash, cached.
  TreeHash tree_hash() const;

  // The integer of an atom; none for a pair. to_int fails on a pair with
  // "can't cast pair to int".
  std::optional<mpz_class> as_int() const;
  mpz_class to_int() const;

  // Runs this program on `args` (converted by to) through the system's
  // runner, which always runs under a limit (0 stands for the largest block
  // cost) and reserves its flags: (cost, result). The result stands for the
  // runner's own node; nothing is copied. A conversion failure comes before
  // the runner is called; the evaluator's failure is an EvalError with its
  // message and the failing value as a program; other errors pass through.
  std::pair<mpz_class, Program> run_with_cost(const rlvm::Castable& args, std::uint64_t max_cost,
                                              std::uint32_t flags = 0) const;
  // run_with_cost under the limit set by set_run_unsafe_max_cost, flags 0;
  // until one is set: ruvo::ValueError "please call
  // `set_run_unsafe_max_cost` before using `run`". The limit is process-wide
  // and stays until set again.
  Program run(const rlvm::Castable& args) const;
  static void set_run_unsafe_max_cost(std::uint64_t new_max_cost) noexcept;
  static std::optional<std::uint64_t> run_unsafe_max_cost() noexcept;

  // The curried form of this module with `args`; this module and argument
  // nodes are shared into it.
  Program curry(std::vector<rlvm::Castable> args) const;
  // (module, arguments) of a curried program; (this program, none) for any
  // other. A curry of no arguments gives an empty list.
  std::pair<Program, std::optional<std::vector<Program>>> uncurry() const;
  // The tree hash of curry() of values with these tree hashes, from hashes
  // alone; "arguments must be bytes of len 32: <hex>" for a bad one.
  TreeHash curry_hash(const std::vector<ruvo::ByteView>& args) const;
  // The curried tree hasher every program uses (over RUVO_DIALECT).
  static const CurryTreehasher& curry_treehasher();

  // The elements of a list, made as they are asked for; it stops at the
  // first atom, without producing it.
  class Iterator;
  struct Range;
  Range as_iter() const;

  // Lower-case hex of the serialised form, cut to 70 characters, "..." and
  // the last 6 past 76 characters; the display form "Program(...)".
  std::string str() const;
  std::string repr() const;

  // Equal tree hashes; a host value that does not convert is unequal.
  friend bool operator==(const Program& a, const Program& b);
  friend bool operator==(const Program& a, const rlvm::Castable& b);
  friend std::ostream& operator<<(std::ostream& os, const Program& p) { return os << p.repr(); }

 private:
  explicit Program(rlvm::NodePtr node) noexcept : node_(std::move(node)) {}
  rlvm::NodePtr node_;  // always a program node
};

class Program::Iterator {
 public:
  using value_type = Program;
  using difference_type = std::ptrdiff_t;
  Iterator() = default;
  explicit Iterator(Program at) : at_(std::move(at)) {}
  Program operator*() const { return *at_->first(); }
  Iterator& operator++() {
    at_ = at_->rest();
    return *this;
  }
  void operator++(int) { ++*this; }
  friend bool operator==(const Iterator& it, std::default_sentinel_t) noexcept { return !it.at_->listp(); }

 private:
  std::optional<Program> at_;
};

struct Program::Range {
  Program start;
  Iterator begin() const { return Iterator(start); }
  std::default_sentinel_t end() const noexcept { return {}; }
};

inline Program::Range Program::as_iter() const { return Range{*this}; }

}  // namespace vedi_di

// A program's hash is its identity, not its value: equal programs that are
// distinct objects hash apart, and a map keyed by programs finds only the
// same object.
template <>
struct std::hash<vedi_di::Program> {
  std::size_t operator()(const vedi_di::Program& p) const noexcept { return std::hash<const void*>()(p.node().get()); }
};
