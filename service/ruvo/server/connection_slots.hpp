#pragma once
// Connections in progress, counted overall and per host under caps: a
// listener takes a slot for each connection it accepts, before it reads
// anything from it, and the connection holds that slot until its set-up has
// ended (the slot is released or destroyed). The slot is the one place that
// raises and lowers the counts, so they cannot drift, whichever way the
// set-up ends, and it can be handed on to whoever continues the set-up.
//
// Threads: one thread, like the listener that uses it.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace ruvo::server {

class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
 public:
  struct Caps {
    std::size_t total = 0;
    std::size_t per_host = 0;
  };
  // Asked at each admission, so a cap that follows the configuration
  // changes with it.
  using CapsSource = std::function<Caps()>;

  // A held slot; move-only. Destroying it releases it.
  class Slot {
   public:
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();
    // Gives the slot back; later calls do nothing.
    void release();
    bool held() const noexcept { return static_cast<bool>(owner_); }

   private:
    friend class ConnectionSlots;
    Slot(std::shared_ptr<ConnectionSlots> owner, std::string host);
    std::shared_ptr<ConnectionSlots> owner_;
    std::string host_;
  };

  static std::shared_ptr<ConnectionSlots> create(CapsSource caps);

  // A slot for a connection from `host` (the canonical host text), or
  // nothing when the caps are reached.
  std::optional<Slot> try_take(const std::string& host);

  std::size_t in_use() const noexcept { return total_; }
  std::size_t in_use_by(const std::string& host) const;

 private:
  explicit ConnectionSlots(CapsSource caps) : caps_(std::move(caps)) {}
  void give_back(const std::string& host);

  CapsSource caps_;
  std::size_t total_ = 0;
  std::unordered_map<std::string, std::size_t> by_host_;
};

}  // namespace ruvo::server
