#pragma once
// The rlvm package in one include: the value type SExp, its conversion entry
// to_sexp_f (SExp::to), the node interface, the integer form of atoms, the
// serialisation and the tree hash, and the package's version text ("unknown":
// no installed-package record exists for it in this program).

#include "rlvm/casts.hpp"
#include "rlvm/eval_error.hpp"
#include "rlvm/node.hpp"
#include "rlvm/serialize.hpp"
#include "rlvm/sexp.hpp"
#include "rlvm/tree_hash.hpp"
