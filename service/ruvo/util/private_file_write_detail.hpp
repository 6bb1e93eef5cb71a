#pragma once
// Names of the temporaries that the atomic writers leave beside their
// targets, and the clean-up of those whose writer is gone. Internal to the
// file writers (private_file_write*, config.cpp).
//
// A temporary of the target `<name>` is `<name>.<pid>.<16 hex digits>.tmp`
// (a file, or the folder that holds the file for the configuration writer),
// so a writer killed mid-save leaves something that the next save of the
// same target can recognise as its own and remove once that process is gone.

#include <cstdint>
#include <filesystem>
#include <string>

namespace ruvo::util::detail {

// A fresh temporary name for the target file name `target_name`, carrying
// this process's id and 64 random bits.
std::string temporary_name_for(const std::filesystem::path& target_name);

// Removes from `folder` every temporary of `target_name` (the form above,
// and the older `<stem>.<pid>.<hex>.tmp` form) whose process no longer
// runs. Temporaries of this process and of running processes stay. Best
// effort: a folder or entry that cannot be read or removed is skipped.
void remove_stale_temporaries(const std::filesystem::path& folder,
                              const std::filesystem::path& target_name) noexcept;

// This process's id, and whether a process with the given id runs now (a
// process that exists but may not be signalled counts as running).
std::uint64_t current_process_id() noexcept;
bool process_is_running(std::uint64_t pid) noexcept;

}  // namespace ruvo::util::detail
