#pragma once
// Checks a proof of space with nothing but the plot id, k, the challenge and
// the proof. Stateless; one Verifier may be used from many threads at once.

#include <cstdint>

#include "base/bytes.hpp"
#include "qvrxpos/construction.hpp"

namespace qvrxpos {

class Verifier {
 public:
  Verifier() = default;

  // The 32-byte quality string of a valid proof (64 leaves of k bits, 8k
  // bytes, in tree order), or empty bytes when k is out of range, the proof has
  // the wrong length, a pair does not match or the root does not answer the
  // challenge. Never throws for any input.
  ruvo::Bytes validate_proof(const PlotId& plot_id, int k, const Challenge& challenge,
                             ruvo::ByteView proof) const;
};

}  // namespace qvrxpos
