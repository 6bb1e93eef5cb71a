/*
 * Keeps one shared copy of each distinct public key while somebody holds it. A lookup turns the
 * bytes into a map key and tries to revive the weak reference stored there; on a miss the key is
 * decoded without the lock, then stored under it with a second check. The map owns no keys, so the
 * last handle to go frees the key and leaves an expired slot for a later sweep.
 */
#include "ruvo/plotting/shared_public_key.hpp"

#include <algorithm>
#include <string>

#include "base/error_kinds.hpp"

namespace ruvo::plotting {

namespace {

const std::shared_ptr<const qvrx_rs::G1Element>& identity() {
  static const auto key = std::make_shared<const qvrx_rs::G1Element>();
  return key;
}

}  // namespace

SharedG1Element::SharedG1Element() : key_(identity()) {}

SharedG1Element::SharedG1Element(const qvrx_rs::G1Element& key)
    : key_(std::make_shared<const qvrx_rs::G1Element>(key)) {}

// Null is refused here because get() and the operators dereference key_ unchecked.
SharedG1Element::SharedG1Element(std::shared_ptr<const qvrx_rs::G1Element> key) : key_(std::move(key)) {
  if (!key_) throw ruvo::ValueError("a shared public key needs a key");
}

SharedKeyPool::KeyBytes SharedKeyPool::key_bytes(ruvo::ByteView bytes) {
  // Checked before the copy, which would otherwise overrun the fixed array or leave part of it
  // unset.
  if (bytes.size() != qvrx_rs::G1Element::SIZE)
    throw ruvo::ValueError("a public key takes 48 bytes, not " + std::to_string(bytes.size()));
  KeyBytes key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

std::shared_ptr<const qvrx_rs::G1Element> SharedKeyPool::find(const KeyBytes& key) const {
  std::lock_guard lock(mutex_);
  const auto found = keys_.find(key);
  // lock() gives null for an expired key, so a dead slot reads as a miss; otherwise the result
  // keeps the key alive after the mutex is released.
  return found == keys_.end() ? nullptr : found->second.lock();
}

SharedG1Element SharedKeyPool::keep(const KeyBytes& key, const qvrx_rs::G1Element& decoded) {
  std::lock_guard lock(mutex_);
  // Makes an empty slot or reuses an expired one; both fail lock() below and are filled.
  auto& slot = keys_[key];
  // Another thread may have kept the same key meanwhile: hand out its copy.
  if (auto held = slot.lock()) return SharedG1Element(std::move(held));
  auto made = std::make_shared<const qvrx_rs::G1Element>(decoded);
  slot = made;
  // The new key survives the sweep because `made` still holds it. With 100 keys left the next
  // sweep comes at 200 slots, with 10 left at 64.
  if (keys_.size() >= sweep_at_) {
    std::erase_if(keys_, [](const auto& item) { return item.second.expired(); });
    sweep_at_ = std::max<std::size_t>(64, keys_.size() * 2);
  }
  return SharedG1Element(std::move(made));
}

SharedG1Element SharedKeyPool::get(ruvo::ByteView bytes, const Decode& decode) {
  const KeyBytes key = key_bytes(bytes);
  if (auto held = find(key)) return SharedG1Element(std::move(held));
  return keep(key, decode(bytes));
}

SharedG1Element SharedKeyPool::get(ruvo::ByteView bytes, const qvrx_rs::G1Element& key) {
  const KeyBytes bytes_key = key_bytes(bytes);
  if (auto held = find(bytes_key)) return SharedG1Element(std::move(held));
  return keep(bytes_key, key);
}

std::size_t SharedKeyPool::live_keys() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(keys_.begin(), keys_.end(), [](const auto& item) { return !item.second.expired(); }));
}

}  // namespace ruvo::plotting
