#pragma once
// The id of the calling process (process_id_posix.cpp, process_id_win.cpp).

#include <cstdint>

namespace qvrxpos {

std::uint64_t current_process_id() noexcept;

}  // namespace qvrxpos
