#pragma once
// What the RPC server needs of the service it serves, as abstract classes
// (routes are found at run time):
//
// - Endpoint: one asynchronous operation from a request (a JSON object) to a
//   result object; null stands for "nothing" (the adapters make it {}).
// - RpcPeerServer: the node's peer server as the connection endpoints use it.
// - RpcServiceNode: the node behind an RPC API.
// - RpcApi: the RPC API object of one service: its name, its node, its
//   routes and its formatter of state changes.
//
// Ownership: the service owns its API, node and peer server; the RPC server
// only refers to them, and they must outlive it. Thread: the event loop's.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ruvo/daemon/ws_message.hpp"
#include "ruvo/protocols/node_type.hpp"
#include "ruvo/types/peer_info.hpp"

namespace ruvo::server {
class PeerConnection;
}

namespace ruvo::rpc {

using Json = nlohmann::ordered_json;
using EndpointResult = Json;
using Endpoint = std::function<boost::asio::awaitable<EndpointResult>(const Json& request)>;
// Path -> endpoint, in the order the API lists them.
using Routes = std::vector<std::pair<std::string, Endpoint>>;

// Receives the node's state changes: the change's name and optional details.
using StateChangedCallback = std::function<void(const std::string& change, const std::optional<Json>& change_data)>;

// Awaited with a connection the peer server has just established.
using ConnectCallback = std::function<boost::asio::awaitable<void>(std::shared_ptr<server::PeerConnection>)>;

class RpcPeerServer {
 public:
  virtual ~RpcPeerServer() = default;
  // The open connections (of `node_type` only, when given), in the server's order.
  virtual std::vector<std::shared_ptr<server::PeerConnection>> get_connections(
      std::optional<protocols::NodeType> node_type = std::nullopt) const = 0;
  // Dials `target`; true when the connection is up. Failures are the
  // server's (logged there) and give false.
  virtual boost::asio::awaitable<bool> start_client(types::PeerInfo target, ConnectCallback on_connect) = 0;
};

class RpcServiceNode {
 public:
  virtual ~RpcServiceNode() = default;
  // The node's peer server; null when it has none. A node may fail here
  // instead (the harvester: "server not assigned").
  virtual RpcPeerServer* server() = 0;
  // The node's connection entries (see default_get_connections).
  virtual Json get_connections(std::optional<protocols::NodeType> request_node_type) = 0;
  // Handed to start_client by "/open_connection"; empty: no callback.
  virtual ConnectCallback on_connect() { return {}; }
  // An empty callback unregisters the previous one.
  virtual void _set_state_changed_callback(StateChangedCallback callback) = 0;
};

class RpcApi {
 public:
  virtual ~RpcApi() = default;
  virtual std::string service_name() const = 0;
  virtual RpcServiceNode& service() = 0;
  // Asked anew each time the server needs the table.
  virtual Routes get_routes() = 0;
  // The messages for the daemon that one state change gives; none by default.
  virtual boost::asio::awaitable<std::vector<daemon::WsRpcMessage>> _state_changed(
      const std::string& change, const std::optional<Json>& change_data);
};

}  // namespace ruvo::rpc
