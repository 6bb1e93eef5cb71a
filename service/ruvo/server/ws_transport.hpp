#pragma once
// The WebSocket facility as a peer connection uses it: receive the next item
// (a binary frame, the peer's close, a closing or closed socket, an error),
// send one binary frame, close with a code and a reason, the peer's address
// and the TLS version of the socket. Pings are answered by the facility.
//
// One receive and one send may be pending at a time, and a close may run
// beside them. All calls come from the thread that runs the transport's
// executor.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/bytes.hpp"

namespace ruvo::server {

// WebSocket close codes (RFC 6455) the connection uses.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseInternalError = 1011;
inline constexpr std::uint16_t kCloseMessageTooBig = 1009;

enum class WsItemKind { binary, text, close, closing, closed, error };

// One item received from the facility.
struct WsItem {
  WsItemKind kind = WsItemKind::closed;
  ruvo::Bytes data;                        // the payload of a binary or text frame (after `head`)
  std::optional<std::uint16_t> close_code;  // close: the peer's code; error: the code the facility closed with
  std::string description;                 // the error's text, or the close reason
  // A binary frame's first bytes when the receiver's splitter split them off
  // (see WsTransport::split_binary_frames); the frame is `head` then `data`.
  ruvo::Bytes head;
};

// "WsItem(kind=error, close_code=1009, description=message too big)" and the like;
// a frame's payload is shown by its size only (head and data together).
std::string to_string(const WsItem& item);

// How many leading bytes of a binary frame go to WsItem::head; 0 leaves the
// frame whole in WsItem::data. Must not exceed the frame's size.
using FrameHeadSplitter = std::size_t (*)(ruvo::ByteView frame);

// Host text and port of the socket's peer.
struct PeerAddress {
  std::string host;
  std::uint16_t port = 0;
};

// Closes the client session that opened a WebSocket (the socket under it).
using SessionCloser = std::function<boost::asio::awaitable<void>()>;

class WsTransport {
 public:
  virtual ~WsTransport() = default;

  virtual boost::asio::any_io_executor get_executor() = 0;

  // The next item. Failures of the socket come back as items of kind error,
  // and every item after the socket has gone is of kind closed; only
  // cancellation of the caller is thrown.
  virtual boost::asio::awaitable<WsItem> receive() = 0;

  // Sends one binary frame; fails with boost::system::system_error.
  virtual boost::asio::awaitable<void> send_binary(ruvo::Bytes payload) = 0;

  // Sends one binary frame made of `head` followed by `body`, so that a
  // large payload goes out without first being copied behind its header.
  // `body` must stay unchanged until the send has ended. This form joins
  // the two and calls send_binary.
  virtual boost::asio::awaitable<void> send_binary_parts(ruvo::Bytes head, const ruvo::Bytes& body);

  // From now on, binary frames received are split by `splitter` as they are
  // taken from the socket, so a receiver that strips a header of its own
  // gets the rest in a buffer of its own without moving it. Frames received
  // before the call may still come whole. This form does nothing (frames
  // always come whole).
  virtual void split_binary_frames(FrameHeadSplitter splitter);

  // Sends a close frame with `code` and `reason` and waits until the facility
  // has finished closing (bounded by the facility's own time limit); fails
  // with boost::system::system_error.
  virtual boost::asio::awaitable<void> close(std::uint16_t code, std::string reason) = 0;

  // True once the WebSocket is closed (by either side) or has failed.
  virtual bool closed() const = 0;

  // The socket's peer, or nullopt once the socket has gone.
  virtual std::optional<PeerAddress> peer_address() const = 0;

  // The TLS protocol version name ("TLSv1.3"), or nullopt without TLS.
  virtual std::optional<std::string> tls_version() const = 0;
};

}  // namespace ruvo::server
