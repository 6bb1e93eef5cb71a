// RuvoServer on loopback with real TLS: servers of this process dial one
// another (their certificates made by the test CA of PeerCertificates), and a
// raw peer opened from 127.0.0.2 plays a node that may be banned (localhost
// never is).

#include "ruvo/server/ruvo_server.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <unordered_set>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ruvo/protocols/harvester_protocol.hpp"
#include "ruvo/server/async_queue.hpp"
#include "ruvo/server/beast_ws_transport.hpp"
#include "ruvo/server/tls_contexts.hpp"
#include "ruvo/util/task_referencer.hpp"
#include "support/io_test_loop.hpp"
#include "support/log_capture.hpp"
#include "support/manual_scheduler.hpp"
#include "support/peer_node/peer_certificates.hpp"
#include "support/scripted_transport.hpp"
#include "support/test_paths.hpp"

namespace ruvo::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using protocols::Message;
using protocols::NodeType;
using T = protocols::ProtocolMessageTypes;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using util::Err;

// Records the one-way messages it is sent.
class RecordingApi final : public ApiProtocol {
 public:
  explicit RecordingApi(std::string_view name) : log_(ruvo::get_logger(name)) {}
  asio::awaitable<void> new_signage_point_harvester(protocols::NewSignagePointHarvester message, PeerConnection&) {
    // Arrival order is kept, so a test that sends indices 1 and 2 in one batch can compare
    // `received` with {1, 2} and check delivery and order at once.
    received.push_back(message.signage_point_index.value());
    co_return;
  }
  // Answers with one failed file name: the number of requests so far.
  asio::awaitable<protocols::Message> request_plots(protocols::RequestPlots) {
    // The count goes up before it is put into the reply, so the first request is answered with "1"
    // and the second with "2". CallApiOfSpecificAsksThatPeerOnly relies on this to see that a
    // reply belongs to its own request and not to an earlier one.
    ++plot_requests;
    protocols::RespondPlots reply;
    reply.failed_to_open_filenames.push_back(std::to_string(plot_requests));
    co_return protocols::make_msg(T::respond_plots, reply);
  }
  // Registered so that a reply of this type decodes as its record.
  asio::awaitable<void> respond_plots(protocols::RespondPlots) { co_return; }
  static const ApiMetadata& class_metadata() {
    // Built on the first call and kept until the process ends. every_type hands out pointers to
    // this object, so it must stay a static and not become a value returned by copy.
    static const ApiMetadata metadata = ApiMetadata::of<RecordingApi>(
        {RUVO_API_HANDLER(RecordingApi, new_signage_point_harvester), RUVO_API_HANDLER(RecordingApi, request_plots),
         RUVO_API_HANDLER(RecordingApi, respond_plots)});
    return metadata;
  }
  const Logger& log() const override { return log_; }
  const ApiMetadata& metadata() const override { return class_metadata(); }
  bool ready() const override { return true; }

  std::vector<int> received;
  int plot_requests = 0;

 private:
  Logger log_;
};

// Maps seven node types to the same handler table, so a message decodes the same way whichever of
// them the remote side claims to be. The map holds pointers to the static inside class_metadata,
// which outlives the servers and connections that are given a copy of the map.
ClassForType every_type() {
  ClassForType out;
  for (NodeType type : {NodeType::FULL_NODE, NodeType::HARVESTER, NodeType::FARMER, NodeType::TIMELORD,
                        NodeType::INTRODUCER, NodeType::WALLET, NodeType::DATA_LAYER})
    out[type] = &RecordingApi::class_metadata();
  return out;
}

// The index must fit in a uint8, which the small numbers of these tests do. fail_handshakes also
// uses this message as a well-formed first message that is not a handshake.
Message signage_point(int index) {
  protocols::NewSignagePointHarvester record{};
  record.signage_point_index = qvrx_rs::uint8(index);
  return protocols::make_msg(T::new_signage_point_harvester, record);
}

std::string log_text(const quorvex::test::LogCapture& capture) {
  std::string out;
  // Each line ends with a newline, the last one too, so a search for a text without a newline
  // cannot match across two neighbouring log lines.
  for (const auto& line : capture.lines()) out += line.text + "\n";
  return out;
}

// The certificates of every node of this program, made once.
quorvex::test::PeerCertificates& certificates() {
  // The folder is declared before the certificates made in it: statics are destroyed in reverse
  // order, so the directory is still there when `made` goes away.
  static quorvex::test::TempDir folder;
  static quorvex::test::PeerCertificates made(folder.path());
  return made;
}

// Time in seconds that moves when a test adds to it. The servers of a test read the same two
// values through the lambdas set in make(), so one change reaches them all. The wall value decides
// when a ban ends; the monotonic one decides idleness and the interval of paced log lines.
struct Clocks {
  double wall = 1.7e9;
  double monotonic = 1000;
};

// One server of the test: its API, its log and what its node heard.
struct Node {
  std::string name;
  std::unique_ptr<RecordingApi> api;
  std::unique_ptr<quorvex::test::LogCapture> log;
  // Declared after `api` and `log` so that it is destroyed before them: the server holds a plain
  // pointer to the API object.
  std::shared_ptr<RuvoServer> server;
  // Filled by the callback from recorder(), while `disconnected` is filled by the on_disconnect
  // hook set in make(). Both hold shared pointers, so a connection object stays alive here after
  // the server has let go of it.
  std::vector<std::shared_ptr<WSRuvoConnection>> connected;
  std::vector<std::shared_ptr<WSRuvoConnection>> disconnected;
  quorvex::test::PeerCredentials credentials;

  std::string logs() const { return log_text(*log); }
  types::PeerInfo address(const char* host = "127.0.0.2") const { return types::PeerInfo(host, server->get_port().value()); }
};

// What each peer of a flood does: the first three pass the upgrade and fail
// the handshake (and are banned); the others are not banned.
enum class FloodPeer {
  sends_no_handshake_and_drops,  // a message of another type, then the socket goes
  drops,                         // at once, without a TLS close
  leaves_the_close_unanswered,   // no handshake; the socket goes once our close frame is there
  asks_without_a_key,            // an upgrade request without Sec-WebSocket-Key
  speaks_an_old_protocol,        // a harvester's handshake of protocol 0.0.1, then a clean close
  sends_a_cut_handshake,         // a handshake whose record ends early; the socket goes on our close frame
};

// Names the kinds that are not banned, so an enumerator added later counts as banned by default.
// fail_handshakes would then also wait for a ban entry for it, because its own special branches
// are for the same three kinds.
bool is_banned_for(FloodPeer kind) {
  return kind != FloodPeer::asks_without_a_key && kind != FloodPeer::speaks_an_old_protocol &&
         kind != FloodPeer::sends_a_cut_handshake;
}

// The web server's sessions (one per inbound connection until its handler
// has ended) that are not among `before`.
std::size_t sessions_since(const std::set<std::uint64_t>& before) {
  std::size_t count = 0;
  // The task table belongs to the whole process and may hold sessions that this test did not open
  // in the period it looks at. Leaving out the ids in `before` keeps those from being counted.
  for (const auto& [id, info] : util::global_task_referencer().tasks())
    if (info.task->name() == "web server session" && !before.contains(id)) ++count;
  return count;
}

// Taken before the first connection whose session is to be counted: a session already running at
// that moment is in the set, and sessions_since would pass over it.
std::set<std::uint64_t> task_ids() {
  std::set<std::uint64_t> ids;
  for (const auto& [id, info] : util::global_task_referencer().tasks()) ids.insert(id);
  return ids;
}

// Says how make() builds a node; the defaults give a listening full node on "testnet". Tests fill
// it with designated initialisers, which C++20 wants in declaration order, so moving a field
// breaks calls that name it together with its neighbours.
struct NodeSpec {
  // Chooses the credentials. Two nodes with the same name here present the same certificate and so
  // have the same node id, which is how the test of a peer with our own certificate gets its twin.
  std::string certificate = "a";
  NodeType type = NodeType::FULL_NODE;
  std::string network = "testnet";
  // When false, the server gets no port at all: it can dial, listening() stays false and
  // get_port() throws.
  bool listens = true;
  bool crawl = false;
  // Written over the configuration that comes with the certificate. Values go in as text, numbers
  // included, so these tests also exercise the reading of numbers from strings.
  std::vector<std::pair<std::string, std::string>> config;
  std::vector<std::string> exempt;
  std::vector<std::string> trusted_cidrs;
  std::chrono::milliseconds handshake_time_limit = 30s;
};

class RuvoServerTest : public ::testing::Test {
 protected:
  // Runs for every test of the fixture, also when the test has shut its server down already or has
  // never started it, so close_all and await_closed are called on servers in either state. All
  // servers are told to close before the first is awaited: they are each other's peers, and this
  // way both ends of a connection are closing at once.
  void TearDown() override {
    run([&]() -> asio::awaitable<void> {
      for (auto& node : nodes_) node->server->close_all();
      for (auto& node : nodes_) co_await node->server->await_closed();
    });
  }

  // Creates the node but does not start it. The reference stays valid while later nodes are made,
  // because nodes_ holds pointers and a growing vector moves those, not the nodes. If
  // RuvoServer::create throws, the node has not been added yet, so TearDown does not meet a node
  // without a server.
  Node& make(const NodeSpec& spec) {
    auto node = std::make_unique<Node>();
    // The position in nodes_ makes the logger name unique even when two nodes share a certificate:
    // the twins of "a" become ruvo.server.server.0.a and ruvo.server.server.1.a, and each has its
    // own captured log.
    node->name = "ruvo.server.server." + std::to_string(nodes_.size()) + "." + spec.certificate;
    node->api = std::make_unique<RecordingApi>(node->name + ".api");
    // In place before the server is created, so that lines written during its construction can be
    // captured too.
    node->log = std::make_unique<quorvex::test::LogCapture>(node->name);
    node->credentials = certificates().node(spec.certificate);
    RuvoServerArgs args;
    args.executor = io_.get_executor();
    // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
    // number is known once the server has started, and address() asks for it then.
    if (spec.listens) args.port = 0;
    args.api = node->api.get();
    args.local_type = spec.type;
    args.network_id = spec.network;
    args.capabilities = {{qvrx_rs::uint16(1), "1"}};
    args.root_path = node->credentials.root;
    // A YAML::Node is a handle, and copies of it share their contents. Without the clone, the
    // entries set below would be written into the configuration inside node->credentials as well,
    // and into whatever else shares it.
    args.config = YAML::Clone(node->credentials.config);
    for (const auto& [key, value] : spec.config) args.config[key] = value;
    // push_back turns an absent key into a sequence, so nothing has to be prepared first. With an
    // empty list the loop does not run and the key keeps whatever the credentials' configuration
    // had.
    for (const auto& network : spec.exempt) args.config["exempt_peer_networks"].push_back(network);
    for (const auto& network : spec.trusted_cidrs) args.config["trusted_cidrs"].push_back(network);
    args.private_ca_crt_key = node->credentials.private_ca;
    args.ruvo_ca_crt_key = node->credentials.ruvo_ca;
    args.class_for_type = every_type();
    args.name = node->name;
    args.node.crawl = spec.crawl;
    // Taken before the unique_ptr is moved into nodes_. The move changes the owner and not the
    // address, so the hook below and the returned reference go on pointing at the same node.
    Node* raw = node.get();
    args.node.on_disconnect = [raw](std::shared_ptr<WSRuvoConnection> connection) -> asio::awaitable<void> {
      raw->disconnected.push_back(connection);
      co_return;
    };
    // The clean-up passes run on real time, and 50 ms lets a test wait for one briefly. Whether a
    // peer is idle is decided by clocks_.monotonic, so these short intervals close nobody by
    // themselves.
    args.timings.gc_interval = 50ms;
    args.timings.crawler_gc_interval = 50ms;
    args.timings.close_wait_limit = 5s;
    args.timings.connection.close_grace = 200ms;
    args.timings.connection.handshake_time_limit = spec.handshake_time_limit;
    // The lambdas read the fixture's clocks at the moment of the call, so a test that changes
    // clocks_ in the middle of run() changes the time for servers that are already running.
    args.clocks.wall = [this] { return clocks_.wall; };
    args.clocks.monotonic = [this] { return clocks_.monotonic; };
    args.paced_log_scheduler = log_timers_.scheduler();
    node->server = RuvoServer::create(std::move(args));
    nodes_.push_back(std::move(node));
    return *raw;
  }

