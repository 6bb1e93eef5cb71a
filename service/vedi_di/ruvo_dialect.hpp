#pragma once
// The keyword atoms and small constants of an RLVM dialect, and the one
// dialect of the system. NULL_ATOM is the dialect's nil (NULL is taken by
// the C library). RUVO_DIALECT is made at first use and never changes; any
// thread may read it.

#include <string>
#include <vector>

#include "base/bytes.hpp"

namespace vedi_di {

struct Dialect {
  // Operator names by opcode: entry i names the operator whose atom is the
  // single byte i; "." marks an opcode without one.
  std::vector<std::string> KEYWORDS;
  ruvo::Bytes NULL_ATOM;
  ruvo::Bytes ONE;
  ruvo::Bytes TWO;
  ruvo::Bytes Q_KW;
  ruvo::Bytes A_KW;
  ruvo::Bytes C_KW;

  friend bool operator==(const Dialect&, const Dialect&) = default;
  // Each field as name=value (bytes as hex).
  std::string str() const;
};

const Dialect& RUVO_DIALECT();

}  // namespace vedi_di
