#pragma once
// The harvester node as the RPC server sees it: its pool client as the
// node's peer server (HarvesterPeerServer) and the node itself
// (HarvesterRpcNode). The connection entries of Harvester::get_connections
// come from here too.
//
// Both refer to (do not own) the objects they wrap, which must outlive
// them. Thread: the event loop's.

#include <memory>
#include <optional>

#include "ruvo/pool/harvester.hpp"
#include "ruvo/rpc/rpc_interfaces.hpp"

namespace ruvo::pool {

class HarvesterPeerServer final : public rpc::RpcPeerServer {
 public:
  explicit HarvesterPeerServer(server::HarvesterServer& server) : server_(server) {}
  // The pool connections, of `node_type` only when given.
  std::vector<std::shared_ptr<server::PeerConnection>> get_connections(
      std::optional<protocols::NodeType> node_type = std::nullopt) const override;
  boost::asio::awaitable<bool> start_client(types::PeerInfo target, rpc::ConnectCallback on_connect) override;

 private:
  server::HarvesterServer& server_;
};

class HarvesterRpcNode final : public rpc::RpcServiceNode {
 public:
  explicit HarvesterRpcNode(Harvester& harvester) : harvester_(harvester) {}
  // Fails with the node's "server not assigned" before set_server.
  rpc::RpcPeerServer* server() override;
  rpc::Json get_connections(std::optional<protocols::NodeType> request_node_type) override;
  // Reports "add_connection", as the node does for every new pool connection.
  rpc::ConnectCallback on_connect() override;
  void _set_state_changed_callback(rpc::StateChangedCallback callback) override;

 private:
  Harvester& harvester_;
  std::optional<HarvesterPeerServer> peer_server_;
};

}  // namespace ruvo::pool
