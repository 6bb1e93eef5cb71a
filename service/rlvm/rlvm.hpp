#pragma once
// The rlvm package in one include: the value type SExp, its conversion entry
// to_sexp_f (SExp::to), the node interface, the integer form of atoms, the
// serialisation and the tree hash, the package's version text ("unknown":
// no installed-package record exists for it in this program), and evaluation:
// run_program with the keyword tables (KEYWORD_TO_ATOM, KEYWORD_FROM_ATOM,
// QUOTE_ATOM) and the standard operator dictionary.

#include "rlvm/casts.hpp"
#include "rlvm/eval_error.hpp"
#include "rlvm/node.hpp"
#include "rlvm/operator_dict.hpp"
#include "rlvm/run_program.hpp"
#include "rlvm/serialize.hpp"
#include "rlvm/sexp.hpp"
#include "rlvm/tree_hash.hpp"
