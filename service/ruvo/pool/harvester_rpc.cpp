/*
 * Adapts the harvester and its pool client to the interfaces the RPC server works with. Calls are
 * passed straight on to the wrapped objects, and callbacks are converted between the general
 * connection type and the pool's own. The node creates its peer adapter on the first request for
 * it and then keeps it.
 */
#include "ruvo/pool/harvester_rpc.hpp"

#include "ruvo/rpc/rpc_server.hpp"
#include "ruvo/server/harvester_server.hpp"

namespace ruvo::pool {

std::vector<std::shared_ptr<server::PeerConnection>> HarvesterPeerServer::get_connections(
    std::optional<protocols::NodeType> node_type) const {
  std::vector<std::shared_ptr<server::PeerConnection>> out;
  for (auto& connection : server_.get_connections())
    if (!node_type || connection->connection_type() == node_type) out.push_back(connection);
  return out;
}

boost::asio::awaitable<bool> HarvesterPeerServer::start_client(types::PeerInfo target, rpc::ConnectCallback on_connect) {
  server::ConnectionCallback2 callback;
  // An empty on_connect leaves `callback` empty too. Wrapping it regardless would give a callable
  // that throws when invoked.
  if (on_connect) {
    callback = [on_connect](std::shared_ptr<server::WSRuvoConnection2> connection) { return on_connect(connection); };
  }
  co_return co_await server_.start_client(std::move(target), std::move(callback));
}

nlohmann::ordered_json Harvester::get_connections(std::optional<protocols::NodeType> request_node_type) const {
  // This adapter lives for the one call only and is separate from the one HarvesterRpcNode keeps.
  const HarvesterPeerServer peer_server(server());
  return rpc::default_get_connections(peer_server, request_node_type);
}

rpc::RpcPeerServer* HarvesterRpcNode::server() {
  // Fetched first on every call, so an unassigned server throws before an adapter is made.
  server::HarvesterServer& pool_client = harvester_.server();
  if (!peer_server_) peer_server_.emplace(pool_client);
  return &*peer_server_;
}

rpc::Json HarvesterRpcNode::get_connections(std::optional<protocols::NodeType> request_node_type) {
  return harvester_.get_connections(request_node_type);
}

rpc::ConnectCallback HarvesterRpcNode::on_connect() {
  // The callback captures the harvester and not this node, so it may outlive the node but not the
  // harvester.
  Harvester* harvester = &harvester_;
  return [harvester](std::shared_ptr<server::PeerConnection> connection) {
    return harvester->on_connect(std::dynamic_pointer_cast<server::WSRuvoConnection2>(connection));
  };
}

void HarvesterRpcNode::_set_state_changed_callback(rpc::StateChangedCallback callback) {
  harvester_._set_state_changed_callback(std::move(callback));
}

}  // namespace ruvo::pool
