#pragma once
// The failure of running a program: its text is the runner's message alone,
// and it carries the value at which evaluation failed (a program node:
// Program::wrap gives the program back). A kind of ruvo::ValueError.

#include <string>

#include "base/error_kinds.hpp"
#include "rlvm/node.hpp"

namespace vedi_di {

class EvalError : public ruvo::ValueError {
 public:
  EvalError(const std::string& message, rlvm::NodePtr sexp) : ruvo::ValueError(message), sexp_(std::move(sexp)) {}
  const rlvm::NodePtr& sexp() const noexcept { return sexp_; }

 private:
  rlvm::NodePtr sexp_;
};

}  // namespace vedi_di
