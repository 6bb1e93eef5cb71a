/*
 * Builds the system's single dialect on the first call and formats a dialect as text.
 */
#include "vedi_di/ruvo_dialect.hpp"

#include "qvrx_rs/sized_byte_class.hpp"
#include "rlvm/operator_dict.hpp"

namespace vedi_di {

std::string Dialect::str() const {
  std::string keywords;
  // The separator goes in front of a name; an empty string so far marks the first one.
  for (const std::string& k : KEYWORDS) keywords += (keywords.empty() ? "" : ", ") + ("'" + k + "'");
  auto hex = [](const ruvo::Bytes& b) { return qvrx_rs::bytes_literal(b); };
  return "Dialect(KEYWORDS=[" + keywords + "], NULL=" + hex(NULL_ATOM) + ", ONE=" + hex(ONE) + ", TWO=" + hex(TWO) +
         ", Q_KW=" + hex(Q_KW) + ", A_KW=" + hex(A_KW) + ", C_KW=" + hex(C_KW) + ")";
}

// The fields are set by position, so the initialisers must follow the order in the struct. Q_KW
// equals ONE (01) and A_KW equals TWO (02).
const Dialect& RUVO_DIALECT() {
  // The interpreter's own keyword table: one list for the whole system.
  static const Dialect dialect{std::vector<std::string>(rlvm::KEYWORDS().begin(), rlvm::KEYWORDS().end()),
                               {},
                               {0x01},
                               {0x02},
                               {0x01},
                               {0x02},
                               {0x04}};
  return dialect;
}

}  // namespace vedi_di
