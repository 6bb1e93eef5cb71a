#pragma once
// A new tree that differs from `program` only at named positions. Each path
// is a text of lower-case "f" and "r" steps from the root ("" names the root
// itself); upper case is refused. The result is a host value: nested
// two-item tuples along the paths, the replacement values as given, and the
// untouched nodes of `program` as the very same nodes. Program::replace turns
// it into a program; `program` itself never changes.
//
// Paths are handled as given: at each node, no paths give the node; the
// empty path gives its value, or "conflicting paths" when any other path is
// there too; then every path's next step is checked ("bad path containing
// <c>: must only contain `f` and `r`"), then the node ("path into atom" for
// an atom); the first subtree is done wholly before the rest. All failures
// are ruvo::ValueError. An explicit stack keeps long paths off the call
// stack. Any thread.

#include <string>
#include <utility>
#include <vector>

#include "rlvm/castable.hpp"
#include "rlvm/node.hpp"

namespace vedi_di {

using PathValues = std::vector<std::pair<std::string, rlvm::Castable>>;

rlvm::Castable replace(const rlvm::NodePtr& program, PathValues paths);

}  // namespace vedi_di
