/*
 * Admits a connection while the total and its host's count are both below their caps, and undoes
 * the count when the slot goes. try_take raises both counts and hands out a Slot that shares
 * ownership of the counter; release, also run by the destructor and by move assignment, lowers
 * them through give_back.
 */
#include "ruvo/server/connection_slots.hpp"

#include <utility>

namespace ruvo::server {

std::shared_ptr<ConnectionSlots> ConnectionSlots::create(CapsSource caps) {
  return std::shared_ptr<ConnectionSlots>(new ConnectionSlots(std::move(caps)));
}

std::optional<ConnectionSlots::Slot> ConnectionSlots::try_take(const std::string& host) {
  // Without a source both caps are zero, so 0 >= 0 refuses every connection.
  const Caps caps = caps_ ? caps_() : Caps{};
  const auto held = by_host_.find(host);
  const std::size_t of_host = held == by_host_.end() ? 0 : held->second;
  if (total_ >= caps.total || of_host >= caps.per_host) return std::nullopt;
  ++total_;
  ++by_host_[host];
  return Slot(shared_from_this(), host);
}

std::size_t ConnectionSlots::in_use_by(const std::string& host) const {
  const auto held = by_host_.find(host);
  return held == by_host_.end() ? 0 : held->second;
}

void ConnectionSlots::give_back(const std::string& host) {
  --total_;
  // Erasing at zero keeps the map to hosts that hold slots.
  if (auto held = by_host_.find(host); held != by_host_.end() && --held->second == 0) by_host_.erase(held);
}

ConnectionSlots::Slot::Slot(std::shared_ptr<ConnectionSlots> owner, std::string host)
    : owner_(std::move(owner)), host_(std::move(host)) {}

ConnectionSlots::Slot::Slot(Slot&& other) noexcept
    : owner_(std::move(other.owner_)), host_(std::move(other.host_)) {}

ConnectionSlots::Slot& ConnectionSlots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    host_ = std::move(other.host_);
  }
  return *this;
}

ConnectionSlots::Slot::~Slot() { release(); }

void ConnectionSlots::Slot::release() {
  if (!owner_) return;
  // The local pointer keeps the counter alive until give_back returns.
  auto owner = std::move(owner_);
  owner_.reset();
  owner->give_back(host_);
}

}  // namespace ruvo::server
