#pragma once
// PoolTarget: where a block's pool reward goes and up to which height the
// farmer's pool signature over it holds. Binary form: puzzle_hash (32
// bytes), max_height (4 bytes big-endian); 36 bytes.

#include "qvrx_rs/sized_bytes.hpp"
#include "qvrx_rs/sized_ints.hpp"
#include "ruvo/util/streamable.hpp"

namespace qvrx_rs {

struct PoolTarget {
  bytes32 puzzle_hash;
  uint32 max_height;  // 0: no height limit
};
RUVO_STREAMABLE(PoolTarget, puzzle_hash, max_height)

}  // namespace qvrx_rs
