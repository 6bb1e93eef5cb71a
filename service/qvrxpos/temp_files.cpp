/*
 * Builds a run's file names, keeps the list of paths to delete, and clears up after runs that have
 * ended. The random prefix chosen in the constructor links it all: lock_folder() puts it on a lock
 * file, make() puts it on each temporary path, and remove_ended_runs() parses it back out of a
 * folder listing to group files by run. One mutex guards the path list and the lock map.
 */
#include "qvrxpos/temp_files.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>

#include "base/error_kinds.hpp"
#include "qvrxpos/file_io.hpp"
#include "base/path_text.hpp"
#include "qvrxpos/process_id.hpp"

namespace qvrxpos {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTempEnd = ".tmp";
// Has no dot of its own because the run prefix already ends in one; kTempEnd needs its dot because
// it follows a part name.
constexpr const char* kLockEnd = "lock";

std::string run_prefix(const std::string& stem) {
  std::random_device device;
  const std::uint64_t token = (std::uint64_t(device()) << 32) ^ device();
  // The longest text is 42 characters (4 for ".run", 20 for the number, 1, 16, 1) plus the
  // terminator, so 48 is enough.
  char text[48];
  std::snprintf(text, sizeof text, ".run%llu-%016llx.", static_cast<unsigned long long>(current_process_id()),
                static_cast<unsigned long long>(token));
  return stem + text;
}

std::string folder_key(const std::string& folder) {
  std::error_code error;
  // Different spellings of one folder resolve to one key and so share one lock file. If resolving
  // fails, the path is only tidied as text.
  const fs::path canonical = fs::weakly_canonical(ruvo::util::path_from_utf8(folder), error);
  return ruvo::util::path_to_utf8(error ? ruvo::util::path_from_utf8(folder).lexically_normal() : canonical);
}

// The length of the run prefix ("<stem>.run<pid>-<16 hex>.") that `name`
// starts with, or 0 when it is no run's file name.
std::size_t run_prefix_length(const std::string& name) {
  // Tries each ".run" in turn, since the stem may contain one too: in
  // "a.run1.b.run12-0123456789abcdef.t1.tmp" the first has no dash after its digits and the second
  // matches.
  for (std::size_t at = name.find(".run"); at != std::string::npos; at = name.find(".run", at + 1)) {
    std::size_t i = at + 4;
    const std::size_t digits = i;
    while (i < name.size() && std::isdigit(static_cast<unsigned char>(name[i]))) ++i;
    if (i == digits || i >= name.size() || name[i] != '-') continue;
    ++i;
    std::size_t hex = 0;
    // Upper-case digits are refused because run_prefix() writes lower case only.
    while (i < name.size() && hex < 16 && std::isxdigit(static_cast<unsigned char>(name[i])) &&
           !std::isupper(static_cast<unsigned char>(name[i]))) {
      ++i;
      ++hex;
    }
    // The result counts the final dot, so the rest of the name is the bare part:
    // "s.run12-0123456789abcdef.lock" gives 25, which leaves "lock". A name with nothing before
    // ".run" does not count.
    if (hex == 16 && i < name.size() && name[i] == '.' && at > 0) return i + 1;
  }
  return 0;
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

TempFiles::TempFiles(const std::string& stem, const std::vector<std::string>& folders) {
  // Another name when a cleaner took one of the new lock files first.
  for (int attempt = 0;; ++attempt) {
    prefix_ = run_prefix(stem);
    try {
      std::lock_guard lock(mutex_);
      for (const auto& folder : folders) lock_folder(folder);
      return;
    } catch (const ruvo::RuntimeError&) {
      // The locks already taken carry the abandoned prefix, so they all go before a new one is
      // drawn. The ninth failure is passed on to the caller.
      for (auto& [folder, run_lock] : locks_) run_lock.remove();
      locks_.clear();
      if (attempt >= 8) throw;
    }
  }
}

TempFiles::~TempFiles() {
  remove_all();
  for (auto& [folder, lock] : locks_) lock.remove();
}

void TempFiles::lock_folder(const std::string& folder) {
  const std::string key = folder_key(folder);
  if (locks_.count(key)) return;
  const std::string path = ruvo::util::join_utf8(folder, prefix_ + kLockEnd);
  std::optional<RunLock> lock = RunLock::create(path);
  if (!lock) throw ruvo::RuntimeError("Could not lock " + path + ": it was taken by another process");
  locks_.emplace(key, std::move(*lock));
}

std::string TempFiles::make(const std::string& folder, const std::string& what) {
  std::string path = ruvo::util::join_utf8(folder, prefix_ + what + kTempEnd);
  std::lock_guard lock(mutex_);
  // The folder is marked before the caller gets the path, so no file can exist there without its
  // lock. No file is created here.
  lock_folder(folder);
  paths_.push_back(path);
  return path;
}

void TempFiles::remove(const std::string& path) {
  remove_file_quietly(path);
  release(path);
}

void TempFiles::release(const std::string& path) {
  std::lock_guard lock(mutex_);
  paths_.erase(std::remove(paths_.begin(), paths_.end(), path), paths_.end());
}

void TempFiles::remove_all() noexcept {
  std::lock_guard lock(mutex_);
  for (const auto& path : paths_) remove_file_quietly(path);
  paths_.clear();
}

RemovedLeftovers remove_ended_runs(const std::string& folder) noexcept {
  RemovedLeftovers removed;
  try {
    // The files of each run, by run prefix.
    std::map<std::string, std::vector<fs::path>> runs;
    std::error_code error;
    for (fs::directory_iterator it(ruvo::util::path_from_utf8(folder), error), end; !error && it != end; it.increment(error)) {
      const std::string name = ruvo::util::path_to_utf8(it->path().filename());
      const std::size_t length = run_prefix_length(name);
      if (length == 0) continue;
      const std::string part = name.substr(length);
      // The size test refuses a bare ".tmp", which has no part name.
      if (part != kLockEnd && !(part.size() > 4 && ends_with(part, kTempEnd))) continue;
      std::error_code type_error;
      // The link itself is examined, not its target, so a symbolic link with a fitting name is
      // left alone.
      if (!fs::is_regular_file(it->symlink_status(type_error)) || type_error) continue;
      runs[name.substr(0, length)].push_back(it->path());
    }
    // Deleting starts only after the listing is complete, so the folder does not change under the
    // iterator.
    for (const auto& [prefix, files] : runs) {
      std::optional<RunLock> claimed;
      const std::string lock_path = ruvo::util::join_utf8(folder, prefix + kLockEnd);
      if (RunLock::probe(lock_path, claimed) == RunLock::Probe::live) continue;
      for (const fs::path& file : files) {
        // The lock file is not counted and goes last, through `claimed`, once the run's other
        // files have been tried.
        if (ruvo::util::path_to_utf8(file.filename()) == prefix + kLockEnd) continue;
        std::error_code size_error, remove_error;
        // The size has to be read before the file is gone; if that fails, the file is still
        // counted but adds no bytes.
        const std::uintmax_t size = fs::file_size(file, size_error);
        if (fs::remove(file, remove_error) && !remove_error) {
          ++removed.files;
          if (!size_error) removed.bytes += size;
        }
      }
      if (claimed) claimed->remove();
    }
  } catch (...) {
    // Best effort: a folder that cannot be read keeps what it holds.
  }
  return removed;
}

}  // namespace qvrxpos
