#pragma once
// The plain byte string of the service and its read-only view.

#include <cstdint>
#include <span>
#include <vector>

namespace ruvo {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

}  // namespace ruvo
