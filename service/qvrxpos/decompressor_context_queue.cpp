/*
 * Defines the process's one queue object, whose init reads none of its arguments and returns
 * false.
 */
#include "qvrxpos/decompressor_context_queue.hpp"

namespace qvrxpos {

DecompressorContextQueue decompressor_context_queue;

bool DecompressorContextQueue::init(std::uint32_t, std::uint32_t, bool, std::uint32_t, bool,
                                    std::uint32_t, bool, std::uint32_t) {
  return false;
}

}  // namespace qvrxpos
