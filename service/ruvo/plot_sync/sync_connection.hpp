#pragma once
// SyncConnection: what the plot-sync sender needs of the link to the pool.
// The harvester hands the sender the real pool connection through
// pool_sync_connection() (pool_sync_connection.hpp); tests hand it a fake.
//
// Threads: every member is called on the event loop that runs the link; the
// sender never calls it from the plot-refresh thread.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ruvo/protocols/node_type.hpp"
#include "ruvo/protocols/outbound_message.hpp"

namespace ruvo::plot_sync {

class SyncConnection {
 public:
  virtual ~SyncConnection() = default;

  // The node type the peer gave in its handshake; nullopt until the
  // handshake has completed.
  virtual std::optional<protocols::NodeType> connection_type() const = 0;
  // The peer's node id ("" when the link has none).
  virtual std::string peer_node_id() const = 0;
  // True once the link has closed.
  virtual bool closed() const = 0;
  // Queues `message` for sending: false at once (nothing queued) when the
  // link is closed, else true. True means queued, not delivered.
  virtual boost::asio::awaitable<bool> send_message(protocols::Message message) = 0;
  // A readable description for log lines; nothing parses it.
  virtual std::string text() const = 0;
};

}  // namespace ruvo::plot_sync
