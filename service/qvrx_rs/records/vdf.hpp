#pragma once
// The VDF records: what a VDF was run on and what it gave (VDFInfo, 140
// bytes), and the proof of that run (VDFProof). Carried, never checked.

#include "base/bytes.hpp"
#include "qvrx_rs/records/classgroup.hpp"
#include "qvrx_rs/sized_bytes.hpp"
#include "qvrx_rs/sized_ints.hpp"
#include "ruvo/util/streamable.hpp"

namespace qvrx_rs {

struct VDFInfo {
  bytes32 challenge;
  uint64 number_of_iterations;
  ClassgroupElement output;
};
RUVO_STREAMABLE(VDFInfo, challenge, number_of_iterations, output)

// witness is a byte string (4-byte length prefix).
struct VDFProof {
  uint8 witness_type;
  ruvo::Bytes witness;
  bool normalized_to_identity;
};
RUVO_STREAMABLE(VDFProof, witness_type, witness, normalized_to_identity)

}  // namespace qvrx_rs
