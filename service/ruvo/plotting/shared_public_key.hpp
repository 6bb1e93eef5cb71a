#pragma once
// Public keys held by shared ownership. A point takes 144 bytes; on a farm of
// 10^5 plots nearly every plot carries the same farmer and pool keys, and a
// plot's cache entry and its plot table record carry the same plot key. A
// SharedG1Element is a handle (16 bytes) to one immutable key; copies share
// it. SharedKeyPool hands out one handle per distinct key, so equal keys of
// many plots take the memory of one.
//
// Threads: handles are values (copy and read from any thread); every member
// of SharedKeyPool may be called from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/bytes.hpp"
#include "qvrx_rs/bls/g1_element.hpp"

namespace ruvo::plotting {

class SharedG1Element {
 public:
  // The identity (one process-wide copy; no allocation per handle).
  SharedG1Element();
  // A key of its own, copied once.
  SharedG1Element(const qvrx_rs::G1Element& key);  // NOLINT: a key stands wherever a handle is wanted
  // Shares `key`, which must not be null.
  explicit SharedG1Element(std::shared_ptr<const qvrx_rs::G1Element> key);

  const qvrx_rs::G1Element& get() const noexcept { return *key_; }
  const qvrx_rs::G1Element& operator*() const noexcept { return *key_; }
  const qvrx_rs::G1Element* operator->() const noexcept { return key_.get(); }
  operator const qvrx_rs::G1Element&() const noexcept { return *key_; }  // NOLINT: a handle reads as its key

  // True when both handles hold the very same copy.
  bool shares_with(const SharedG1Element& other) const noexcept { return key_ == other.key_; }

  // By the point, as G1Element compares.
  friend bool operator==(const SharedG1Element& a, const SharedG1Element& b) { return a.get() == b.get(); }
  friend bool operator==(const SharedG1Element& a, const qvrx_rs::G1Element& b) { return a.get() == b; }

 private:
  std::shared_ptr<const qvrx_rs::G1Element> key_;
};

class SharedKeyPool {
 public:
  using Decode = std::function<qvrx_rs::G1Element(ruvo::ByteView)>;

  SharedKeyPool() = default;
  SharedKeyPool(const SharedKeyPool&) = delete;
  SharedKeyPool& operator=(const SharedKeyPool&) = delete;

  // The handle of the key whose 48-byte binary form is `bytes`: the one
  // already handed out while any holder of it lives, else a new one made by
  // decode(bytes) (whose exceptions propagate; nothing is kept then). The
  // decode runs outside the pool's lock. `bytes` of another length:
  // ruvo::ValueError.
  SharedG1Element get(ruvo::ByteView bytes, const Decode& decode);
  // The same for a key already decoded from `bytes`.
  SharedG1Element get(ruvo::ByteView bytes, const qvrx_rs::G1Element& key);

  // Distinct keys that still have holders (for tests and figures).
  std::size_t live_keys() const;

 private:
  using KeyBytes = std::array<std::uint8_t, qvrx_rs::G1Element::SIZE>;
  static KeyBytes key_bytes(ruvo::ByteView bytes);
  std::shared_ptr<const qvrx_rs::G1Element> find(const KeyBytes& key) const;
  SharedG1Element keep(const KeyBytes& key, const qvrx_rs::G1Element& decoded);

  mutable std::mutex mutex_;
  // Weak references: a key whose plots have all gone is freed; its slot is
  // dropped when the map has grown to twice its size after the last sweep.
  std::map<KeyBytes, std::weak_ptr<const qvrx_rs::G1Element>> keys_;
  std::size_t sweep_at_ = 64;
};

}  // namespace ruvo::plotting
