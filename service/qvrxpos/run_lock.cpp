/*
 * Moves a lock handle between objects: the source is left with kNoHandle, so a single owner ever
 * releases it.
 */
#include "qvrxpos/run_lock.hpp"

namespace qvrxpos {

RunLock::RunLock(RunLock&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = kNoHandle;
}

RunLock& RunLock::operator=(RunLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = kNoHandle;
  }
  return *this;
}

RunLock::~RunLock() { release(); }

}  // namespace qvrxpos
