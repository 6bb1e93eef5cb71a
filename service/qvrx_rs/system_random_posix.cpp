/*
 * Fills a byte span from getrandom, looping because one call may deliver fewer bytes than asked.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/error_kinds.hpp"
#include "qvrx_rs/sized_byte_class.hpp"

namespace qvrx_rs {

void system_random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      // A signal interrupted the call before any bytes arrived, so the same range is requested
      // again.
      if (errno == EINTR) continue;
      throw ruvo::RuntimeError(std::string("the system random source failed: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(got);
  }
}

}  // namespace qvrx_rs
