#pragma once
// Program: the service's value type for RLVM programs and data, an immutable
// tree (rlvm::SExpBase) with its binary, hex and JSON forms, paths into the
// tree, replacement of subtrees, the tree hash, and currying.
//
// Forms: binary = the RLVM serialisation; hex = its lower-case hex; JSON =
// the text "0x" + hex. Equality and the tree hash go by tree, never by bytes
// (a tree read through a longer size prefix equals its canonical form).
// Running goes to the RLVM runner (rlvm/ruvo_runner.hpp), always under a cost
// limit: a max_cost of 0 runs with the largest block cost.
//
// Failures (ruvo::ValueError unless said): malformed bytes and bytes after the
// tree in from_bytes ("bad encoding", "blob too large", "unexpected bytes
// after the program: N"); as_atom / as_int of a pair ("expected atom"); at()
// with a character other than f / r, and EvalError on an atom along the path;
// replace() "conflicting paths", "bad path containing X: must only contain
// `f` and `r`", "path into atom"; the runs: rlvm::EvalError for the program's
// own failures ("cost exceeded" among them) and rlvm::MemoryLimitError.
// Values may be shared between threads.

#include <gmpxx.h>

#include <concepts>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/error_kinds.hpp"
#include "qvrx_rs/byte_stream.hpp"
#include "qvrx_rs/sized_bytes.hpp"
#include "rlvm/ruvo_runner.hpp"
#include "rlvm/sexp.hpp"

namespace ruvo::types::blockchain_format {

// The default cost limit of a run (more than 32 bits).
inline constexpr std::uint64_t INFINITE_COST = 11000000000ULL;
// The flags of a run unless told otherwise (reserved bits of the runner).
inline constexpr std::uint32_t DEFAULT_FLAGS = rlvm::MEMPOOL_MODE | rlvm::ENABLE_KECCAK;

class Program : public rlvm::SExpBase<Program> {
 public:
  static constexpr std::string_view NAME = "Program";
  using EvalError = rlvm::EvalError;
  using SExpBase::SExpBase;

  // One tree from `f` (left just after it).
  static Program parse(qvrx_rs::ByteReader& f);
  void stream(qvrx_rs::ByteWriter& f) const;
  // Exactly one tree: bytes after it are refused. Larger atoms share `blob`'s
  // copy instead of one allocation each.
  static Program from_bytes(ruvo::ByteView blob);
  // Optional "0x"/"0X", then hex digits.
  static Program fromhex(std::string_view hexstr);
  static Program from_json_dict(std::string_view json_text);
  // The same from a JSON value (records holding programs are read this way);
  // anything but text: ruvo::TypeError.
  template <class Json>
    requires requires(const Json& j) {
      { j.is_string() } -> std::same_as<bool>;
      j.template get_ref<const std::string&>();
    }
  static Program from_json_dict(const Json& json) {
    if (!json.is_string()) throw ruvo::TypeError("a program is read from hex text, not " + std::string(json.type_name()));
    return from_json_dict(std::string_view(json.template get_ref<const std::string&>()));
  }
  std::string to_json_dict() const;
  ruvo::Bytes to_bytes() const { return as_bin(); }

  // The subtree at a path of f (first) and r (rest) letters, either case.
  Program at(std::string_view position) const;
  // The tree with the subtrees at the given paths replaced; untouched
  // subtrees are shared. Paths are case-sensitive here.
  Program replace(const std::vector<std::pair<std::string, rlvm::Castable>>& paths) const;

  qvrx_rs::bytes32 get_tree_hash() const;
  // Atoms equal to one of `hashes` count as already-hashed subtrees.
  qvrx_rs::bytes32 get_tree_hash_precalc(const std::vector<qvrx_rs::bytes32>& hashes) const;

  // (a (q . this) (c (q . A1) (c (q . A2) ... 1))).
  Program curry(const std::vector<rlvm::Castable>& args) const;
  // (module, argument list) of a curried program; (this, nil) for any other.
  std::pair<Program, Program> uncurry() const;

  // Runs this program on `args` (any value Program::to converts): (cost,
  // result). The three orders of arguments are those callers know.
  std::pair<mpz_class, Program> _run(std::uint64_t max_cost, std::uint32_t flags, const rlvm::Castable& args) const;
  std::pair<mpz_class, Program> run_with_cost(std::uint64_t max_cost, const rlvm::Castable& args,
                                              std::uint32_t flags = DEFAULT_FLAGS) const {
    return _run(max_cost, flags, args);
  }
  Program run(const rlvm::Castable& args, std::uint64_t max_cost = INFINITE_COST,
              std::uint32_t flags = DEFAULT_FLAGS) const {
    return _run(max_cost, flags, args).second;
  }
  std::pair<mpz_class, Program> run_with_flags(std::uint64_t max_cost, std::uint32_t flags,
                                               const rlvm::Castable& args) const {
    return _run(max_cost, flags, args);
  }

  ruvo::ByteView as_atom() const;
  mpz_class as_int() const;
  // An equal, separate value.
  Program deepcopy() const { return from_bytes(as_bin()); }
};

// The nil program (serialised 80).
const Program& NIL();

// The tree hash of `node` (memoised over shared subtrees; any depth);
// atoms in `precalculated` stand for hashed subtrees.
qvrx_rs::bytes32 _tree_hash(const rlvm::NodePtr& node, const std::vector<qvrx_rs::bytes32>& precalculated = {});

}  // namespace ruvo::types::blockchain_format
