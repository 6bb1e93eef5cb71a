#pragma once
// HandlerWatchdog: the time limit of every request handler that runs on one
// connection, kept by a single timer. A handler registers when it starts and
// its Registration ends the watch when the handler returns; a handler still
// registered when its limit passes is reported to the owner's `expire`
// callback (once) and marked expired.
//
// All handlers of a connection share one limit, so their deadlines come in
// the order they registered: the timer waits for the oldest deadline and is
// set again only when it fires, not for every handler (a stream of short
// requests arms it about once per limit).
//
// Threads: every call comes from the thread that runs the executor; nothing
// is locked. `expire` runs on that thread from the timer's completion; it
// must not destroy the watchdog.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace ruvo::server {

class HandlerWatchdog {
 public:
  using Clock = std::chrono::steady_clock;
  // Called with the id the expired handler registered under.
  using Expire = std::function<void(std::uint64_t id)>;

  HandlerWatchdog(const boost::asio::any_io_executor& executor, Clock::duration limit, Expire expire);
  ~HandlerWatchdog();
  HandlerWatchdog(const HandlerWatchdog&) = delete;
  HandlerWatchdog& operator=(const HandlerWatchdog&) = delete;

  class Registration;

  // Starts the limit of the handler known to the owner as `id`.
  Registration watch(std::uint64_t id);
  // Ends every watch for good: the timer is cancelled (so it keeps no loop
  // running) and nothing more expires. Registrations stay valid.
  void stop();
  // Handlers being watched (expired ones included until they return).
  std::size_t watched() const;

 private:
  struct Entry {
    Clock::time_point deadline;
    std::uint64_t id = 0;
    bool expired = false;
  };
  struct State;
  std::shared_ptr<State> state_;
};

// One handler's watch; ends when destroyed. Movable, not copyable.
class HandlerWatchdog::Registration {
 public:
  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&&) = delete;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();

  // True once the handler's limit has passed.
  bool expired() const;

 private:
  friend class HandlerWatchdog;
  Registration(std::shared_ptr<State> state, std::list<Entry>::iterator entry);
  std::shared_ptr<State> state_;
  std::list<Entry>::iterator entry_;
};

}  // namespace ruvo::server
