#include "ruvo/util/streamable.hpp"

// The stock records are header-only; this unit checks that the header stands
// on its own and fixes their binary layouts.
namespace ruvo::util {

static_assert(min_wire_size<VersionedBlob>() == 6);
static_assert(min_wire_size<UInt32Range>() == 8);
static_assert(min_wire_size<UInt64Range>() == 16);

}  // namespace ruvo::util