  ConnectionCallback recorder(Node& node) {
    Node* raw = &node;
    // A coroutine lambda keeps its captures in the closure and not in the coroutine frame, so the
    // callback object has to live until the coroutine it returned has finished. In co_await
    // start_client(..., recorder(b)) the temporary lives to the end of the full expression, which
    // includes the wait.
    return [raw](std::shared_ptr<WSRuvoConnection> connection) -> asio::awaitable<void> {
      raw->connected.push_back(connection);
      co_return;
    };
  }

  // Inbound connections then show up in node.connected. For a node that does not listen this opens
  // no port but still starts the clean-up task.
  asio::awaitable<void> start(Node& node) { co_await node.server->start(false, recorder(node)); }

  // Blocks until the body has finished, so code after it sees the final state. The bodies are
  // coroutines, where the plain return inside gtest's ASSERT_ macros does not compile; they use
  // EXPECT_ and then co_return when it makes no sense to go on.
  void run(const std::function<asio::awaitable<void>()>& body, std::chrono::seconds limit = 60s) {
    quorvex::test::run_to_end(io_, body, limit);
  }

  std::shared_ptr<asio::ssl::context> context_for(const quorvex::test::PeerCredentials& credentials) {
    auto context = std::make_shared<asio::ssl::context>(
        ssl_context_for_client(credentials.ruvo_ca.first, credentials.ruvo_ca.second, credentials.public_crt,
                               credentials.root / "public.key", false));
    // raw_websocket drops its own pointer when its coroutine ends, while the stream it returned
    // lives on. The fixture therefore keeps the context until the end of the test.
    contexts_.push_back(context);
    return context;
  }

