/*
 * Lets plot-sync code drive a pool connection through the SyncConnection interface: the factory
 * rejects null once, and the file-local adapter it returns then dereferences the pointer without
 * checking again.
 */
#include "ruvo/plot_sync/pool_sync_connection.hpp"

#include <utility>

#include "base/error_kinds.hpp"
#include "ruvo/server/pool_ws_connection.hpp"

namespace ruvo::plot_sync {

namespace {

class PoolSyncConnection final : public SyncConnection {
 public:
  explicit PoolSyncConnection(std::shared_ptr<server::WSRuvoConnection2> connection)
      : connection_(std::move(connection)) {}

  std::optional<protocols::NodeType> connection_type() const override { return connection_->connection_type(); }
  std::string peer_node_id() const override { return connection_->peer_node_id(); }
  bool closed() const override { return connection_->closed(); }
  // The coroutine frame owns the message but holds only `this`, so the adapter must stay alive
  // until the awaitable completes.
  boost::asio::awaitable<bool> send_message(protocols::Message message) override {
    co_return co_await connection_->send_message(std::move(message));
  }
  std::string text() const override { return connection_->text(); }

 private:
  // Set once and never null; a closed link's object stays alive here, so closed() can still be
  // asked.
  std::shared_ptr<server::WSRuvoConnection2> connection_;
};

}  // namespace

std::shared_ptr<SyncConnection> pool_sync_connection(std::shared_ptr<server::WSRuvoConnection2> connection) {
  // Checked before the move, since the constructor accepts null and the first forwarded call would
  // dereference it.
  if (!connection) throw ruvo::ValueError("pool_sync_connection: connection must not be null");
  return std::make_shared<PoolSyncConnection>(std::move(connection));
}

}  // namespace ruvo::plot_sync
