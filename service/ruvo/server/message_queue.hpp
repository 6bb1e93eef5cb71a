#pragma once
// A first-in first-out queue of messages that knows how many payload bytes
// it holds. The count is raised by push and lowered by pop and nowhere else,
// so it always matches what the queue holds, whichever path queued a
// message. Single-threaded, like AsyncQueue.

#include <cstddef>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ruvo/protocols/outbound_message.hpp"
#include "ruvo/server/async_queue.hpp"

namespace ruvo::server {

class MessageQueue {
 public:
  explicit MessageQueue(const boost::asio::any_io_executor& executor) : items_(executor) {}
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  void push(protocols::Message message) {
    bytes_ += message.data.size();
    items_.push(std::move(message));
  }

  // The oldest message, waiting for one when the queue is empty (a cancelled
  // wait loses nothing).
  boost::asio::awaitable<protocols::Message> pop() {
    protocols::Message message = co_await items_.pop();
    bytes_ -= message.data.size();
    co_return message;
  }

  bool empty() const noexcept { return items_.empty(); }
  std::size_t size() const noexcept { return items_.size(); }
  // The payload bytes of the messages queued.
  std::size_t bytes() const noexcept { return bytes_; }

 private:
  AsyncQueue<protocols::Message> items_;
  std::size_t bytes_ = 0;
};

}  // namespace ruvo::server