  // For identities held in memory, as make_network_identity creates them. The server's certificate
  // is checked against the same test CA as in the other overload, so the two kinds of raw peer
  // differ in where their own certificate comes from.
  std::shared_ptr<asio::ssl::context> context_for(const quorvex::test::PemIdentity& identity) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    context->use_certificate_chain(asio::buffer(identity.certificate));
    context->use_private_key(asio::buffer(identity.key), asio::ssl::context::pem);
    context->load_verify_file((certificates().folder() / "ca" / "ruvo_ca.crt").string());
    context->set_verify_mode(asio::ssl::verify_peer);
    contexts_.push_back(context);
    return context;
  }

  // A peer that opens its TCP connection from `from` (127.0.0.2 by default:
  // a host that may be banned), presenting the certificate of `credentials`;
  // null when the server refused it (`failure` says how).
  template <class Identity>
  asio::awaitable<std::shared_ptr<BeastWsTransport>> raw_peer(const Node& server_node, const Identity& identity,
                                                              boost::system::error_code& failure,
                                                              const char* from = "127.0.0.2") {
    auto ws = co_await raw_websocket(server_node, identity, failure, from);
    if (!ws) co_return nullptr;
    BeastWsOptions options;
    options.heartbeat = 0ms;
    co_return BeastWsTransport::create(std::move(*ws), options);
  }

  // `count` peers from 127.0.0.1 that have sent `server_node` their handshake
  // and read its answer; fewer when one cannot connect.
  asio::awaitable<std::vector<std::shared_ptr<WsStream>>> handshaken_raw_peers(const Node& server_node,
                                                                                int count) {
    // Network and version must match the server's: "testnet" is the default of NodeSpec, and
    // 0.0.36 is what the servers report as their own in the version mismatch line. Another network
    // would get the peer refused, and another version would add that line to the log.
    const protocols::Handshake ours{"testnet", "0.0.36", "raw 1", qvrx_rs::uint16(8444), qvrx_rs::uint8(1),
                                    {{qvrx_rs::uint16(1), "1"}}};
    const auto handshake = util::to_bytes(protocols::make_msg(T::handshake, ours));
    std::vector<std::shared_ptr<WsStream>> peers;
    for (int i = 0; i < count; ++i) {
      boost::system::error_code failure;
      // A new identity for each peer gives each its own node id. With one shared certificate the
      // peers would look like a single node connecting again, and the server would not hold
      // `count` connections.
      const auto identity = quorvex::test::make_network_identity(certificates());
      // Becomes a shared pointer here because drop_the_socket_on_our_close lets the pending wait
      // own the stream together with the caller.
      std::shared_ptr<WsStream> ws = co_await raw_websocket(server_node, identity, failure, "127.0.0.1");
      EXPECT_TRUE(ws) << failure.message();
      if (!ws) co_return peers;
      ws->binary(true);
      co_await ws->async_write(asio::buffer(handshake.data(), handshake.size()), asio::use_awaitable);
      beast::flat_buffer answer;
      // Takes the server's answer off the socket, so the next thing to arrive can be its close
      // frame, which drop_the_socket_on_our_close waits for. The answer does not show that the
      // server has registered the connection yet; callers poll get_connections() for that.
      co_await ws->async_read(answer, asio::use_awaitable);
      peers.push_back(std::move(ws));
    }
    co_return peers;
  }

  // Makes `peers` close their socket as soon as anything (our close frame)
  // comes, counting each such drop in `dropped` (shared with the waits, which
  // may outlive a test that fails).
  static void drop_the_socket_on_our_close(const std::vector<std::shared_ptr<WsStream>>& peers,
                                           const std::shared_ptr<int>& dropped) {
    for (const auto& ws : peers) {
      // Waits for the socket to become readable without reading from it, so the close frame stays
      // unprocessed and Beast does not answer it. The handler holds `ws`, which keeps the stream
      // alive until the wait is over.
      beast::get_lowest_layer(*ws).socket().async_wait(asio::ip::tcp::socket::wait_read,
                                                       [ws, dropped](boost::system::error_code) {
                                                         // Closes the TCP socket underneath, with neither a
                                                         // WebSocket close nor a TLS close. The server is
                                                         // left waiting for an answer that does not come, and
                                                         // so its own close fails.
                                                         beast::get_lowest_layer(*ws).socket().close();
                                                         ++*dropped;
                                                       });
    }
  }

  // raw_peer's WebSocket alone: nothing reads it (nor answers a close).
  // Without `upgrade`, it stops after TLS (nothing sent on it yet).
  template <class Identity>
  asio::awaitable<std::unique_ptr<WsStream>> raw_websocket(const Node& server_node, const Identity& identity,
                                                           boost::system::error_code& failure,
                                                           const char* from = "127.0.0.2", bool upgrade = true) {
    auto context = context_for(identity);
    auto ws = std::make_unique<WsStream>(io_.get_executor(), *context);
    auto& socket = beast::get_lowest_layer(*ws).socket();
    // Opened and bound by hand before the connect, because the source address is what the server
    // takes as the peer's host; port 0 leaves the source port to the system. Both calls stand
    // outside the try, so a machine that cannot bind this address fails the test with an exception
    // and is not mistaken for a server that refused the peer.
    socket.open(asio::ip::tcp::v4());
    socket.bind(asio::ip::tcp::endpoint(asio::ip::make_address(from), 0));
    // A refusal can show at the connect, in the TLS handshake or as a failed upgrade, depending on
    // how far the server let the peer come. The three end the same way: a null result with the
    // reason in `failure`.
    try {
      co_await socket.async_connect(
          asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_node.server->get_port().value()),
          asio::use_awaitable);
      co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
      if (upgrade) co_await ws->async_handshake("127.0.0.1", "/ws", asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      failure = e.code();
      co_return nullptr;
    }
    co_return ws;
  }

  // An upgrade request on "/ws" without Sec-WebSocket-Key; ends when the
  // server has dropped the connection (after its line).
  asio::awaitable<void> ask_without_a_key(const Node& server_node) {
    boost::system::error_code failure;
    // Stops after TLS, because Beast's client handshake would add the key by itself. The request
    // is written by hand on the TLS stream instead.
    auto ws = co_await raw_websocket(server_node, certificates().node("b"), failure, "127.0.0.2", false);
    EXPECT_TRUE(ws) << failure.message();
    if (!ws) co_return;
    auto& tls = ws->next_layer();
    http::request<http::empty_body> request{http::verb::get, "/ws", 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::connection, "upgrade");
    // The usual upgrade fields are present, so the absent key is the one reason the server has to
    // reject the request.
    request.set(http::field::sec_websocket_version, "13");
    co_await http::async_write(tls, request, asio::use_awaitable);
    char byte = 0;
    // Throws away whatever the server answers and runs until the stream ends. as_tuple hands the
    // error back as a value, so the expected end of the stream does not leave the coroutine as an
    // exception.
    for (;;) {
      auto [error, read] = co_await tls.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
      (void)read;
      if (error) break;
    }
  }

  // A harvester's handshake of an old protocol version; once the server has
  // answered (after its line), a clean close, and the server drops the
  // connection.
  asio::awaitable<void> speak_an_old_protocol(Node& server_node, int index) {
    boost::system::error_code failure;
    auto ws = co_await raw_websocket(server_node, certificates().node("b"), failure);
    EXPECT_TRUE(ws) << failure.message();
    if (!ws) co_return;
    // The network is the right one and only the version is old, so the server writes its mismatch
    // line and registers the peer all the same. The harvester type appears in that line as
    // remote_type=2, which the flood case expects.
    const protocols::Handshake old{"testnet",
                                   "0.0.1",
                                   "raw " + std::to_string(index),
                                   qvrx_rs::uint16(8444),
                                   qvrx_rs::uint8(protocols::node_type_value(NodeType::HARVESTER)),
                                   {{qvrx_rs::uint16(1), "1"}}};
    ws->binary(true);
    const auto bytes = util::to_bytes(protocols::make_msg(T::handshake, old));
    co_await ws->async_write(asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
    beast::flat_buffer answer;
    co_await ws->async_read(answer, asio::use_awaitable);
    // Counts on this peer being the server's only connection. That holds in a flood because each
    // peer waits for an empty table before it returns, and the next one starts after that.
    const auto registered = [&] { return server_node.server->get_connections().size() == 1; };
    EXPECT_TRUE(co_await quorvex::test::eventually(registered, 10s));
    // Sent once the peer is registered, so that the server closes a connection it knows and writes
    // the "Connection closed" line for it. Beast's close sends the frame and then waits for the
    // server's own close frame.
    co_await ws->async_close(websocket::close_code::normal, asio::use_awaitable);
    // The next peer of the flood presents the same certificate and waits for a table of size one,
    // so this one has to be out of the table first.
    const auto dropped = [&] { return server_node.server->get_connections().empty(); };
    EXPECT_TRUE(co_await quorvex::test::eventually(dropped, 10s));
  }

  // A network-id string of 7 bytes of which 1 came: the record ends early.
  asio::awaitable<void> send_a_cut_handshake(Node& server_node) {
    boost::system::error_code failure;
    auto ws = co_await raw_websocket(server_node, certificates().node("b"), failure);
    EXPECT_TRUE(ws) << failure.message();
    if (!ws) co_return;
    ws->binary(true);
    // The four bytes 0, 0, 0, 7 are the length and 't' is the one character that came, which makes
    // the 5 bytes named in the expected log line. The envelope built by make_msg is whole, so it
    // is the handshake record inside it that fails to decode.
    const auto bytes = util::to_bytes(protocols::make_msg(T::handshake, ruvo::Bytes{0, 0, 0, 7, 't'}));
    co_await ws->async_write(asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
    auto& socket = beast::get_lowest_layer(*ws).socket();
    // Readable means that the server's close frame has come. It is left unread and unanswered, so
    // the server's close fails as well and adds the "Exception closing" lines of this case.
    co_await socket.async_wait(asio::ip::tcp::socket::wait_read, asio::use_awaitable);
    socket.close();
  }

  // `peers` peers from 127.0.0.2 one after the other, each failing its
  // handshake as `kind` says; one that is banned is so before the next comes
  // (which the wall clock then lets in). Ends once the last one's lines are
  // in.
  asio::awaitable<void> fail_handshakes(Node& server_node, FloodPeer kind, int peers) {
    // Taken before the first peer, so that `handled` looks at the sessions of this flood alone.
    const std::set<std::uint64_t> tasks_before = task_ids();
    // Each connection's handler has ended, its lines written.
    const auto handled = [&] { return sessions_since(tasks_before) == 0; };
    for (int i = 0; i < peers; ++i) {
      if (kind == FloodPeer::sends_a_cut_handshake) {
        co_await send_a_cut_handshake(server_node);
        // This kind leaves no ban to wait for, so the end of the server's session tells that its
        // lines are written and the next peer may come.
        EXPECT_TRUE(co_await quorvex::test::eventually(handled, 10s));
        continue;
      }
      if (kind == FloodPeer::asks_without_a_key) {
        co_await ask_without_a_key(server_node);
        continue;
      }
      if (kind == FloodPeer::speaks_an_old_protocol) {
        co_await speak_an_old_protocol(server_node, i);
        continue;
      }
      boost::system::error_code failure;
      auto ws = co_await raw_websocket(server_node, certificates().node("b"), failure);
      EXPECT_TRUE(ws) << failure.message();
      if (!ws) co_return;
      auto& socket = beast::get_lowest_layer(*ws).socket();
      // A peer that "drops" sends nothing at all. The other two kinds send a valid message of the
      // wrong type, so the server sees a first message that is no handshake.
      if (kind != FloodPeer::drops) {
        ws->binary(true);
        const auto bytes = util::to_bytes(signage_point(i));
        co_await ws->async_write(asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
      }
      // Lets the server get as far as its close frame before the socket goes. Without the wait
      // this kind would behave like sends_no_handshake_and_drops.
      if (kind == FloodPeer::leaves_the_close_unanswered)
        co_await socket.async_wait(asio::ip::tcp::socket::wait_read, asio::use_awaitable);
      socket.close();
      // Worked out before the clock moves, so it equals the server's own value exactly. From a
      // wall clock of 1700000000 and a ban of 10 seconds the first ban ends at 1700000010; the
      // clock then goes to 1700000011 and the second ends at 1700000021. Comparing the end and not
      // just the presence of an entry tells the new ban from the old one.
      const double ban_end = clocks_.wall + RuvoServer::invalid_protocol_ban_seconds;
      const auto& bans = server_node.server->banned_peers().entries();
      EXPECT_TRUE(co_await quorvex::test::eventually(
          [&] {
            const auto entry = bans.find("127.0.0.2");
            return entry != bans.end() && entry->second == ban_end;
          },
          10s));
      // One second past the end of the ban, so that the next peer is let in. It is skipped after
      // the last peer, because the refused attempt below needs a ban that still holds.
      if (i + 1 < peers) clocks_.wall += RuvoServer::invalid_protocol_ban_seconds + 1;
    }
    if (is_banned_for(kind)) {
      // Refused before the upgrade (still banned): a TLS handshake and a
      // request later than the last failure, whose lines follow its ban
      // without waiting on the network.
      boost::system::error_code refused;
      EXPECT_FALSE(co_await raw_websocket(server_node, certificates().node("b"), refused));
    }
    // The expected lines include some that are written while a connection is being wound up, after
    // its ban. Waiting for the sessions to end makes sure that a caller copying the log next gets
    // those too.
    EXPECT_TRUE(co_await quorvex::test::eventually(handled, 10s));
  }

  // The raw peer's handshake as a connection of its own.
  std::shared_ptr<WSRuvoConnection> raw_connection(std::shared_ptr<BeastWsTransport> ws, Node& owner) {
    WSRuvoConnection::CreateArgs args;
    args.local_type = NodeType::FULL_NODE;
    args.ws = ws;
    // The node's own API object also serves this test-side end, so a message that the server sends
    // to this peer is recorded in the same node's `received`.
    args.api = owner.api.get();
    args.server_port = 8444;
    args.log = ruvo::get_logger(owner.name + ".raw");
    args.is_outbound = true;
    args.class_for_type = every_type();
    return WSRuvoConnection::create(std::move(args));
  }

  // Declared first and so destroyed last: the nodes below own servers and connections that run on
  // its executor. The clocks and log timers likewise outlive nodes_, because the servers refer to
  // them.
  asio::io_context io_;
  Clocks clocks_;
  // The servers' timers of paced lines, run when the test chooses.
  quorvex::test::ManualScheduler log_timers_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<std::shared_ptr<asio::ssl::context>> contexts_;
};

TEST_F(RuvoServerTest, TwoServersDialEachOtherOnce) {
  Node& a = make({.certificate = "a"});
  Node& b = make({.certificate = "b"});
  run([&]() -> asio::awaitable<void> {
    co_await start(a);
    co_await start(b);
    EXPECT_TRUE(co_await b.server->start_client(a.address(), recorder(b)));
    // The dialling side can be finished before the accepting side has run its callback, so `a` is
    // polled before both ends are compared.
    co_await quorvex::test::eventually([&] { return a.connected.size() == 1; }, 5s);
    const auto a_id = quorvex::test::certificate_digest(a.credentials.public_crt);
    const auto b_id = quorvex::test::certificate_digest(b.credentials.public_crt);
    EXPECT_EQ(a.server->node_id(), a_id);
    EXPECT_EQ(b.server->node_id(), b_id);
    const auto outbound = b.server->get_connections(NodeType::FULL_NODE, true);
    const auto inbound = a.server->get_connections(NodeType::FULL_NODE, false);
    EXPECT_EQ(outbound.size(), 1u);
    EXPECT_EQ(inbound.size(), 1u);
    if (outbound.size() == 1 && inbound.size() == 1) {
      EXPECT_EQ(outbound[0]->peer_node_id(), a_id);
      EXPECT_EQ(inbound[0]->peer_node_id(), b_id);
      EXPECT_EQ(inbound[0]->peer_server_port(), b.server->get_port());
    }
    EXPECT_EQ(b.connected.size(), 1u);

    // The same peer again, and each server's own address, are not dialled.
    EXPECT_FALSE(co_await b.server->start_client(a.address(), recorder(b)));
    EXPECT_FALSE(co_await a.server->start_client(b.address("127.0.0.1"), recorder(a)));
    EXPECT_FALSE(co_await a.server->start_client(a.address("127.0.0.1"), recorder(a)));
    EXPECT_EQ(a.server->get_connections().size(), 1u);
    EXPECT_EQ(b.server->get_connections().size(), 1u);
  });
  EXPECT_THAT(b.logs(), HasSubstr("Connected with full_node PeerInfo("));
  EXPECT_THAT(b.logs(), HasSubstr(", duplicate connection"));
  EXPECT_THAT(a.logs(), HasSubstr("cannot connect to 127.0.0.1, duplicate/self connection"));
}

TEST_F(RuvoServerTest, APeerWithOurOwnCertificateIsRefusedWithoutABan) {
  Node& a = make({.certificate = "a"});
  // The same certificate gives the same digest and so the same node id as `a`.
  Node& twin = make({.certificate = "a", .listens = false});
  run([&]() -> asio::awaitable<void> {
    co_await start(a);
    EXPECT_FALSE(co_await twin.server->start_client(a.address(), recorder(twin)));
    // That nothing gets registered cannot be polled for, so the test gives `a` some time in which
    // a wrongly accepted connection would have appeared.
    co_await quorvex::test::pause(100ms);
    EXPECT_TRUE(a.server->get_connections().empty());
    EXPECT_TRUE(twin.server->banned_peers().entries().empty());
  });
  EXPECT_THAT(twin.logs(), HasSubstr("Connected to a node with the same peer ID, disconnecting: "));
  EXPECT_TRUE(a.connected.empty());
}

TEST_F(RuvoServerTest, APeerOfAnotherNetworkIsBannedUntilTheBanEnds) {
  Node& a = make({.certificate = "a"});
  Node& stranger = make({.certificate = "b", .network = "othernet", .listens = false});
  run([&]() -> asio::awaitable<void> {
    co_await start(a);
    EXPECT_FALSE(co_await stranger.server->start_client(a.address(), recorder(stranger)));
    EXPECT_TRUE(stranger.server->banned_peers().is_banned("127.0.0.2"));
    // Fails because of the ban, before a connection is tried; the log line checked next tells this
    // apart from the first failure.
    EXPECT_FALSE(co_await stranger.server->start_client(a.address(), recorder(stranger)));
    EXPECT_THAT(stranger.logs(), HasSubstr("Peer 127.0.0.2 is still banned, not connecting to it"));
    // The ban lasts 10 seconds, so 11 is past its end.
    clocks_.wall += 11;
    EXPECT_FALSE(stranger.server->banned_peers().is_banned("127.0.0.2"));
    // The dial goes out again and fails on the network once more: the end of a ban gives the peer
    // a new attempt and not a pass.
    EXPECT_FALSE(co_await stranger.server->start_client(a.address(), recorder(stranger)));
    co_await quorvex::test::pause(100ms);
    EXPECT_TRUE(a.server->get_connections().empty());
  });
  // Our side refused it (a peer on localhost is never banned); theirs saw
  // the close before any answer.
  EXPECT_THAT(a.logs(), HasSubstr("Incompatible network ID. Maybe the peer is on another network"));
  EXPECT_THAT(a.logs(), HasSubstr("Trying to ban localhost for 10, but will not ban"));
  EXPECT_THAT(stranger.logs(), HasSubstr("Banning 127.0.0.2 for 10 seconds"));
  EXPECT_THAT(stranger.logs(), HasSubstr("Invalid handshake with peer PeerInfo("));
}

TEST_F(RuvoServerTest, ARawPeerOfAnotherNetworkFrom127002IsClosedWith110AndBanned) {
  Node& a = make({.certificate = "a"});
  run([&]() -> asio::awaitable<void> {
    co_await start(a);
    boost::system::error_code failure;
    auto ws = co_await raw_peer(a, certificates().node("b"), failure);
    EXPECT_TRUE(ws) << failure.message();
    if (!ws) co_return;
    // Our handshake by hand, so that we see the server's close frame itself.
    const protocols::Handshake ours{"othernet", "0.0.36", "raw 1", qvrx_rs::uint16(8444), qvrx_rs::uint8(1),
                                    {{qvrx_rs::uint16(1), "1"}}};
    co_await ws->send_binary(util::to_bytes(protocols::make_msg(T::handshake, ours)));
    const WsItem answer = co_await ws->receive();
    EXPECT_EQ(answer.kind, WsItemKind::close) << to_string(answer);
    // 1002 is the protocol error code of the WebSocket standard. The reason text is compared too,
    // because the peer gets no other message that explains the refusal.
    EXPECT_EQ(answer.close_code, std::optional<std::uint16_t>(1002));
    EXPECT_EQ(answer.description, "110");
    ws->close_socket();
    // Checked without polling, so the test also demands an order: the ban must be in the table
    // before the close frame can reach the peer.
    EXPECT_TRUE(a.server->banned_peers().is_banned("127.0.0.2"));
    // The next attempt from that host is refused before the upgrade.
    boost::system::error_code second_failure;
    auto second = co_await raw_peer(a, certificates().node("b"), second_failure);
    EXPECT_FALSE(second);
    clocks_.wall += 11;
    boost::system::error_code third_failure;
    // Gets through the upgrade because the ban is over. The network is looked at when a handshake
    // message comes, and this peer sends none.
    auto third = co_await raw_peer(a, certificates().node("b"), third_failure);
    EXPECT_TRUE(third) << third_failure.message();
    if (third) third->close_socket();
  });
  EXPECT_THAT(a.logs(), HasSubstr("Incompatible network ID. Maybe the peer is on another network"));
  EXPECT_THAT(a.logs(), HasSubstr("Banning 127.0.0.2 for 10 seconds"));
  EXPECT_THAT(a.logs(), HasSubstr("Peer 127.0.0.2 is banned, refusing connection"));
}

TEST_F(RuvoServerTest, AFeelerIsRegisteredAndThenClosedWithoutABan) {
  Node& a = make({.certificate = "a"});
  Node& b = make({.certificate = "b", .listens = false});
  run([&]() -> asio::awaitable<void> {
    co_await start(a);
    // The last argument makes the dial a feeler. It still reports success and runs the connect
    // callback once, although the connection is closed soon afterwards, so callers must not expect
    // a live connection from a true result here.
    EXPECT_TRUE(co_await b.server->start_client(a.address(), recorder(b), true));
    EXPECT_EQ(b.connected.size(), 1u);
    EXPECT_TRUE(co_await quorvex::test::eventually([&] { return b.server->get_connections().empty(); }, 5s));
    EXPECT_TRUE(co_await quorvex::test::eventually([&] { return a.server->get_connections().empty(); }, 5s));
    EXPECT_TRUE(b.server->banned_peers().entries().empty());
    // The disconnect hook runs for a feeler as it does for an ordinary connection, so a node that
    // keeps count in its two callbacks stays balanced.
    EXPECT_EQ(b.disconnected.size(), 1u);
  });
  EXPECT_THAT(b.logs(), HasSubstr("Successful feeler connection with full_node "));
  EXPECT_THAT(b.logs(), HasSubstr("Connection closed: 127.0.0.2, node id: "));
}

struct UnreachableCase {
  const char* name;
  bool feeler;
  // The level at which the failure is expected: a refused ordinary dial is told at info, a refused
  // feeler at debug.
  spdlog::level::level_enum level;
};
// Named in test output by the case name, not as bytes.
void PrintTo(const UnreachableCase& c, std::ostream* os) { *os << c.name; }

class UnreachablePeerTest : public RuvoServerTest, public ::testing::WithParamInterface<UnreachableCase> {};

TEST_P(UnreachablePeerTest, GivesFalseAndOneLine) {
  Node& b = make({.certificate = "b", .listens = false});
  // A port nobody listens on: bound, then closed.
  asio::ip::tcp::acceptor probe(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
  // Read while the acceptor is still open, because a closed one has no local endpoint to ask.
  const auto port = probe.local_endpoint().port();
  probe.close();
  run([&]() -> asio::awaitable<void> {
    // The empty callback is enough, since a dial that fails does not get as far as calling it.
    EXPECT_FALSE(co_await b.server->start_client(types::PeerInfo("127.0.0.2", port), {}, GetParam().feeler));
  });
  const auto lines = b.log->at(GetParam().level);
  const bool found = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("refused") != std::string::npos || line.find("Connection refused") != std::string::npos;
  });
  EXPECT_TRUE(found) << b.logs();
  EXPECT_TRUE(b.server->banned_peers().entries().empty());
}

INSTANTIATE_TEST_SUITE_P(Dialling, UnreachablePeerTest,
                         ::testing::Values(UnreachableCase{"ordinary", false, spdlog::level::info},
                                           UnreachableCase{"feeler", true, spdlog::level::debug}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RuvoServerTest, TheSecondFarmerIsRefusedByTheInboundLimit) {
  Node& full = make({.certificate = "a", .config = {{"max_inbound_farmer", "1"}}});
  Node& first = make({.certificate = "f1", .type = NodeType::FARMER, .listens = false});
  Node& second = make({.certificate = "f2", .type = NodeType::FARMER, .listens = false});
  run([&]() -> asio::awaitable<void> {
    co_await start(full);
    EXPECT_TRUE(co_await first.server->start_client(full.address(), recorder(first)));
    (void)co_await second.server->start_client(full.address(), recorder(second));
    // The result of the second dial is left open on purpose. The full node applies its limit, and
    // the farmer may already have finished its own side by the time the close arrives. What has to
    // hold is that its connection goes away.
    EXPECT_TRUE(co_await quorvex::test::eventually([&] { return second.server->get_connections().empty(); }, 5s));
    EXPECT_EQ(full.server->get_connections(NodeType::FARMER, false).size(), 1u);
    // A full server says nothing bad about the peer, so being turned away there must not lead to a
    // ban.
    EXPECT_TRUE(second.server->banned_peers().entries().empty());
  });
  EXPECT_THAT(full.logs(), HasSubstr(".Inbound limit reached."));
}

TEST_F(RuvoServerTest, AnExemptNetworkPassesTheInboundLimit) {
  Node& full = make({.certificate = "a", .config = {{"max_inbound_farmer", "1"}}, .exempt = {"127.0.0.0/8"}});
  Node& first = make({.certificate = "f1", .type = NodeType::FARMER, .listens = false});
  Node& second = make({.certificate = "f2", .type = NodeType::FARMER, .listens = false});
  run([&]() -> asio::awaitable<void> {
    co_await start(full);
    EXPECT_TRUE(co_await first.server->start_client(full.address(), recorder(first)));
    EXPECT_TRUE(co_await second.server->start_client(full.address(), recorder(second)));
    EXPECT_TRUE(co_await quorvex::test::eventually(
        [&] { return full.server->get_connections(NodeType::FARMER, false).size() == 2; }, 5s));
  });
  EXPECT_THAT(full.logs(), Not(HasSubstr(".Inbound limit reached.")));
}

TEST_F(RuvoServerTest, ACrawlerRefusesEveryInboundPeer) {
  Node& crawler = make({.certificate = "a", .crawl = true});
  Node& b = make({.certificate = "b", .listens = false});
  run([&]() -> asio::awaitable<void> {
    co_await start(crawler);
    EXPECT_FALSE(co_await b.server->start_client(crawler.address(), recorder(b)));
    EXPECT_TRUE(crawler.server->get_connections().empty());
  });
  EXPECT_THAT(b.logs(), HasSubstr("Connection failed to wss://127.0.0.2:"));
}

TEST_F(RuvoServerTest, SilentHandshakesAreCappedWhileANormalPeerGetsIn) {
  // 200 TLS and WebSocket openings: about 30 s under wine on a busy machine,
  // so the first silent peers must not reach the handshake's time limit
  // before the last one is in.
  constexpr auto kLimit = 180s;
  Node& a = make({.certificate = "a", .handshake_time_limit = kLimit});
  Node& b = make({.certificate = "b", .listens = false});
  run([&]() -> asio::awaitable<void> {
    co_await start(a);
    // One certificate serves for all 200 peers. They send no handshake message, so the server does
    // not get to compare their node ids.
    const auto credentials = certificates().node("c");
    std::vector<std::shared_ptr<BeastWsTransport>> silent;
    int refused = 0;
    constexpr std::size_t kSilentPeers = 200;
    for (std::size_t i = 0; i < kSilentPeers; ++i) {
      boost::system::error_code failure;
      auto ws = co_await raw_peer(a, credentials, failure);
      if (ws)
        silent.push_back(ws);
      else
        ++refused;
    }
    // A peer that is upgraded but silent still counts as in progress, and a refused one has given
    // its place back. The cap itself is not fixed here; the test asks that it lies below 200 and
    // that the count matches the peers that were let in.
    EXPECT_EQ(a.server->connections_in_progress(), silent.size());
    EXPECT_LT(silent.size(), kSilentPeers);
    EXPECT_GT(refused, 0);
    // Another host is still served.
    EXPECT_TRUE(co_await b.server->start_client(a.address(), recorder(b)));
    for (auto& ws : silent) ws->close_socket();
    EXPECT_TRUE(co_await quorvex::test::eventually([&] { return a.server->connections_in_progress() == 0; }, 5s));
  }, kLimit);
  EXPECT_THAT(a.logs(), HasSubstr("Too many connections in progress, refusing connection from 127.0.0.2"));
}

// Sockets count from their accept: peers that never start TLS hold their
// host's share of the connections in progress, further ones from that host
// are closed at once, and another host still gets in.
TEST_F(RuvoServerTest, ConnectionsStalledBeforeTlsCountFromTheirAccept) {
  Node& a = make({.certificate = "a"});
  Node& b = make({.certificate = "b", .listens = false});
  run([&]() -> asio::awaitable<void> {
    co_await start(a);
    const asio::ip::tcp::endpoint server(asio::ip::make_address("127.0.0.1"), a.server->get_port().value());
    auto open_from_127002 = [&]() -> asio::awaitable<std::unique_ptr<asio::ip::tcp::socket>> {
      auto socket = std::make_unique<asio::ip::tcp::socket>(io_);
      socket->open(asio::ip::tcp::v4());
      socket->bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
      co_await socket->async_connect(server, asio::use_awaitable);
      co_return socket;
    };
    // Repeats the server's limit per host and has to change together with it: 16 stalled sockets
    // fill the share and the 17th must be closed.
    constexpr std::size_t kPerHost = 16;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> stalled;
    for (std::size_t i = 0; i < kPerHost; ++i) stalled.push_back(co_await open_from_127002());
    // A connect ends when the system has queued the socket, which may be before the server accepts
    // it. The count is therefore polled before the next socket tests the limit.
    EXPECT_TRUE(co_await quorvex::test::eventually([&] { return a.server->connections_in_progress() == kPerHost; }, 10s));

    // One more from that host: closed without a byte read.
    auto refused = co_await open_from_127002();
    char byte = 0;
    // Keeps a server that leaves the socket open from hanging the test: after 30 seconds our own
    // close ends the read with an error other than eof, and the check below fails.
    asio::steady_timer limit(io_, 30s);
    // A cancelled timer still runs its handler, possibly after this coroutine has moved on. It
    // then carries an error and does not touch `refused`, which it holds by reference.
    limit.async_wait([&](boost::system::error_code ec) {
      if (!ec) refused->close();
    });
    auto [read_error, read] = co_await refused->async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    limit.cancel();
    // eof means that the server closed the connection in an orderly way; a reset or the timer
    // above would give another error.
    EXPECT_EQ(read_error, asio::error::eof) << read_error.message();
    EXPECT_EQ(read, 0u);
    // Still 16, so the refused socket did not take a place, not even for a moment that lasts.
    EXPECT_EQ(a.server->connections_in_progress(), kPerHost);

    EXPECT_TRUE(co_await b.server->start_client(a.address("127.0.0.1"), recorder(b)));
    for (auto& socket : stalled) socket->close();
    EXPECT_TRUE(co_await quorvex::test::eventually([&] { return a.server->connections_in_progress() == 0; }, 10s));
  });
  EXPECT_THAT(a.logs(), HasSubstr("Too many connections in progress, refusing connection from 127.0.0.2"));
}

TEST_F(RuvoServerTest, CallApiOfSpecificAsksThatPeerOnly) {
  Node& a = make({.certificate = "a"});
  Node& b = make({.certificate = "b", .listens = false});
  Node& c = make({.certificate = "c", .listens = false});
  run([&]() -> asio::awaitable<void> {
    co_await start(a);
    EXPECT_TRUE(co_await b.server->start_client(a.address(), recorder(b)));
    EXPECT_TRUE(co_await c.server->start_client(a.address(), recorder(c)));
    EXPECT_TRUE(co_await quorvex::test::eventually([&] { return a.server->get_connections().size() == 2; }, 5s));
    const protocols::RequestPlots request{};
    for (const char* expected : {"1", "2"}) {
      // `a` accepted these connections and did not dial them, so this also shows that a request
      // can go out over an inbound connection. The counter in c's API makes the expected replies
      // "1" and then "2".
      const auto reply = co_await a.server->call_api_of_specific<&RecordingApi::request_plots, protocols::RespondPlots>(
          request, c.server->node_id());
      // The reply is empty when there was no answer and otherwise holds one of several record
      // types, so both are checked before the file names are read.
      const auto* plots = reply ? std::get_if<protocols::RespondPlots>(&*reply) : nullptr;
      EXPECT_NE(plots, nullptr);
      if (plots) {
        EXPECT_EQ(plots->failed_to_open_filenames, std::vector<std::string>{expected});
      }
    }
    // A node id that is not connected: nothing, and nothing sent.
    const auto none = co_await a.server->call_api_of_specific<&RecordingApi::request_plots, protocols::RespondPlots>(
        request, qvrx_rs::bytes32());
    EXPECT_FALSE(none.has_value());
    // The requests left the connection usable.
    const std::vector<Message> direct = {signage_point(7)};
    co_await a.server->send_to_specific(direct, c.server->node_id());
    EXPECT_TRUE(co_await quorvex::test::eventually([&] { return c.api->received.size() == 1; }, 5s));
    // Exactly two: the request to the unknown node id reached no peer. The zero for b shows that
    // the others were not sent to a second connection.
    EXPECT_EQ(c.api->plot_requests, 2);
    EXPECT_EQ(b.api->plot_requests, 0);
    EXPECT_EQ(a.server->get_connections().size(), 2u);
  });
}

TEST_F(RuvoServerTest, IdleFullNodePeersAreClosedOnTheMonotonicClock) {
  Node& a = make({.certificate = "a"});
  Node& full_peer = make({.certificate = "b", .listens = false});
  Node& farmer = make({.certificate = "f1", .type = NodeType::FARMER, .listens = false});
  run([&]() -> asio::awaitable<void> {
    co_await start(a);
    EXPECT_TRUE(co_await full_peer.server->start_client(a.address(), recorder(full_peer)));
    EXPECT_TRUE(co_await farmer.server->start_client(a.address(), recorder(farmer)));
    co_await quorvex::test::eventually([&] { return a.server->get_connections().size() == 2; }, 5s);
    // Exactly at the limit, where a peer must stay: with the clock going from 1000 to 2800 it has
    // been idle for 1800 seconds. The step to 2801 below makes it 1801, and the peer is closed.
    clocks_.monotonic += 1800;
    clocks_.wall -= 100000;  // a wall-clock jump decides nothing
    // Long enough for several clean-up passes of 50 ms, so the peers have stayed because passes
    // spared them and not because none had run.
    co_await quorvex::test::pause(200ms);
    EXPECT_EQ(a.server->get_connections().size(), 2u);
    clocks_.monotonic += 1;
    EXPECT_TRUE(co_await quorvex::test::eventually(
        [&] { return a.server->get_connections(NodeType::FULL_NODE).empty(); }, 5s));
    // The farmer was idle for just as long but is kept: this clean-up concerns full node peers.
    EXPECT_EQ(a.server->get_connections(NodeType::FARMER).size(), 1u);
    // Being closed for idleness is no offence, and the closed side does not ban the host it had
    // dialled.
    EXPECT_TRUE(full_peer.server->banned_peers().entries().empty());
  });
  EXPECT_THAT(a.logs(), HasSubstr("Garbage collecting connection 127.0.0.1 due to inactivity"));
}

// Idle peers that drop the socket once our close frame is there make each
// close of the clean-up fail ("Operation canceled", as a cancellation would).
// The clean-up goes on all the same: the pass that meets the second one
// comes after the first pass failed.
TEST_F(RuvoServerTest, TheCleanUpGoesOnPastClosesThatFailedBecauseThePeerWentAway) {
  Node& a = make({.certificate = "a"});
  constexpr int kPeers = 2;
  std::vector<std::shared_ptr<WsStream>> peers;
  // Shared with the peers' waits, which may outlive this test when it fails.
  const auto dropped = std::make_shared<int>(0);
  run([&]() -> asio::awaitable<void> {
    co_await start(a);
    peers = co_await handshaken_raw_peers(a, kPeers);
    if (peers.size() != static_cast<std::size_t>(kPeers)) co_return;
    const auto all_registered = [&] { return a.server->get_connections().size() == kPeers; };
    EXPECT_TRUE(co_await quorvex::test::eventually(all_registered, 10s));
    // Set up after the registration, when the handshake answers have been read and the servers'
    // next bytes are expected to be the close frames.
    drop_the_socket_on_our_close(peers, dropped);
    // Both peers pass the limit of 1800 seconds at the same moment, so the first pass already has
    // two closes to do and fails at one of them.
    clocks_.monotonic += 1801;
    const auto all_closed = [&] { return a.server->get_connections().empty(); };
    EXPECT_TRUE(co_await quorvex::test::eventually(all_closed, 10s)) << a.logs();
    EXPECT_EQ(*dropped, kPeers);
  });
  EXPECT_EQ(a.log->count("Garbage collecting connection 127.0.0.1 due to inactivity"), std::size_t{kPeers});
  // The closes did fail, so the passes did.
  EXPECT_EQ(a.log->count_starting(spdlog::level::err, "Connection clean-up pass failed: "), std::size_t{kPeers});
}

TEST_F(RuvoServerTest, BroadcastsReachTheirTypeAndRequestsAreNeverBroadcast) {
  Node& a = make({.certificate = "a"});
  Node& b = make({.certificate = "b", .listens = false});
  Node& c = make({.certificate = "c", .listens = false});
  Node& farmer = make({.certificate = "f1", .type = NodeType::FARMER, .listens = false});
  run([&]() -> asio::awaitable<void> {
    co_await start(a);
    for (Node* peer : {&b, &c, &farmer}) EXPECT_TRUE(co_await peer->server->start_client(a.address(), recorder(*peer)));
    co_await quorvex::test::eventually([&] { return a.server->get_connections().size() == 3; }, 5s);
    const std::vector<Message> batch = {signage_point(1), signage_point(2)};
    // The last argument leaves b out of the broadcast. That b really got nothing is checked
    // further down, where its list holds just the 3 sent later.
    co_await a.server->send_to_all(batch, NodeType::FULL_NODE, b.server->node_id());
    co_await quorvex::test::eventually([&] { return c.api->received.size() == 2; }, 5s);
    EXPECT_EQ(c.api->received, (std::vector<int>{1, 2}));

    int asked = 0;
    const std::vector<Message> third = {signage_point(3)};
    co_await a.server->send_to_all_if(third, NodeType::FULL_NODE, [&](const WSRuvoConnection& connection) {
      ++asked;
      return connection.peer_node_id() == b.server->node_id();
    });
    // Asked once for b and once for c. The farmer is of another type, so it is sorted out before
    // the condition is put to it.
    EXPECT_EQ(asked, 2);
    co_await quorvex::test::eventually([&] { return b.api->received.size() == 1; }, 5s);
    EXPECT_EQ(b.api->received, (std::vector<int>{3}));

    Message request = signage_point(4);
    // Gives the message a type that demands a reply and keeps the old payload. The broadcast must
    // be refused on the type alone, and its number, 26, is the one in the expected log line.
    request.type = qvrx_rs::uint8(protocols::message_type_value(T::request_block));
    // The permitted message comes first on purpose: the whole batch has to be checked before
    // anything is sent, otherwise the 5 would reach b and c and show in their lists below.
    const std::vector<Message> forbidden = {signage_point(5), request};
    bool refused = false;
    try {
      co_await a.server->send_to_all(forbidden, NodeType::FULL_NODE);
    } catch (const util::ProtocolError& e) {
      refused = e.code() == Err::INTERNAL_PROTOCOL_ERROR;
    }
    EXPECT_TRUE(refused);
    const std::vector<Message> direct = {signage_point(6)};
    co_await a.server->send_to_specific(direct, farmer.server->node_id());
    co_await a.server->send_to_specific(direct, qvrx_rs::bytes32());
    co_await quorvex::test::eventually([&] { return farmer.api->received.size() == 1; }, 5s);
    // Leaves time for messages that should not arrive, so that the comparisons below can catch
    // them.
    co_await quorvex::test::pause(100ms);
    EXPECT_EQ(b.api->received, (std::vector<int>{3}));
    EXPECT_EQ(c.api->received, (std::vector<int>{1, 2}));
    EXPECT_EQ(farmer.api->received, (std::vector<int>{6}));
    // Our own mistake closed nobody.
    EXPECT_EQ(a.server->get_connections().size(), 3u);
  });
  EXPECT_THAT(a.logs(), HasSubstr("Attempt to broadcast message requiring protocol response: 26"));
}

TEST_F(RuvoServerTest, AnIntroducerListsItsFullNodePeers) {
  Node& introducer = make({.certificate = "a", .type = NodeType::INTRODUCER});
  Node& b = make({.certificate = "b"});
  Node& c = make({.certificate = "c"});
  Node& farmer = make({.certificate = "f1", .type = NodeType::FARMER, .listens = false});
  run([&]() -> asio::awaitable<void> {
    co_await start(introducer);
    co_await start(b);
    co_await start(c);
    for (Node* peer : {&b, &c, &farmer})
      EXPECT_TRUE(co_await peer->server->start_client(introducer.address(), recorder(*peer)));
    // Waits for the farmer too, so its absence from the list below is a decision of the introducer
    // and not a matter of timing.
    co_await quorvex::test::eventually([&] { return introducer.server->get_connections().size() == 3; }, 5s);
  });
  ASSERT_NE(introducer.server->introducer_peers(), nullptr);
  const auto peers = introducer.server->introducer_peers()->get_peers();
  std::vector<int> ports;
  // The ports expected are those on which b and c listen. An inbound socket shows a temporary
  // source port, so the introducer must have taken them from the handshakes.
  for (const auto& peer : peers) ports.push_back(peer->port.value());
  EXPECT_EQ(peers.size(), 2u);
  EXPECT_THAT(ports, Contains(b.server->get_port().value()));
  EXPECT_THAT(ports, Contains(c.server->get_port().value()));
  EXPECT_EQ(b.server->introducer_peers(), nullptr);
}

TEST_F(RuvoServerTest, AFailingOnConnectClosesWithoutABan) {
  Node& a = make({.certificate = "a"});
  Node& b = make({.certificate = "b", .listens = false});
  run([&]() -> asio::awaitable<void> {
    co_await start(a);
    ConnectionCallback failing = [](std::shared_ptr<WSRuvoConnection>) -> asio::awaitable<void> {
      // The co_return after the throw cannot be reached but is needed: it makes the lambda a
      // coroutine, so the exception comes out when the server awaits the callback. Without it the
      // throw would happen in the call itself, which is another path.
      throw ruvo::ValueError("our own bug");
      co_return;
    };
    // The dial counts as failed when our own callback fails. The fault is on our side, so the
    // peer's host must stay out of the ban table.
    EXPECT_FALSE(co_await b.server->start_client(a.address(), failing));
    EXPECT_TRUE(b.server->banned_peers().entries().empty());
    EXPECT_TRUE(b.server->get_connections().empty());
    // The peer can be dialled again at once.
    EXPECT_TRUE(co_await b.server->start_client(a.address(), recorder(b)));
  });
  EXPECT_THAT(b.logs(), HasSubstr("Exception our own bug, exception Stack: "));
}

TEST_F(RuvoServerTest, StartTwiceFailsAndADialOnlyServerStartsItsCleanUp) {
  Node& a = make({.certificate = "a"});
  Node& b = make({.certificate = "b", .listens = false});
  run([&]() -> asio::awaitable<void> {
    co_await start(a);
    bool refused = false;
    try {
      co_await start(a);
    } catch (const ruvo::RuntimeError& e) {
      refused = std::string(e.what()) == "RuvoServer already started";
    }
    EXPECT_TRUE(refused);
    co_await start(b);
    // Starting again is an error for a server that listens, while a server that only dials accepts
    // a second call.
    co_await start(b);
    EXPECT_TRUE(b.server->gc_task_running());
    EXPECT_FALSE(b.server->listening());
  });
  EXPECT_THAT(a.logs(), HasSubstr("Started listening on port: " + std::to_string(a.server->get_port().value())));
  bool no_port = false;
  try {
    (void)b.server->get_port();
  } catch (const ruvo::ValueError& e) {
    no_port = std::string(e.what()) == "Port not set";
  }
  EXPECT_TRUE(no_port);
}

TEST_F(RuvoServerTest, ShutdownClosesFiftyLivePeersAtOnce) {
  // Set above the 50 peers that are to get in, so that a smaller target does not decide the test.
  Node& a = make({.certificate = "a", .config = {{"target_peer_count", "100"}}});
  std::vector<std::shared_ptr<WSRuvoConnection>> peers;
  run([&]() -> asio::awaitable<void> {
    co_await start(a);
    for (int i = 0; i < 50; ++i) {
      boost::system::error_code failure;
      const auto identity = quorvex::test::make_network_identity(certificates());
      auto ws = co_await raw_peer(a, identity, failure, "127.0.0.1");
      EXPECT_TRUE(ws) << failure.message();
      if (!ws) co_return;
      auto peer = raw_connection(ws, a);
      // Each peer finishes its handshake before the next one connects. A registered connection no
      // longer counts as in progress, so the 50 peers from one host do not use up its share.
      co_await peer->perform_handshake("testnet", 8444, NodeType::FULL_NODE);
      peers.push_back(peer);
    }
    EXPECT_TRUE(co_await quorvex::test::eventually([&] { return a.server->get_connections().size() == 50; }, 10s));
    a.server->close_all();
    co_await a.server->await_closed();
    EXPECT_TRUE(a.server->get_connections().empty());
    EXPECT_FALSE(a.server->listening());
    for (auto& peer : peers) co_await peer->wait_until_closed();
  });
  // The disconnect hook must have run once for each peer by the time await_closed returns,
  // although the closes overlap.
  EXPECT_EQ(a.disconnected.size(), 50u);
  EXPECT_THAT(a.logs(), Not(HasSubstr("did not close within")));
}

struct FloodCase {
  const char* name;
  FloodPeer peer;
  // How the lines that each such peer writes begin.
  std::vector<std::string> lines;
  // How the lines begin that are written for every such peer, not paced.
  std::vector<std::string> each_time = {};
};
void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class HandshakeFloodTest : public RuvoServerTest, public ::testing::WithParamInterface<FloodCase> {};

// Peers that fail the upgrade or the handshake (or pass it with an old
// protocol version), one after the other within the interval, write each kind
// of line once, not once per peer; once they stop, the timer writes the last
// of each with the count of the others. So every failure is told: the lines
// and their counts add up to the peers.
TEST_P(HandshakeFloodTest, EachKindOfLineIsWrittenOnceAndThenTheCountOfTheOthers) {
  Node& a = make({.certificate = "a"});
  constexpr int kPeers = 12;
  std::vector<quorvex::test::LogLine> during;
  std::vector<quorvex::test::LogLine> after;
  run([&]() -> asio::awaitable<void> {
    co_await start(a);
    co_await fail_handshakes(a, GetParam().peer, kPeers);
    // Copied before the clock moves, so it holds what was written while the peers kept coming.
    // What run_pending adds below is the last line of each kind with its count.
    during = a.log->lines();
    // Paced lines are released once the interval has passed on the monotonic clock. The scheduler
    // is run by hand, so both steps are needed and the clock comes first.
    clocks_.monotonic += RateLimitedLog::kDefaultIntervalSeconds;
    log_timers_.run_pending();
    const auto all = a.log->lines();
    // The captured log only grows, so everything past the old length was written after the flood.
    after.assign(all.begin() + static_cast<std::ptrdiff_t>(during.size()), all.end());
  });
  auto texts = [](const std::vector<quorvex::test::LogLine>& lines, spdlog::level::level_enum level) {
    std::vector<std::string> out;
    for (const auto& line : lines)
      if (line.level >= level) out.push_back(line.text);
    return out;
  };
  auto starting = [&](const std::vector<quorvex::test::LogLine>& lines, const std::string& beginning) {
    const auto all = texts(lines, spdlog::level::info);
    return std::count_if(all.begin(), all.end(), [&](const std::string& line) { return line.starts_with(beginning); });
  };
  // The occurrences a line tells of: itself and those it counts.
  auto told = [&](const std::vector<quorvex::test::LogLine>& lines, const std::string& beginning) {
    const std::string more = " more since the last such line)";
    std::int64_t sum = 0;
    // A line stands for itself and for the number in its closing bracket. For one that ends in "
    // (10 more since the last such line)" the digits start two characters after the last " (", and
    // what is left once the fixed ending is taken off is "10", so the line adds 1 + 10 = 11.
    for (const std::string& line : texts(lines, spdlog::level::info)) {
      if (!line.starts_with(beginning)) continue;
      ++sum;
      if (!line.ends_with(more)) continue;
      const auto open = line.rfind(" (");
      sum += std::stoll(line.substr(open + 2, line.size() - more.size() - open - 2));
    }
    return sum;
  };
  // Of 12 peers the first is written at once and the last is the line that carries the count,
  // which leaves 12 - 2 = 10 to be counted.
  const std::string count_text = " (" + std::to_string(kPeers - 2) + " more since the last such line)";
  for (const std::string& beginning : GetParam().lines) {
    EXPECT_EQ(starting(during, beginning), 1) << beginning;
    EXPECT_EQ(starting(after, beginning), 1) << beginning;
    // With the numbers of this test 1 + 11 = 12. This catches an occurrence that was dropped and
    // one that was counted twice, which the two checks before it would not notice.
    EXPECT_EQ(told(during, beginning) + told(after, beginning), kPeers) << beginning;
    const auto after_texts = texts(after, spdlog::level::info);
    const bool counted = std::any_of(after_texts.begin(), after_texts.end(), [&](const std::string& line) {
      return line.starts_with(beginning) && line.ends_with(count_text);
    });
    EXPECT_TRUE(counted) << beginning << " with" << count_text;
  }
  for (const std::string& beginning : GetParam().each_time) {
    EXPECT_EQ(starting(during, beginning), kPeers) << beginning;
    EXPECT_EQ(told(during, beginning), kPeers) << beginning;
    EXPECT_EQ(starting(after, beginning), 0) << beginning;
  }
  // No line of the flood more than once, listed or not.
  const auto warnings = texts(during, spdlog::level::warn);
  // A set drops duplicates, so equal sizes mean that no text came twice. This also covers kinds of
  // line that a case forgot to list.
  EXPECT_EQ(std::set<std::string>(warnings.begin(), warnings.end()).size(), warnings.size()) << a.logs();
  EXPECT_EQ(log_timers_.pending_count(), 0u);
}

// These are compared as beginnings of lines, in the flood cases and partly in the shutdown test.
// They must not reach into the part that differs from peer to peer, such as the node id after
// kConnectionClosed.
const std::string kBanning = "Banning 127.0.0.2 for 10 seconds";
const std::string kInvalidHandshake = "Invalid handshake with peer. Maybe the peer is running old software.";
const std::string kClosedFailedConnection = "Exception closing failed connection: ";
const std::string kConnectionClosed = "Connection closed: 127.0.0.2, node id: ";

// The two cases whose peers drop the socket on our close frame (close_unanswered and
// cut_handshake) add the "Exception closing" lines, because there the server's own close fails.
// The cases without a ban have no "Banning" line, in agreement with is_banned_for.
INSTANTIATE_TEST_SUITE_P(
    Inbound, HandshakeFloodTest,
    ::testing::Values(FloodCase{"no_handshake",
                                FloodPeer::sends_no_handshake_and_drops,
                                {kBanning, kInvalidHandshake, kConnectionClosed}},
                      FloodCase{"dropped",
                                FloodPeer::drops,
                                {"WebSocket Error: ", kBanning, kInvalidHandshake, kConnectionClosed}},
                      FloodCase{"close_unanswered",
                                FloodPeer::leaves_the_close_unanswered,
                                {"Exception closing socket: ", kBanning, kClosedFailedConnection, kInvalidHandshake,
                                 kConnectionClosed}},
                      FloodCase{"cut_handshake",
                                FloodPeer::sends_a_cut_handshake,
                                {"Exception closing socket: ", kClosedFailedConnection,
                                 "Exception handshake: the data (5 bytes) ends inside the Handshake record",
                                 kConnectionClosed}},
                      FloodCase{"no_key", FloodPeer::asks_without_a_key,
                                {"Error handling request GET /ws: The WebSocket handshake Sec-WebSocket-Key field "
                                 "is missing"}},
                      // Registered, so each close is told.
                      FloodCase{"old_protocol",
                                FloodPeer::speaks_an_old_protocol,
                                {"protocol version mismatch: remote_type=2 incoming=0.0.1 our=0.0.36"},
                                {kConnectionClosed}}),
    [](const auto& info) { return std::string(info.param.name); });

// The shutdown does not wait for those timers: once the connections have
// closed, it cancels them and writes what they held back.
TEST_F(RuvoServerTest, ShutdownWritesWhatThePacedLinesHoldBackAndCancelsTheirTimers) {
  Node& a = make({.certificate = "a"});
  run([&]() -> asio::awaitable<void> {
    co_await start(a);
    co_await fail_handshakes(a, FloodPeer::sends_no_handshake_and_drops, 3);
    // The monotonic clock has not moved, so the held-back lines are still waiting for their
    // timers. Without this check the zero after the shutdown could mean that there was nothing to
    // cancel.
    EXPECT_GT(log_timers_.pending_count(), 0u);
    a.server->close_all();
    co_await a.server->await_closed();
    EXPECT_EQ(log_timers_.pending_count(), 0u);
  });
  // Both the plain line and the one with the count contain this text. For 3 peers the first is
  // written at once, the shutdown writes the last, and that one counts the peer between them: 1 +
  // 1 + 1 = 3.
  EXPECT_EQ(a.log->count(kInvalidHandshake), 2u);
  EXPECT_EQ(a.log->count(kInvalidHandshake + " (1 more since the last such line)"), 1u);
  EXPECT_EQ(a.log->count(kBanning + " (1 more since the last such line)"), 1u);
}

// Peers that drop the socket once our close frame is there make each close
// fail. The shutdown goes on to its end all the same, and each line of a
// failed close is written once and then, after the closes, once more with
// the count of the others: none is left untold.
TEST_F(RuvoServerTest, ShutdownGoesOnPastFailedClosesAndTellsOfEachOne) {
  Node& a = make({.certificate = "a"});
  constexpr int kPeers = 20;
  std::vector<std::shared_ptr<WsStream>> peers;
  // Shared with the peers' waits, which may outlive this test when it fails.
  const auto dropped = std::make_shared<int>(0);
  run([&]() -> asio::awaitable<void> {
    co_await start(a);
    peers = co_await handshaken_raw_peers(a, kPeers);
    if (peers.size() != static_cast<std::size_t>(kPeers)) co_return;
    const auto all_registered = [&] { return a.server->get_connections().size() == kPeers; };
    EXPECT_TRUE(co_await quorvex::test::eventually(all_registered, 10s));
    // Must come before close_all: the waits have to be in place when the close frames go out,
    // otherwise a close could end in another way.
    drop_the_socket_on_our_close(peers, dropped);
    a.server->close_all();
    co_await a.server->await_closed();
    // Shows that every peer got a close frame, so the shutdown did not give up at the first close
    // that failed.
    EXPECT_EQ(*dropped, kPeers);
    EXPECT_TRUE(a.server->get_connections().empty());
    EXPECT_FALSE(a.server->listening());
    EXPECT_EQ(log_timers_.pending_count(), 0u);
  });
  EXPECT_EQ(a.disconnected.size(), static_cast<std::size_t>(kPeers));
  // Of 20 failed closes the first is written and the last carries the count, which leaves 18.
  const std::string count_text = " (" + std::to_string(kPeers - 2) + " more since the last such line)";
  const auto lines = a.log->at_least(spdlog::level::warn);
  for (const std::string beginning : {"Exception closing socket: ", "Exception while closing connection"}) {
    std::vector<std::string> found;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(found),
                 [&](const std::string& line) { return line.starts_with(beginning); });
    EXPECT_EQ(found.size(), 2u) << beginning << "\n" << a.logs();
    // The checks below index two lines, and EXPECT_EQ does not stop the test when there are fewer.
    if (found.size() != 2) continue;
    EXPECT_FALSE(found[0].ends_with(" more since the last such line)")) << found[0];
    EXPECT_TRUE(found[1].ends_with(count_text)) << found[1];
  }
}

// The close callback of a connection whose first close is held until `gate`
// opens; a later close passes.
asio::awaitable<void> held_at(std::shared_ptr<AsyncEvent> gate, std::shared_ptr<int> held, bool closed_before) {
  // The fixture's TearDown closes these connections a second time. That close has to pass at once,
  // because nobody would open a gate for it.
  if (closed_before) co_return;
  // Counted before the wait, so the test can tell that a close has arrived at its gate. The
  // arguments are taken by value into the coroutine frame and stay valid while the close is
  // suspended, whatever happens to the callback that started it.
  ++*held;
  co_await gate->wait();
}

// The close of a connection finishes, and before its waiter resumes, the
// shutdown is cancelled (as await_closed's time limit does): that wait still
// ends normally. The cancellation must end the shutdown at its next wait, of
// a close done long before, and not be taken for that close's failure.
TEST_F(RuvoServerTest, ACancelledShutdownStopsThoughTheCloseItWaitedForHadJustFinished) {
  Node& a = make({.certificate = "a", .listens = false});
  constexpr int kPeers = 3;
  // Shared with the connections, which the fixture closes again at its end.
  std::vector<std::shared_ptr<AsyncEvent>> gates;
  const auto held = std::make_shared<int>(0);
  util::Task<void> shutdown;
  run([&]() -> asio::awaitable<void> {
    // Remembered so that the search below finds the close tasks of this shutdown and not those of
    // other servers in the process.
    std::set<std::uint64_t> tasks_before;
    for (const auto& [id, info] : util::global_task_referencer().tasks()) tasks_before.insert(id);
    for (int i = 0; i < kPeers; ++i) {
      gates.push_back(std::make_shared<AsyncEvent>(io_.get_executor()));
      WSRuvoConnection::CreateArgs args;
      args.local_type = NodeType::FULL_NODE;
      // A scripted transport replaces the network, so the gates decide when a close ends.
      // connection_added then registers the connection directly, without a handshake.
      args.ws = std::make_shared<quorvex::test::ScriptedTransport>(io_);
      args.api = a.api.get();
      args.server_port = 8444;
      args.log = ruvo::get_logger(a.name + ".held");
      args.is_outbound = true;
      args.class_for_type = every_type();
      // Gives the three connections different ids: 64 times the hex digit 1, 2 or 3. The digits
      // stay valid for up to nine peers.
      args.peer_id = qvrx_rs::bytes32::from_hexstr(std::string(64, static_cast<char>('1' + i)));
      args.close_callback = [gate = gates.back(), held](WSRuvoConnection&, std::int64_t, bool closed_before) {
        return held_at(gate, held, closed_before);
      };
      auto connection = WSRuvoConnection::create(std::move(args));
      EXPECT_TRUE(co_await a.server->connection_added(connection));
    }
    shutdown = util::create_referenced_task(io_.get_executor(), a.server->close_all_connections(),
                                            std::string("shutdown"));
    const auto all_held = [&] { return *held == kPeers; };
    // From here on the three closes are suspended at their gates and the shutdown is waiting for
    // the first of them. The order of events below starts from this state.
    EXPECT_TRUE(co_await quorvex::test::eventually(all_held, 10s));
    // The shutdown's own close tasks: made at once, in table order, before
    // the closes they run make tasks of their own.
    std::vector<std::shared_ptr<util::detail::TaskStateBase>> closes;
    for (const auto& [id, info] : util::global_task_referencer().tasks())
      if (!tasks_before.contains(id) && info.task->name() == "close connection") closes.push_back(info.task);
    // Ids grow in the order in which the tasks were made, so after sorting the first three are the
    // shutdown's own closes. Tasks of the same name made later come behind them, which is why the
    // size check is "at least".
    std::sort(closes.begin(), closes.end(), [](const auto& x, const auto& y) { return x->id() < y->id(); });
    EXPECT_GE(closes.size(), static_cast<std::size_t>(kPeers));
    if (closes.size() < static_cast<std::size_t>(kPeers)) co_return;
    // Waits on the second close ahead of the shutdown, which comes to it
    // only once the first has closed: its handler runs right after that
    // close is done and right before the shutdown's waiter resumes.
    auto cancel_shutdown = [shutdown](boost::system::error_code) mutable { shutdown.cancel(); };
    util::detail::async_wait_task(closes[1], std::move(cancel_shutdown));
    // Ends the first close, so the shutdown goes on to wait for the second and queues up behind
    // the handler set above. The third is opened as well, to be finished long before the shutdown
    // reaches it.
    gates[0]->set();
    gates[2]->set();
    const auto others_closed = [&] { return closes[0]->done() && closes[2]->done(); };
    EXPECT_TRUE(co_await quorvex::test::eventually(others_closed, 10s));
    // Finishes the second close and sets off the tested sequence: our handler cancels the
    // shutdown, then the shutdown's wait for the second close ends normally, and the cancellation
    // has to take effect at its wait for the third.
    gates[1]->set();
    try {
      // Waiting for a cancelled task throws. The exception is dropped here because the checks
      // after run() look at the state of the task itself.
      co_await shutdown.wait();
    } catch (const boost::system::system_error&) {
    }
  });
  // After an early co_return some gates may still be shut, and closes held there would keep the
  // shutdown waiting in TearDown.
  for (auto& gate : gates) gate->set();
  ASSERT_TRUE(shutdown);
  EXPECT_TRUE(shutdown.done());
  EXPECT_TRUE(shutdown.cancelled());
  // This line in the log would mean that the cancellation was taken for a failure of the close
  // that was being waited for.
  EXPECT_THAT(a.logs(), Not(HasSubstr("Exception while closing connection")));
}

struct ConnectTimeoutCase {
  const char* name;
  const char* value;
  bool connects;
};
// Named in test output by the case name, not as bytes.
void PrintTo(const ConnectTimeoutCase& c, std::ostream* os) { *os << c.name; }

class ConnectTimeoutTest : public RuvoServerTest, public ::testing::WithParamInterface<ConnectTimeoutCase> {};

TEST_P(ConnectTimeoutTest, OnlyAFinitePositiveNumberOfSecondsIsALimit) {
  Node& a = make({.certificate = "a"});
  Node& b = make({.certificate = "b", .listens = false, .config = {{"peer_connect_timeout", GetParam().value}}});
  run([&]() -> asio::awaitable<void> {
    co_await start(a);
    // The value is given to the dialling side b, and `a` is listening in each case. A false result
    // therefore comes from the setting and not from the peer.
    EXPECT_EQ(co_await b.server->start_client(a.address(), recorder(b)), GetParam().connects);
  });
  if (!GetParam().connects) {
    EXPECT_THAT(b.logs(), HasSubstr("peer_connect_timeout must be a finite number of seconds above 0"));
    EXPECT_TRUE(b.server->banned_peers().entries().empty());
  }
}

// "inf" is the case that a check for a positive number alone would let through. "12.5" and "30"
// show that a limit may have a fraction and may be given as text.
INSTANTIATE_TEST_SUITE_P(Dialling, ConnectTimeoutTest,
                         ::testing::Values(ConnectTimeoutCase{"decimal_text", "12.5", true},
                                           ConnectTimeoutCase{"whole", "30", true},
                                           ConnectTimeoutCase{"infinite", "inf", false},
                                           ConnectTimeoutCase{"zero", "0", false},
                                           ConnectTimeoutCase{"negative", "-3", false},
                                           ConnectTimeoutCase{"no_number", "soon", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct TlsMaterialCase {
  const char* name;
  NodeType type;
  // Says which of the node's two certificates gives the id: the public one when true, the private
  // one when false.
  bool node_id_from_public;
};
// Named in test output by the case name, not as bytes.
void PrintTo(const TlsMaterialCase& c, std::ostream* os) { *os << c.name; }

class TlsMaterialTest : public RuvoServerTest, public ::testing::WithParamInterface<TlsMaterialCase> {};

TEST_P(TlsMaterialTest, NodeIdComesFromTheCertificateOfItsType) {
  Node& node = make({.certificate = "a", .type = GetParam().type, .listens = false});
  const auto expected = quorvex::test::certificate_digest(GetParam().node_id_from_public ? node.credentials.public_crt
                                                                                          : node.credentials.private_crt);
  // Read without starting the server, so the id must be known as soon as create returns.
  EXPECT_EQ(node.server->node_id(), expected);
}

// Of the types listed, the harvester alone takes its id from the private certificate.
INSTANTIATE_TEST_SUITE_P(
    ByNodeType, TlsMaterialTest,
    ::testing::Values(TlsMaterialCase{"harvester", NodeType::HARVESTER, false},
                      TlsMaterialCase{"farmer", NodeType::FARMER, true},
                      TlsMaterialCase{"wallet", NodeType::WALLET, true},
                      TlsMaterialCase{"full_node", NodeType::FULL_NODE, true},
                      TlsMaterialCase{"introducer", NodeType::INTRODUCER, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct ExemptCase {
  const char* name;
  const char* entry;
  const char* network;  // nullptr: create fails
};
// Named in test output by the case name, not as bytes.
void PrintTo(const ExemptCase& c, std::ostream* os) { *os << c.name; }

class ExemptNetworkTest : public RuvoServerTest, public ::testing::WithParamInterface<ExemptCase> {};

TEST_P(ExemptNetworkTest, EntriesAreReadLeniently) {
  if (GetParam().network == nullptr) {
    // The exception comes from make(), before the node is added to nodes_, so TearDown finds no
    // half-made server to close.
    EXPECT_THROW(make({.certificate = "a", .listens = false, .exempt = {GetParam().entry}}), ruvo::ValueError);
    return;
  }
  Node& node = make({.certificate = "a", .listens = false, .exempt = {GetParam().entry}});
  ASSERT_EQ(node.server->exempt_peer_networks().size(), 1u);
  EXPECT_EQ(node.server->exempt_peer_networks()[0], util::IPNetwork::create(GetParam().network));
}

INSTANTIATE_TEST_SUITE_P(Config, ExemptNetworkTest,
                         ::testing::Values(ExemptCase{"host_bits_cleared", "192.168.1.9/24", "192.168.1.0/24"},
                                           ExemptCase{"bare_address", "10.0.0.7", "10.0.0.7/32"},
                                           ExemptCase{"word", "nonsense", nullptr},
                                           ExemptCase{"octet_above_255", "10.0.0.256", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

struct TrustCase {
  const char* name;
  const char* host;
  // Sets "testing" in the configuration, which takes away the trust that loopback addresses have
  // by themselves. A listed node id still counts then.
  bool testing;
  std::vector<std::string> trusted_cidrs;
  bool id_listed;                // the peer's node id is a key of the trusted peers
  std::optional<bool> trusted;  // nullopt: the check fails (a malformed network reached)
};
// Named in test output by the case name, not as bytes.
void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

class TrustedPeerTest : public RuvoServerTest, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(TrustedPeerTest, ByAddressOrByNodeId) {
  const TrustCase& c = GetParam();
  std::vector<std::pair<std::string, std::string>> config;
  if (c.testing) config.emplace_back("testing", "true");
  Node& node = make({.certificate = "a", .listens = false, .config = config, .trusted_cidrs = c.trusted_cidrs});
  const qvrx_rs::bytes32 peer_id(ruvo::Bytes(32, 0xAB));
  auto transport = std::make_shared<quorvex::test::ScriptedTransport>(io_);
  // The host that the trust check looks at comes from the transport, so any address can be tried
  // without a network.
  transport->address = PeerAddress{c.host, 8444};
  WSRuvoConnection::CreateArgs args;
  args.ws = transport;
  args.api = node.api.get();
  args.peer_id = peer_id;
  const auto peer = WSRuvoConnection::create(std::move(args));
  // Holds an id that is not the peer's, so the set has an entry even when the peer is not listed.
  // A check that merely asked whether there are trusted peers would be caught.
  std::unordered_set<std::string> trusted_peers{std::string(64, 'c')};
  if (c.id_listed) trusted_peers.insert(peer_id.hex());
  if (!c.trusted) {
    EXPECT_THROW((void)node.server->is_trusted_peer(*peer, trusted_peers), ruvo::ValueError);
    return;
  }
  EXPECT_EQ(node.server->is_trusted_peer(*peer, trusted_peers), *c.trusted);
}

INSTANTIATE_TEST_SUITE_P(
    Trust, TrustedPeerTest,
    ::testing::Values(
        TrustCase{"loopback_v4", "127.0.0.1", false, {}, false, true},
        TrustCase{"loopback_v6", "::1", false, {}, false, true},
        TrustCase{"loopback_while_testing", "127.0.0.1", true, {}, false, false},
        TrustCase{"loopback_id_listed_while_testing", "127.0.0.1", true, {}, true, true},
        TrustCase{"other_loopback_address", "127.0.0.2", false, {}, false, false},
        TrustCase{"other_loopback_address_in_a_trusted_network", "127.0.0.2", false, {"127.0.0.0/8"}, false, true},
        TrustCase{"inside_a_trusted_network", "192.168.1.77", false, {"10.0.0.0/8", "192.168.1.0/24"}, false, true},
        TrustCase{"outside_the_trusted_networks", "192.168.2.77", false, {"192.168.1.0/24"}, false, false},
        TrustCase{"listed_node_id_anywhere", "203.0.113.5", false, {}, true, true},
        TrustCase{"listed_node_id_before_a_malformed_network", "203.0.113.5", false, {"192.168.1.5/24"}, true, true},
        TrustCase{"malformed_network_reached", "192.168.1.77", false, {"192.168.1.5/24"}, false, std::nullopt},
        TrustCase{"match_before_a_malformed_network", "192.168.1.77", false, {"192.168.1.0/24", "192.168.1.5/24"},
                  false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ruvo::server
