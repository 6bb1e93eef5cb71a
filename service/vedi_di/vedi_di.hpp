#pragma once
// The serialised-tree layer in one include: the value type Program and the
// evaluation error EvalError. The rest has headers of its own: at,
// ruvo_dialect, casts, rlvm_tree, curry_and_treehash, de, replace, ser,
// tree_hash.

#include "vedi_di/eval_error.hpp"
#include "vedi_di/program.hpp"
