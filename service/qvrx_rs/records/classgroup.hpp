#pragma once
// ClassgroupElement: the output of a VDF, an element of a class group held
// in its fixed 100-byte form. This system carries it and never computes with
// it. Binary form: the 100 bytes as they are.

#include "qvrx_rs/sized_bytes.hpp"
#include "ruvo/util/streamable.hpp"

namespace qvrx_rs {

struct ClassgroupElement {
  bytes100 data;
};
RUVO_STREAMABLE(ClassgroupElement, data)

}  // namespace qvrx_rs
