#pragma once
// The lock primitive behind Lockfile, one implementation per platform
// (lock_posix.cpp, lock_win.cpp). Internal to lock.cpp.

#include <filesystem>

namespace ruvo::util::detail {

// Opens (creating if needed) `lock_file` on a fresh handle and tries once to
// take an exclusive lock on it without waiting. Returns the handle holding
// the lock, or -1 when another holder has it. Other failures:
// std::system_error.
long long try_lock_file(const std::filesystem::path& lock_file);

// Unlocks and closes a handle returned by try_lock_file.
void unlock_file(long long handle) noexcept;

}  // namespace ruvo::util::detail
