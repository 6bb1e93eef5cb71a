/*
 * Widens the 32-bit Windows process id to the shared 64-bit type.
 */
#ifdef _WIN32

#include <windows.h>

#include "qvrxpos/process_id.hpp"

namespace qvrxpos {

std::uint64_t current_process_id() noexcept { return std::uint64_t(::GetCurrentProcessId()); }

}  // namespace qvrxpos

#endif
