#pragma once
// The process-wide decompressor set-up for compressed plots. Plot format 1 has
// only compression level 0, so there is nothing to decompress: init records
// the settings and answers that no GPU decompression is in use.

#include <cstdint>

namespace qvrxpos {

class DecompressorContextQueue {
 public:
  // Returns true when GPU decompression is in use: never, for this format.
  bool init(std::uint32_t context_count, std::uint32_t thread_count, bool disable_cpu_affinity,
            std::uint32_t max_compression_level, bool use_gpu, std::uint32_t gpu_index,
            bool enforce_gpu_index, std::uint32_t timeout);
};

// The one queue of the process.
extern DecompressorContextQueue decompressor_context_queue;

}  // namespace qvrxpos
