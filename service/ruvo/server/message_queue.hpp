#pragma once
// A first-in first-out queue of messages that knows how many payload bytes
// it holds, and can go on counting a message after it has left the queue
// (a message to send that our own rate limit holds back before it goes into
// the queue again). Single-threaded, like AsyncQueue.

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ruvo/protocols/outbound_message.hpp"
#include "ruvo/server/async_queue.hpp"

namespace ruvo::server {

// A count of payload bytes. A share taken for a message raises it, and the
// share lowers it again when it goes (released or destroyed): the one place
// that changes the count, so the count always matches the shares that live,
// whichever way each message leaves.
class ByteCount {
 public:
  class Share {
   public:
    Share() = default;
    Share(Share&& other) noexcept
        : count_(std::exchange(other.count_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    Share& operator=(Share&& other) noexcept {
      if (this != &other) {
        release();
        count_ = std::exchange(other.count_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
      }
      return *this;
    }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() { release(); }

    // Takes this share's bytes off the count; later calls do nothing.
    void release() noexcept {
      if (count_) *count_ -= bytes_;
      count_.reset();
      bytes_ = 0;
    }

   private:
    friend class ByteCount;
    Share(std::shared_ptr<std::size_t> count, std::size_t bytes) : count_(std::move(count)), bytes_(bytes) {}
    // Shared, so that a share may end after the count's owner (a task's
    // frame destroyed late).
    std::shared_ptr<std::size_t> count_;
    std::size_t bytes_ = 0;
  };

  ByteCount() : bytes_(std::make_shared<std::size_t>(0)) {}
  ByteCount(const ByteCount&) = delete;
  ByteCount& operator=(const ByteCount&) = delete;

  Share take(std::size_t bytes) {
    *bytes_ += bytes;
    return Share(bytes_, bytes);
  }
  std::size_t bytes() const noexcept { return *bytes_; }

 private:
  std::shared_ptr<std::size_t> bytes_;
};

// A message with its share of a queue's count.
struct CountedMessage {
  protocols::Message message;
  ByteCount::Share share;
};

class MessageQueue {
 public:
  explicit MessageQueue(const boost::asio::any_io_executor& executor) : items_(executor) {}
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // Counts `message` from now on, without queuing it.
  CountedMessage count(protocols::Message message) {
    auto share = count_.take(message.data.size());
    return CountedMessage{std::move(message), std::move(share)};
  }

  // Queues `message`, counted from now on.
  void push(protocols::Message message) { push(count(std::move(message))); }
  // Queues a message counted already (by this queue's `count` or
  // `pop_counted`): its bytes stay counted once.
  void push(CountedMessage item) { items_.push(std::move(item)); }

  // The oldest message, no longer counted; waits for one when the queue is
  // empty (a cancelled wait loses nothing).
  boost::asio::awaitable<protocols::Message> pop() {
    CountedMessage item = co_await items_.pop();
    co_return std::move(item.message);
  }
  // The oldest message, still counted until its share goes.
  boost::asio::awaitable<CountedMessage> pop_counted() { co_return co_await items_.pop(); }

  bool empty() const noexcept { return items_.empty(); }
  std::size_t size() const noexcept { return items_.size(); }
  // The payload bytes counted: those of the queued messages and of those
  // taken out with `count` or `pop_counted` whose shares still live.
  std::size_t bytes() const noexcept { return count_.bytes(); }

 private:
  ByteCount count_;
  AsyncQueue<CountedMessage> items_;
};

}  // namespace ruvo::server
