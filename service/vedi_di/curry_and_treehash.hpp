#pragma once
// Currying for one dialect: the curried form (a (q . MOD) (c (q . A1) ... (c
// (q . An) 1))) built from a module and arguments, taken apart again, and its
// tree hash computed from the module's and the arguments' hashes alone.
// `a`, `q`, `c`, nil and one are the dialect's atoms; the hash of the last
// environment is always that of the atom 01.
//
// A hasher never changes after it is made (it holds the dialect by
// reference: the dialect must outlive it); any thread.

#include <optional>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "rlvm/castable.hpp"
#include "rlvm/node.hpp"
#include "vedi_di/ruvo_dialect.hpp"
#include "vedi_di/tree_hash.hpp"

namespace vedi_di {

// The single byte 01, whose hash closes every curried environment.
inline const ruvo::Bytes ONE{0x01};

class CurryTreehasher {
 public:
  explicit CurryTreehasher(const Dialect& dialect);

  // The hash of the environment (c (q . A1) ... 1) from the arguments'
  // hashes, in curry order. Nothing is checked.
  TreeHash curried_values_tree_hash(const std::vector<ruvo::ByteView>& arguments) const;
  // The hash of the curried program from the hash of (q . MOD) and the
  // arguments' hashes. Each argument hash must be 32 bytes, checked before any
  // hashing: ruvo::ValueError "arguments must be bytes of len 32: <hex>".
  TreeHash curry_and_treehash(ruvo::ByteView hash_of_quoted_mod_hash,
                              const std::vector<ruvo::ByteView>& hashed_arguments) const;
  // The hash of (q . MOD) from MOD's hash. Nothing is checked.
  TreeHash calculate_hash_of_quoted_mod_hash(ruvo::ByteView mod_hash) const;

  // The curried form as a host value; `mod` and the arguments stand in it
  // as given (nothing is converted here).
  rlvm::Castable curry(const rlvm::NodePtr& mod, std::vector<rlvm::Castable> args) const;
  // (MOD, [A1 ... An]) for a tree in curried form, the very sub-nodes of
  // `sexp`; (sexp, none) for any other tree. Never fails.
  std::pair<rlvm::NodePtr, std::optional<std::vector<rlvm::NodePtr>>> uncurry(const rlvm::NodePtr& sexp) const;

  const Dialect& dialect() const noexcept { return dialect_; }
  const TreeHash& q_kw_treehash() const noexcept { return q_kw_treehash_; }
  const TreeHash& c_kw_treehash() const noexcept { return c_kw_treehash_; }
  const TreeHash& a_kw_treehash() const noexcept { return a_kw_treehash_; }
  const TreeHash& null_treehash() const noexcept { return null_treehash_; }
  const TreeHash& one_treehash() const noexcept { return one_treehash_; }

 private:
  const Dialect& dialect_;
  TreeHash q_kw_treehash_;
  TreeHash c_kw_treehash_;
  TreeHash a_kw_treehash_;
  TreeHash null_treehash_;
  TreeHash one_treehash_;
};

}  // namespace vedi_di
