#pragma once
// File facts whose form differs by platform, for tests that check them.

#include <chrono>
#include <filesystem>
#include <optional>

namespace quorvex::test {

// The permission bits of `path` (st_mode & 0777), or nullopt where files have
// no such bits (Windows: the folder's inherited access rules decide there).
std::optional<unsigned> permission_bits(const std::filesystem::path& path);

// Sets the modification time of `path` to `time`, also before 1970 (which
// the C runtime's utime on Windows does not take).
void set_modification_time(const std::filesystem::path& path, std::chrono::system_clock::time_point time);

}  // namespace quorvex::test
