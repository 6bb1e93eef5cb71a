#pragma once
// A WebSocket whose peer is the test: what the connection sends is decoded
// into `sent`, what the test delivers is received, closes are recorded, and
// the socket can stall, fail or go away on demand. For tests of the peer
// connection machine without sockets; header-only (the test program links
// the server library).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "ruvo/protocols/outbound_message.hpp"
#include "ruvo/server/async_queue.hpp"
#include "ruvo/server/ws_transport.hpp"
#include "ruvo/util/streamable.hpp"
#include "support/io_test_loop.hpp"

namespace quorvex::test {

class ScriptedTransport final : public ruvo::server::WsTransport {
 public:
  using Message = ruvo::protocols::Message;
  using WsItem = ruvo::server::WsItem;
  using WsItemKind = ruvo::server::WsItemKind;

  explicit ScriptedTransport(boost::asio::io_context& io) : executor_(io.get_executor()), items_(executor_) {}

  boost::asio::any_io_executor get_executor() override { return executor_; }
  boost::asio::awaitable<WsItem> receive() override { co_return co_await items_.pop(); }
  boost::asio::awaitable<void> send_binary(ruvo::Bytes payload) override {
    // A peer that stops reading: sends wait until it reads again.
    while (stalled) co_await pause(std::chrono::milliseconds(5));
    if (send_error) throw boost::system::system_error(*send_error);
    sent.push_back(ruvo::util::from_bytes<Message>(payload));
    co_return;
  }
  boost::asio::awaitable<void> close(std::uint16_t code, std::string reason) override {
    closes.emplace_back(code, reason);
    if (close_error) throw boost::system::system_error(*close_error);
    closed_ = true;
    co_return;
  }
  void split_binary_frames(ruvo::server::FrameHeadSplitter given) override { splitter = given; }
  bool closed() const override { return closed_; }
  std::optional<ruvo::server::PeerAddress> peer_address() const override { return address; }
  std::optional<std::string> tls_version() const override { return std::nullopt; }

  // The socket goes away under the connection (before anything closes it).
  void drop() { closed_ = true; }

  void deliver(const Message& message) { deliver_frame(ruvo::util::to_bytes(message)); }
  void deliver_frame(ruvo::Bytes payload) {
    items_.push(WsItem{WsItemKind::binary, std::move(payload), std::nullopt, {}});
  }
  // The peer's close frame, or another item that is no frame.
  void deliver_item(WsItem item) { items_.push(std::move(item)); }

  // Delivers a frame split as a real transport does with the connection's
  // splitter, or at `head_size` when given.
  void deliver_split(ruvo::Bytes frame, std::optional<std::size_t> head_size = std::nullopt) {
    const std::size_t head = head_size ? *head_size : splitter(frame);
    WsItem item{WsItemKind::binary, ruvo::Bytes(frame.begin() + static_cast<std::ptrdiff_t>(head), frame.end()),
                std::nullopt, {}};
    item.head.assign(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(head));
    items_.push(std::move(item));
  }

  ruvo::server::FrameHeadSplitter splitter = nullptr;
  std::optional<ruvo::server::PeerAddress> address = ruvo::server::PeerAddress{"192.0.2.7", 8444};
  std::optional<boost::system::error_code> send_error;
  std::optional<boost::system::error_code> close_error;
  bool stalled = false;
  std::vector<Message> sent;
  std::vector<std::pair<std::uint16_t, std::string>> closes;

 private:
  boost::asio::any_io_executor executor_;
  ruvo::server::AsyncQueue<WsItem> items_;
  bool closed_ = false;
};

}  // namespace quorvex::test
