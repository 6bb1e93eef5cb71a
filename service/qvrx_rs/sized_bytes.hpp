#pragma once
// The seven sized byte string types. bytes32 is the type of every hash and
// identifier; the others serve fixed-size blobs of the chain records.

#include "qvrx_rs/sized_byte_class.hpp"

namespace qvrx_rs {

using bytes4 = SizedBytes<4, "bytes4">;
using bytes8 = SizedBytes<8, "bytes8">;
using bytes32 = SizedBytes<32, "bytes32">;
using bytes48 = SizedBytes<48, "bytes48">;
using bytes96 = SizedBytes<96, "bytes96">;
using bytes100 = SizedBytes<100, "bytes100">;
using bytes480 = SizedBytes<480, "bytes480">;

}  // namespace qvrx_rs
