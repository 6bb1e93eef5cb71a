#pragma once
// The failure of an operation on a RLVM value of the wrong shape (first of an
// atom, an evaluator's bad argument). Its text is the message alone; it
// carries the offending value's node.

#include <stdexcept>
#include <string>

#include "rlvm/node.hpp"

namespace rlvm {

class EvalError : public std::runtime_error {
 public:
  EvalError(const std::string& message, NodePtr sexp) : std::runtime_error(message), sexp_(std::move(sexp)) {}
  const NodePtr& sexp() const noexcept { return sexp_; }

 private:
  NodePtr sexp_;
};

}  // namespace rlvm
