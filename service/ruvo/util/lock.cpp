/*
 * Implements a lock between processes by polling a platform primitive on a companion file. create
 * prepares the folder, acquire tries until it succeeds or time runs out, and release hands the
 * handle back. handle_ carries the whole state: -1 means unlocked, and each path that gives the
 * handle away resets it, so one lock is released once.
 */
#include "ruvo/util/lock.hpp"

#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

#include "ruvo/util/lock_platform.hpp"
#include "ruvo/util/private_file_write.hpp"

namespace ruvo::util {

FileLockTimeout::FileLockTimeout(const std::filesystem::path& lock_file)
    : std::runtime_error("The file lock '" + lock_file.string() + "' could not be acquired.") {}

Lockfile::Lockfile(std::filesystem::path lock_path, Seconds timeout, Seconds poll_interval)
    : lock_path_(std::move(lock_path)), timeout_(timeout), poll_interval_(poll_interval) {}

std::filesystem::path Lockfile::lock_path_for(const std::filesystem::path& path) {
  std::filesystem::path lock_path = path;
  lock_path += ".lock";
  return lock_path;
}

Lockfile Lockfile::create(const std::filesystem::path& path, Seconds timeout, Seconds poll_interval) {
  // Owner-only: the lock is often the first to make a folder that will hold
  // secrets (the keyring, the plot cache), which must never be open to
  // others, not even for a moment.
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) create_private_directories(parent);
  return Lockfile(lock_path_for(path), timeout, poll_interval);
}

Lockfile::Lockfile(Lockfile&& other) noexcept
    : lock_path_(std::move(other.lock_path_)),
      timeout_(other.timeout_),
      poll_interval_(other.poll_interval_),
      handle_(std::exchange(other.handle_, -1)) {}

Lockfile& Lockfile::operator=(Lockfile&& other) noexcept {
  if (this != &other) {
    // The lock held so far has to go first; overwriting its handle would leave it locked with no
    // owner.
    release();
    lock_path_ = std::move(other.lock_path_);
    timeout_ = other.timeout_;
    poll_interval_ = other.poll_interval_;
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

Lockfile::~Lockfile() { release(); }

void Lockfile::acquire(Seconds timeout, Seconds poll_interval) {
  if (is_locked()) throw std::logic_error("lock already held through this value: " + lock_path_.string());
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    handle_ = detail::try_lock_file(lock_path_);
    if (handle_ >= 0) return;
    // Checked after the attempt, so even a zero timeout tries once. Sleeps are not shortened: with
    // 0.12 s and a 0.05 s poll, the last try comes at about 0.15 s.
    if (timeout.count() >= 0 && std::chrono::steady_clock::now() - start >= timeout) {
      try {
        // Thrown and caught at once because throw_with_nested captures the exception currently
        // being handled as the cause.
        throw FileLockTimeout(lock_path_);
      } catch (const FileLockTimeout& cause) {
        std::throw_with_nested(LockfileError(cause.what()));
      }
    }
    // A zero or negative poll interval still yields, so waiting never spins hot.
    if (poll_interval.count() > 0) {
      std::this_thread::sleep_for(poll_interval);
    } else {
      std::this_thread::yield();
    }
  }
}

void Lockfile::release() noexcept {
  if (handle_ >= 0) detail::unlock_file(std::exchange(handle_, -1));
}

Lockfile::Scope Lockfile::scope() {
  // If this throws, no Scope exists yet and nothing needs releasing.
  acquire(timeout_, poll_interval_);
  return Scope(*this);
}

}  // namespace ruvo::util
