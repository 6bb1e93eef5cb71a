/*
 * Drives a real RpcServer over loopback HTTPS, and over its WebSocket link to a daemon double in
 * the same process, with client, server and daemon sharing one io_context. A test first sets up
 * the fake API and the configs, then hands a coroutine to run(), which calls start(), sends
 * requests and ends with stop(). The fakes are plain state: the test writes what they shall answer
 * and reads back what the server asked of them. Whatever start() passes on, such as configs,
 * timings and the stop callback, has to be set before it is called. Larger groups of inputs are
 * value-parameterized tables whose rows hold a request and the expected reply.
 */
#include "ruvo/rpc/rpc_server.hpp"

#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <openssl/ssl.h>

#include "base/error_kinds.hpp"
#include "ruvo/server/beast_ws_transport.hpp"
#include "ruvo/rpc/util.hpp"
#include "ruvo/server/tls_contexts.hpp"
#include "ruvo/util/json_util.hpp"
#include "ruvo/util/logging.hpp"
#include "ruvo/util/ruvo_version.hpp"
#include "ruvo/util/streamable_traits.hpp"
#include "ruvo/wallet/blind_signer_tl.hpp"
#include "ruvo/wallet/signer_protocol.hpp"
#include "support/daemon_double/daemon_double.hpp"
#include "support/io_test_loop.hpp"
#include "support/log_capture.hpp"
#include "support/test_paths.hpp"
#include "support/tls_fixture.hpp"

// JSON values compared without regard to the order of object members.
#define EXPECT_JSON_EQ(a, b) EXPECT_EQ(nlohmann::json::parse((a).dump()), nlohmann::json::parse((b).dump()))

// gtest's ASSERT_* return from the function, which a coroutine cannot.
#define CO_ASSERT_TRUE(condition)              \
  if (!(condition)) {                          \
    ADD_FAILURE() << "failed: " #condition;    \
    co_return;                                 \
  }
// When the values differ the operands are evaluated a second time, so that EXPECT_EQ can print
// both of them. Pass expressions that may run twice. The bare co_return limits the macro to
// coroutines that return no value.
#define CO_ASSERT_EQ(a, b)                     \
  if (!((a) == (b))) {                         \
    EXPECT_EQ(a, b);                           \
    co_return;                                 \
  }

namespace ruvo::rpc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
using quorvex::test::DaemonDouble;
using quorvex::test::DaemonDoubleOptions;
using quorvex::test::DaemonScript;
using quorvex::test::LogCapture;

// ---- Test doubles of the service ----------------------------------------------

class FakePeerServer final : public RpcPeerServer {
 public:
  // With no peers listed, there is no node_id that /close_connection could find, which is what the
  // close_unknown_id row relies on.
  std::vector<std::shared_ptr<server::PeerConnection>> get_connections(
      std::optional<protocols::NodeType>) const override {
    return {};
  }
  // Opens no socket: it notes the target and answers with connect_result. Tests can therefore ask
  // for port 8444 without anything listening there, and can see which PeerInfo the server built
  // from the request.
  asio::awaitable<bool> start_client(types::PeerInfo target, ConnectCallback on_connect) override {
    targets.push_back(target);
    got_callback = static_cast<bool>(on_connect);
    co_return connect_result;
  }
  std::vector<types::PeerInfo> targets;
  // Set to false, it makes /open_connection reply with success false and a "could not connect to"
  // text; the HTTP status stays 200.
  bool connect_result = true;
  bool got_callback = false;
};

// Stands in for the service's node. Its members are public so that a test can change them between
// two requests to a running server.
class FakeNode final : public RpcServiceNode {
 public:
  // A null pointer here means a node without a peer server. The server is seen to react to a
  // change of has_server after the start, so a test may switch it off halfway through.
  RpcPeerServer* server() override { return has_server ? &peer_server : nullptr; }
  Json get_connections(std::optional<protocols::NodeType> node_type) override {
    asked_types.push_back(node_type);
    return connections;
  }
  // Keeping the callback lets a test play the node and fire a state change itself. Whether it is
  // empty also shows if a failed start or a finished stop left anything registered.
  void _set_state_changed_callback(StateChangedCallback new_callback) override { callback = std::move(new_callback); }

  bool has_server = true;
  FakePeerServer peer_server;
  // Returned whatever node type was asked for. The filter is checked through asked_types instead,
  // not through the content of the reply.
  Json connections = Json::array({Json{{"node_id", "0x01"}}});
  std::vector<std::optional<protocols::NodeType>> asked_types;
  StateChangedCallback callback;
};

class FakeApi final : public RpcApi {
 public:
  std::string service_name() const override { return "test_service"; }
  RpcServiceNode& service() override { return node; }
  Routes get_routes() override { return routes; }
  // An awaitable runs nothing until it is awaited, so `asked` counts calls that really ran. Tests
  // wait on that count to know that a change was processed, even when no message follows from it.
  asio::awaitable<std::vector<daemon::WsRpcMessage>> _state_changed(const std::string&,
                                                                    const std::optional<Json>& change_data) override {
    ++asked;
    seen_change_data = change_data;
    co_return messages;
  }

  FakeNode node;
  Routes routes;
  std::vector<daemon::WsRpcMessage> messages;
  int asked = 0;
  std::optional<Json> seen_change_data;
};

// The result is captured by value and copied out on each call, so the endpoint can be called
// repeatedly. A lambda coroutine reaches its captures through the closure object, so the Endpoint
// has to outlive every call in progress; storing it in api.routes provides for that.
Endpoint returning(Json result) {
  return [result](const Json&) -> asio::awaitable<Json> { co_return result; };
}
// The co_return after the throw is unreachable but needed: it makes the lambda a coroutine.
// Without it the exception would leave the plain call itself, before there was an awaitable to
// await.
Endpoint failing(std::string text) {
  return [text](const Json&) -> asio::awaitable<Json> {
    throw ruvo::ValueError(text);
    co_return Json();
  };
}

struct Pair {
  qvrx_rs::uint32 a{0};
  std::string b;
};
RUVO_STREAMABLE(Pair, a, b)

// ---- An HTTPS client ----------------------------------------------------------

struct Reply {
  int status = 0;
  std::string body;
  // Parsed on demand, so that a test which looks at the status alone doesn't depend on the body
  // being JSON.
  Json json() const { return util::parse_json(body); }
};

// Sends one request over a connection of its own and returns the reply. A failed connect,
// handshake, write or read, or a timeout, comes out as an exception, which is how the certificate
// test recognises a refusal. The stream is simply destroyed at the end, without a TLS shutdown.
asio::awaitable<Reply> https(asio::ssl::context& tls, std::uint16_t port, http::verb method, std::string target,
                             std::string body) {
  auto executor = co_await asio::this_coro::executor;
  beast::ssl_stream<beast::tcp_stream> stream(executor, tls);
  // Set once, this deadline covers connect, handshake, write and read together: 5 seconds for the
  // whole exchange, not for each step.
  beast::get_lowest_layer(stream).expires_after(5s);
  co_await beast::get_lowest_layer(stream).async_connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  http::request<http::string_body> request{method, target, 11};
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::content_type, "application/json");
  request.body() = std::move(body);
  // Sets Content-Length from the body, so it has to come after the body is filled in. The length
  // in the header is also what lets the server turn down a body that is too large without
  // receiving it.
  request.prepare_payload();
  // A body of 1048577 bytes takes this branch, one of 1048576 does not. If the whole body were
  // written to a peer that has already answered and closed, the write could fail with a reset
  // before the reply was read.
  if (request.body().size() > kDefaultMaxRequestBodySize) {
    // The server answers as soon as it has read the header and closes.
    http::request_serializer<http::string_body> serializer(request);
    co_await http::async_write_header(stream, serializer, asio::use_awaitable);
  } else {
    co_await http::async_write(stream, request, asio::use_awaitable);
  }
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  co_await http::async_read(stream, buffer, response, asio::use_awaitable);
  co_return Reply{static_cast<int>(response.result_int()), response.body()};
}

// ---- Fixture --------------------------------------------------------------------

// One private CA and daemon pair for the whole program (made once: key
// generation is slow under the sanitizers).
const std::filesystem::path& shared_root() {
  // Both statics are initialised once, in this order, since the lambda uses the directory.
  // Constructing the double is enough to fill it with the certificates, so the double and its
  // io_context are dropped at once. The directory itself stays until the program exits, and tests
  // share it.
  static quorvex::test::TempDir root;
  static const bool made = [] {
    asio::io_context io;
    DaemonDouble daemon(io, root.path(), nullptr);
    return true;
  }();
  (void)made;
  return root.path();
}

class RpcServerTest : public ::testing::Test {
 protected:
  // Starts a fresh daemon double for each test and takes the network config from it, so
  // certificate paths in the config match the files under root. The double has to be started
  // before a test calls start(), which asks it for its port.
  RpcServerTest() {
    DaemonDoubleOptions options;
    options.script = DaemonScript::silent;
    daemon = std::make_unique<DaemonDouble>(io, root, nullptr, options);
    daemon->start();
    net_config = daemon->client_config();
    // The values the network_info row expects: for mainnet, the prefix "qvx" and the genesis
    // challenge "0xabcd".
    net_config["selected_network"] = "mainnet";
    net_config["network_overrides"] = {{"config", {{"mainnet", {{"address_prefix", "qvx"}}}}},
                                       {"constants", {{"mainnet", {{"GENESIS_CHALLENGE", "0xabcd"}}}}}};
    // The test client presents the daemon's certificate, which comes from the same private CA as
    // the server's, so mutual TLS accepts it.
    client_tls = std::make_unique<asio::ssl::context>(server::ssl_context_for_client(
        root / "config/ssl/ca/private_ca.crt", root / "config/ssl/ca/private_ca.key",
        root / "config/ssl/daemon/private_daemon.crt", root / "config/ssl/daemon/private_daemon.key", false));
    // Shorter than the defaults, so that reconnects and shutdowns finish well inside the 30
    // seconds of run(). The struct is passed along in start(), so a test that needs other values
    // changes them first.
    timings.reconnect_pause = 100ms;
    timings.connect_timeout = 2s;
    timings.close_wait_limit = 5s;
    timings.close_frame_limit = 500ms;
  }

  // Runs the body on the fixture's io_context, with 30 seconds as the limit. Bodies capture the
  // test's locals by reference, so whatever they touch has to be declared before this call and
  // live until it returns.
  void run(const std::function<asio::awaitable<void>()>& body) { quorvex::test::run_to_end(io, body, 30s); }

  // The RPC port is 0, so the system picks a free one and post() reads it back through
  // listen_port(). The link is off unless asked for, the reverse of start_rpc_server's own
  // default. If the start throws, `server` keeps its former value.
  asio::awaitable<void> start(bool link = false) {
    server = co_await start_rpc_server(api, "127.0.0.1", daemon_port ? *daemon_port : daemon->port(), 0, stop_cb, root,
                                       net_config, service_config, link, body_limit, timings);
  }
  // close() has to come first: awaiting a started server that was not closed raises a
  // RuntimeError.
  asio::awaitable<void> stop() {
    server->close();
    co_await server->await_closed();
  }
  asio::awaitable<Reply> post(std::string path, std::string body) {
    co_return co_await https(*client_tls, server->listen_port().value(), http::verb::post, std::move(path),
                             std::move(body));
  }
  // `body` is JSON text: a braced JSON value inside a co_await expression
  // would be destroyed twice by g++ 12.
  asio::awaitable<Json> call(std::string path, std::string body = "{}") {
    // Expects 200 for failures as well. An endpoint that throws still gives an ordinary reply
    // whose body has success false; other statuses come from the HTTP layer and are tested through
    // https() directly.
    const Reply reply = co_await post(std::move(path), std::move(body));
    EXPECT_EQ(reply.status, 200);
    co_return reply.json();
  }

  // The daemon double's texts as JSON, the ones that parse.
  std::vector<Json> daemon_messages() const {
    // Keeps the order of arrival, which tests use: front() is the registration and later messages
    // are read by index. The list is parsed anew on each call, so a result held across an await
    // doesn't grow.
    std::vector<Json> out;
    for (const auto& text : daemon->received_texts()) out.push_back(util::parse_json(text));
    return out;
  }
  // A message without the key yields null, which differs from any text, so it is passed over.
  std::vector<Json> messages_with(const std::string& key, const std::string& value) const {
    std::vector<Json> out;
    for (auto& message : daemon_messages())
      if (message.value(key, Json()) == Json(value)) out.push_back(message);
    return out;
  }
  // Open at both ends: the client's side opens before the daemon has taken
  // its end of the link over, and a message sent in between reaches nobody.
  asio::awaitable<bool> linked() {
    // Gives false after 5 seconds instead of failing the test, so callers have to check the
    // result.
    co_return co_await quorvex::test::eventually(
        [this] { return server->link_open() && daemon && daemon->sessions() > 0; }, 5s);
  }
  // Sends a request from the daemon and waits for its reply (by request id).
  asio::awaitable<std::optional<Json>> daemon_request(std::string text, std::chrono::milliseconds wait = 3s) {
    // The text is parsed and dumped again, so it has to be valid JSON; tests that send broken
    // input call send_to_links directly. The reply is picked by request id from everything the
    // daemon has received so far, so each request in a test needs an id of its own. An empty
    // result means that no reply came within `wait`.
    const Json request = util::parse_json(text);
    const std::string id = request.value("request_id", std::string());
    co_await daemon->send_to_links(request.dump());
    std::optional<Json> reply;
    co_await quorvex::test::eventually(
        [&] {
          for (auto& message : daemon_messages())
            if (message.value("ack", false) && message.value("request_id", Json()) == Json(id)) reply = message;
          return reply.has_value();
        },
        wait);
    co_return reply;
  }

  const std::filesystem::path root = shared_root();
  asio::io_context io;
  std::unique_ptr<DaemonDouble> daemon;
  // When set, the link goes to this port instead of the double's. It serves tests that need a
  // closed port or a peer that misbehaves.
  std::optional<std::uint16_t> daemon_port;
  // Declared before `server`, so it is destroyed after it. The server keeps a reference to the API
  // object and needs it for its whole life.
  FakeApi api;
  nlohmann::json net_config;
  nlohmann::json service_config = nlohmann::json::object();
  // Left empty, so the server applies its default limit. The size rows of StatusTable and the
  // branch in https() both count on that default.
  std::optional<std::size_t> body_limit;
  std::function<void()> stop_cb;
  RpcServerTimings timings;
  std::unique_ptr<asio::ssl::context> client_tls;
  std::shared_ptr<RpcServer> server;
};

// ---- Endpoints over HTTPS ---------------------------------------------------------

struct EndpointCase {
  std::string name;
  std::string path;
  Json request;
  Json expected;            // the reply, or the members it must hold
  bool exact = true;        // the whole reply equals `expected`
  bool traceback = false;   // a "traceback" member is present (only checked when not exact)
};
// gtest finds this overload by argument-dependent lookup and prints the row's name, where it would
// otherwise dump the raw bytes of the struct.
void PrintTo(const EndpointCase& c, std::ostream* os) { *os << c.name; }

// A table of requests against a started server: the whole reply, or the
// listed members and whether a traceback came.
class EndpointCaseTest : public RpcServerTest, public ::testing::WithParamInterface<EndpointCase> {
 protected:
  asio::awaitable<void> expect_reply(const EndpointCase& c) {
    // A row that gives {} as its request holds a default-constructed Json, which is null, so the
    // body sent is the text "null" and not an empty object.
    std::string body = c.request.dump();
    const Json reply = co_await call(c.path, std::move(body));
    if (c.exact) {
      EXPECT_JSON_EQ(reply, c.expected) << reply.dump();
    } else {
      // Checks just the listed members, so a row may leave out a text it doesn't want to pin down.
      // A member missing from the reply reads as null and is reported as different.
      for (auto& [key, value] : c.expected.items()) EXPECT_JSON_EQ(reply.value(key, Json()), value) << key << " in " << reply.dump();
      EXPECT_EQ(reply.contains("traceback"), c.traceback) << reply.dump();
    }
  }
};

// A suite of its own on purpose. INSTANTIATE_TEST_SUITE_P applies its rows to each TEST_P of the
// named suite, so sharing one class with RlvmFormTable would run both tables against both sets of
// routes.
class EndpointTable : public EndpointCaseTest {};

TEST_P(EndpointTable, AnswersOverHttps) {
  const EndpointCase& c = GetParam();
  api.routes = {{"/nothing", returning(Json())},
                {"/refuses", returning(Json{{"success", false}, {"error", "x"}})},
                {"/unsorted", returning(Json{{"b", 2}, {"a", 1}})},
                {"/fails", failing("it broke")},
                {"/fails_quietly", failing("")},
                {"/typed", marshal<Pair>([](const Pair& pair) -> asio::awaitable<Pair> {
                   // Changes both members, so the reply shows that the request was really
                   // converted to a Pair and back: 41 and "x" come back as 42 and "x!".
                   co_return Pair{qvrx_rs::uint32(pair.a.value() + 1), pair.b + "!"};
                 })}};
  run([&]() -> asio::awaitable<void> {
    co_await start();
    co_await expect_reply(c);
    co_await stop();
  });
}

// The rows fix how a result becomes a reply. A null result turns into success true, a missing
// "success" is added, and one that is present is kept. An exception gives success false with its
// text and a traceback; with an empty text the traceback is absent. A missing member is reported
// by its bare key, as "host". Port 70000 exceeds the 65535 that uint16 holds, and the id 0xABcd is
// reported as abcd, without prefix and in lower case.
INSTANTIATE_TEST_SUITE_P(
    Rpc, EndpointTable,
    ::testing::Values(
        EndpointCase{"healthz", "/healthz", {{"anything", 1}}, {{"success", true}}},
        EndpointCase{"version", "/get_version", {}, {{"success", true}, {"version", std::string(ruvo::software_version)}}},
        EndpointCase{"network_info", "/get_network_info", {},
                     {{"genesis_challenge", "0xabcd"}, {"network_name", "mainnet"}, {"network_prefix", "qvx"}, {"success", true}}},
        EndpointCase{"nothing_is_success", "/nothing", {}, {{"success", true}}},
        EndpointCase{"own_success_kept", "/refuses", {}, {{"error", "x"}, {"success", false}}},
        EndpointCase{"success_added", "/unsorted", {}, {{"a", 1}, {"b", 2}, {"success", true}}},
        EndpointCase{"failure_with_text", "/fails", {}, {{"success", false}, {"error", "it broke"}}, false, true},
        EndpointCase{"failure_without_text", "/fails_quietly", {}, {{"success", false}, {"error", ""}}},
        EndpointCase{"typed_json_form", "/typed", {{"a", 41}, {"b", "x"}}, {{"a", 42}, {"b", "x!"}, {"success", true}}},
        // A record with no rlvm-streamable value inside reads and writes the
        // same in both forms.
        EndpointCase{"typed_rlvm_form_of_plain_record", "/typed", {{"a", 1}, {"b", "x"}, {"VORO-0029", true}},
                     {{"a", 2}, {"b", "x!"}, {"success", true}}},
        EndpointCase{"typed_translation_without_rlvm_ignored", "/typed", {{"a", 1}, {"b", "x"}, {"translation", "nope"}},
                     {{"a", 2}, {"b", "x!"}, {"success", true}}},
        EndpointCase{"missing_host", "/open_connection", {{"port", 1}}, {{"success", false}, {"error", "host"}}, false, true},
        EndpointCase{"missing_port", "/open_connection", {{"host", "127.0.0.1"}}, {{"success", false}, {"error", "port"}}, false, true},
        EndpointCase{"port_out_of_range", "/open_connection", {{"host", "127.0.0.1"}, {"port", 70000}},
                     {{"success", false}, {"error", "Value 70000 does not fit into uint16"}}, false, true},
        EndpointCase{"port_boolean_refused", "/open_connection", {{"host", "127.0.0.1"}, {"port", true}},
                     {{"success", false}}, false, true},
        EndpointCase{"node_type_unknown", "/get_connections", {{"node_type", 99}}, {{"success", false}}, false, true},
        EndpointCase{"node_type_boolean", "/get_connections", {{"node_type", true}}, {{"success", false}}, false, true},
        EndpointCase{"close_unknown_id", "/close_connection", {{"node_id", "0xABcd"}},
                     {{"success", false}, {"error", "Connection with node_id abcd does not exist"}}, false, true},
        EndpointCase{"close_id_not_hex", "/close_connection", {{"node_id", "zz"}}, {{"success", false}}, false, true},
        EndpointCase{"stop_without_callback", "/stop_node", {}, {{"success", true}}}),
    [](const auto& info) { return info.param.name; });

// ---- The RLVM form of typed endpoints ----------------------------------------------

namespace sp = wallet::signer_protocol;
using wallet::util::TranslationLayer;

// Plain records holding rlvm-streamable ones: in the RLVM form the inner
// records travel as hex texts of their programs.
struct SignRequest {
  std::vector<sp::SigningTarget> targets;
};
RUVO_STREAMABLE(SignRequest, targets)
struct SignReply {
  std::vector<sp::SigningResponse> responses;
};
RUVO_STREAMABLE(SignReply, responses)

// The stand-in signer: its "signature" is the fingerprint followed by the
// message, so a reply shows what the endpoint read.
sp::SigningResponse test_sign(const sp::SigningTarget& target) {
  // A fingerprint 01 02 with the message aa bb cc gives the signature 01 02 aa bb cc. Losing or
  // altering either field on the way in would therefore show in the reply.
  ruvo::Bytes signature = target.fingerprint;
  signature.insert(signature.end(), target.message.begin(), target.message.end());
  return sp::SigningResponse{signature, target.hook};
}
Endpoint sign_endpoint() {
  // One response per target, in the order of the request, so the expected lists can be built from
  // the targets by position. An empty list gives an empty list.
  return marshal<SignRequest>([](const SignRequest& request) -> asio::awaitable<SignReply> {
    SignReply reply;
    for (const auto& target : request.targets) reply.responses.push_back(test_sign(target));
    co_return reply;
  });
}
// Answers a record that is itself rlvm-streamable.
Endpoint sign_one_endpoint() {
  // The returned record has no plain record around it, unlike SignReply. That is the one
  // difference the two sign_one rows need: the RLVM form refuses such a response, the JSON form
  // sends it.
  return marshal<SignRequest>([](const SignRequest& request) -> asio::awaitable<sp::SigningResponse> {
    // Calling front() on an empty vector is undefined, so an empty request is turned into an
    // ordinary failure first.
    if (request.targets.empty()) throw ruvo::ValueError("no target");
    co_return test_sign(request.targets.front());
  });
}

const sp::SigningTarget& target_a() {
  // Built at first use and then shared, so the case table can call this at whatever moment gtest
  // evaluates it, without depending on the order in which globals are initialised.
  static const sp::SigningTarget t{{0x01, 0x02}, {0xaa, 0xbb, 0xcc}, qvrx_rs::bytes32(ruvo::Bytes(32, 0x11))};
  return t;
}
const sp::SigningTarget& target_b() {
  // Differs from the first target in each field and has an empty second one, so the list rows also
  // cover an empty byte string and would notice swapped entries.
  static const sp::SigningTarget t{{0x03}, {}, qvrx_rs::bytes32(ruvo::Bytes(32, 0x22))};
  return t;
}
const TranslationLayer* blind() { return &wallet::blind_signer_tl::BLIND_SIGNER_TRANSLATION(); }
template <class T>
std::string program_hex(const T& value, const TranslationLayer* layer = nullptr) {
  // Gives bare hex without a "0x" prefix; the program_not_hex row adds that prefix to provoke a
  // refusal. A null layer serializes under the records' own field names.
  return wallet::util::hex_of(wallet::util::byte_serialize_rlvm_streamable(value, layer));
}
Json hex_targets(const TranslationLayer* layer = nullptr) {
  return Json::array({program_hex(target_a(), layer), program_hex(target_b(), layer)});
}
// Derived from the same two targets as hex_targets and in the same order, with the same layer.
// Requests and expected replies have to be built with matching layers to correspond.
Json hex_responses(const TranslationLayer* layer = nullptr) {
  return Json::array({program_hex(test_sign(target_a()), layer), program_hex(test_sign(target_b()), layer)});
}
// `rlvm` is a Json and not a bool because rows pass other kinds of values to see how the switch is
// read: the text "false" still selects the RLVM form, while the boolean false and the number 0
// select JSON.
Json rlvm_request(Json targets, Json rlvm = true) { return Json{{"targets", std::move(targets)}, {"VORO-0029", rlvm}}; }
Json with_translation(Json request, Json name) {
  request["translation"] = std::move(name);
  return request;
}
Json json_targets() { return Json::array({util::to_json_dict(target_a()), util::to_json_dict(target_b())}); }
Json json_responses() {
  return Json::array({util::to_json_dict(test_sign(target_a())), util::to_json_dict(test_sign(target_b()))});
}
// Marshalled replies get "success" beside their own members, so the exact comparisons need it
// here.
Json ok_responses(Json responses) { return Json{{"responses", std::move(responses)}, {"success", true}}; }
// Lists no traceback although these failures carry one. Rows that use it therefore pass exact as
// false and traceback as true.
Json failure(std::string error) { return Json{{"success", false}, {"error", std::move(error)}}; }

class RlvmFormTable : public EndpointCaseTest {};

TEST_P(RlvmFormTable, AnswersOverHttps) {
  const EndpointCase& c = GetParam();
  api.routes = {{"/sign", sign_endpoint()}, {"/sign_one", sign_one_endpoint()}};
  run([&]() -> asio::awaitable<void> {
    co_await start();
    co_await expect_reply(c);
    co_await stop();
  });
}

// The failure rows also show where reading stops. Appending "80" adds one byte, hence "after the
// program: 1". In "0x..." the 0 is a hex digit and the x is not, hence position 1. A program
// written without the translation fails on the translated key, f, where the untranslated form
// names the key fingerprint. With the RLVM form off, the translation name isn't looked up, so even
// "x" passes.
INSTANTIATE_TEST_SUITE_P(
    Rpc, RlvmFormTable,
    ::testing::Values(
        EndpointCase{"round_trip", "/sign", rlvm_request(hex_targets()), ok_responses(hex_responses())},
        EndpointCase{"text_false_selects_rlvm", "/sign", rlvm_request(hex_targets(), "false"),
                     ok_responses(hex_responses())},
        EndpointCase{"inner_record_as_map", "/sign", rlvm_request(json_targets()), ok_responses(hex_responses())},
        EndpointCase{"blind_signer_both_ways", "/sign", with_translation(rlvm_request(hex_targets(blind())), "DODA-0028"),
                     ok_responses(hex_responses(blind()))},
        EndpointCase{"json_form", "/sign", Json{{"targets", json_targets()}}, ok_responses(json_responses())},
        EndpointCase{"false_selects_json", "/sign", rlvm_request(json_targets(), false), ok_responses(json_responses())},
        EndpointCase{"zero_selects_json", "/sign", rlvm_request(json_targets(), 0), ok_responses(json_responses())},
        EndpointCase{"json_form_ignores_translation", "/sign", with_translation(rlvm_request(json_targets(), false), "x"),
                     ok_responses(json_responses())},
        EndpointCase{"json_form_refuses_program_text", "/sign", rlvm_request(hex_targets(), false),
                     failure("Invalid type: Expected dict, Actual: str"), false, true},
        EndpointCase{"unknown_translation", "/sign", with_translation(rlvm_request(hex_targets()), "DODA-0000"),
                     failure("DODA-0000"), false, true},
        EndpointCase{"program_not_a_whole_tree", "/sign", rlvm_request(Json::array({"ff01"})),
                     failure("bad encoding"), false, true},
        EndpointCase{"program_with_bytes_after_it", "/sign", rlvm_request(Json::array({program_hex(target_a()) + "80"})),
                     failure("unexpected bytes after the program: 1"), false, true},
        EndpointCase{"program_not_hex", "/sign", rlvm_request(Json::array({"0x" + program_hex(target_a())})),
                     failure("non-hexadecimal number found in fromhex() arg at position 1"), false, true},
        EndpointCase{"program_of_another_type", "/sign",
                     rlvm_request(Json::array({program_hex(test_sign(target_a()))})),
                     failure("missing required field for fingerprint with key fingerprint"), false, true},
        EndpointCase{"program_without_the_translation", "/sign",
                     with_translation(rlvm_request(Json::array({program_hex(target_a())})), "DODA-0028"),
                     failure("missing required field for fingerprint with key f"), false, true},
        EndpointCase{"targets_not_a_list", "/sign", rlvm_request(5),
                     failure("Invalid type: Expected list, Actual: int"), false, true},
        EndpointCase{"rlvm_record_as_whole_response", "/sign_one", rlvm_request(hex_targets()),
                     failure(kMarshalledRlvmResponse), false, true},
        EndpointCase{"rlvm_record_as_whole_response_in_json_form", "/sign_one", Json{{"targets", json_targets()}},
                     [] {
                       // The record's own members form the top level of the reply, with "success"
                       // added among them; nothing wraps them as "responses" does in the other
                       // rows.
                       Json out = util::to_json_dict(test_sign(target_a()));
                       out["success"] = true;
                       return out;
                     }()}),
    [](const auto& info) { return info.param.name; });

TEST_F(RpcServerTest, RoutesListTheApiFirstAndBuiltinsReplaceTheApisOwn) {
  int api_healthz_calls = 0;
  // /healthz stands between two other routes on purpose, so that the list shows whether its
  // position is kept when the built-in handler takes it over.
  api.routes = {{"/a_route", returning(Json::object())},
                {"/healthz", [&](const Json&) -> asio::awaitable<Json> {
                   ++api_healthz_calls;
                   co_return Json{{"api", true}};
                 }},
                {"/b_route", returning(Json::object())}};
  run([&]() -> asio::awaitable<void> {
    co_await start();
    const Json routes = co_await call("/get_routes");
    // Three API routes plus eleven built-in ones make 13 entries and not 14, because /healthz is
    // listed once, at the API's place, and left out of the built-in tail.
    const Json expected = {"/a_route",         "/healthz",    "/b_route",   "/get_network_info", "/get_connections",
                           "/open_connection", "/close_connection", "/stop_node", "/get_routes",
                           "/get_version",     "/get_log_level", "/set_log_level", "/reset_log_level"};
    EXPECT_JSON_EQ(routes, (Json{{"success", true}, {"routes", expected}}));
    const Json healthz = co_await call("/healthz");
    EXPECT_JSON_EQ(healthz, (Json{{"success", true}}));
    // The path was taken from the API's table but its handler was not run.
    EXPECT_EQ(api_healthz_calls, 0);
    co_await stop();
  });
}

TEST_F(RpcServerTest, ConnectionEndpointsUseTheNode) {
  run([&]() -> asio::awaitable<void> {
    co_await start();
    const Json all = co_await call("/get_connections");
    EXPECT_JSON_EQ(all, (Json{{"connections", api.node.connections}, {"success", true}}));
    (void)co_await call("/get_connections", R"({"node_type": 3})");
    // The elements are read by index below, so a wrong count has to end the body here.
    CO_ASSERT_EQ(api.node.asked_types.size(), 2u);
    EXPECT_EQ(api.node.asked_types[0], std::nullopt);
    EXPECT_EQ(api.node.asked_types[1], protocols::NodeType::FARMER);

    // The text and the number of a port are the same request.
    const Json by_text = co_await call("/open_connection", R"({"host": "127.0.0.1", "port": "8444"})");
    EXPECT_JSON_EQ(by_text, (Json{{"success", true}}));
    const Json by_real = co_await call("/open_connection", R"({"host": "127.0.0.1", "port": 8444.9})");
    EXPECT_JSON_EQ(by_real, (Json{{"success", true}}));
    // The text "8444" and the number 8444.9 both arrive as port 8444: the fraction is cut off, not
    // rounded up to 8445.
    CO_ASSERT_EQ(api.node.peer_server.targets.size(), 2u);
    EXPECT_EQ(api.node.peer_server.targets[0], types::PeerInfo("127.0.0.1", 8444));
    EXPECT_EQ(api.node.peer_server.targets[1], types::PeerInfo("127.0.0.1", 8444));

    api.node.peer_server.connect_result = false;
    const Json refused = co_await call("/open_connection", R"({"host": "127.0.0.1", "port": 8444})");
    EXPECT_JSON_EQ(refused, (Json{{"error", "could not connect to " + types::PeerInfo("127.0.0.1", 8444).repr()},
                             {"success", false}}));

    // Switched off while the server runs. Both endpoints then fail, with different texts: one
    // names the missing connections, the other answers with a general internal error.
    api.node.has_server = false;
    const Json no_server = co_await call("/get_connections");
    EXPECT_EQ(no_server["error"], "Global connections is not set");
    const Json no_server_close = co_await call("/close_connection", R"({"node_id": "00"})");
    EXPECT_EQ(no_server_close["error"], "Internal Server Error");
    co_await stop();
  });
}

// The stop runs after the answer has been made, outside the request: even a
// stop that fails leaves the answer as it was (run inside the request, its
// failure would be the answer).
TEST_F(RpcServerTest, StopNodeAnswersBeforeTheStopRuns) {
  int stops = 0;
  // Assigned before start(), which passes the callback to the server. It counts first and throws
  // afterwards, so the count shows that it ran in spite of the failure.
  stop_cb = [&] {
    ++stops;
    throw ruvo::RuntimeError("the stop failed");
  };
  run([&]() -> asio::awaitable<void> {
    co_await start();
    const Json reply = co_await call("/stop_node");
    EXPECT_JSON_EQ(reply, (Json{{"success", true}}));
    // The reply is already here while the stop may not have run yet, so the count has to be waited
    // for.
    EXPECT_TRUE(co_await quorvex::test::eventually([&] { return stops == 1; }, 10s));
    co_await stop();
  });
}

// ---- HTTP-level refusals ------------------------------------------------------------

struct StatusCase {
  std::string name;
  http::verb method;
  std::string path;
  std::string body;
  int status;
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class StatusTable : public RpcServerTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusTable, RefusedByTheHttpLayer) {
  const StatusCase& c = GetParam();
  // Both captures begin before the server starts, so lines from its whole life are examined. The
  // body_not_json row is the one that carries the marker text searched for below.
  LogCapture rpc_log("ruvo.rpc.rpc_server");
  LogCapture util_log("ruvo.rpc.util");
  run([&]() -> asio::awaitable<void> {
    co_await start();
    // Uses https() and not call(), which would report any status other than 200 as a failure.
    const Reply reply = co_await https(*client_tls, server->listen_port().value(), c.method, c.path, c.body);
    EXPECT_EQ(reply.status, c.status);
    co_await stop();
  });
  // A body is never quoted in a log line.
  for (const auto& line : rpc_log.lines()) EXPECT_EQ(line.text.find("secret-words"), std::string::npos) << line.text;
  for (const auto& line : util_log.lines()) EXPECT_EQ(line.text.find("secret-words"), std::string::npos) << line.text;
}

// The limit is inclusive. 1048574 spaces and the two braces make exactly 1048576 bytes and are
// accepted, as JSON allows leading white space; 1048577 bytes give 413. Broken or empty JSON is
// refused with 400 before an endpoint runs, unlike an endpoint's own failure, which is a 200.
INSTANTIATE_TEST_SUITE_P(
    Rpc, StatusTable,
    ::testing::Values(StatusCase{"get_is_not_allowed", http::verb::get, "/healthz", "{}", 405},
                      StatusCase{"unknown_path", http::verb::post, "/no_such_endpoint", "{}", 404},
                      StatusCase{"empty_body", http::verb::post, "/healthz", "", 400},
                      StatusCase{"body_not_json", http::verb::post, "/healthz", "{\"mnemonic\": \"secret-words", 400},
                      StatusCase{"body_over_limit", http::verb::post, "/healthz", std::string(1048577, ' '), 413},
                      StatusCase{"body_at_limit", http::verb::post, "/healthz",
                                 std::string(1048574, ' ') + "{}", 200}),
    [](const auto& info) { return info.param.name; });

TEST_F(RpcServerTest, ClientsWithoutACertificateOfThePrivateCaAreRefused) {
  const quorvex::test::TlsFixture other_ca;
  std::vector<std::pair<std::string, std::shared_ptr<asio::ssl::context>>> clients;
  auto no_certificate = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  // The client accepts whatever certificate the server shows, so a failure below comes from the
  // server's check of the client and not from the client's check of the server.
  no_certificate->set_verify_mode(asio::ssl::verify_none);
  clients.emplace_back("no certificate", no_certificate);
  auto foreign = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  foreign->set_verify_mode(asio::ssl::verify_none);
  foreign->use_certificate_chain(asio::buffer(other_ca.server_cert_pem()));
  foreign->use_private_key(asio::buffer(other_ca.server_key_pem()), asio::ssl::context::pem);
  clients.emplace_back("certificate of another CA", foreign);
  run([&]() -> asio::awaitable<void> {
    co_await start();
    for (auto& [what, tls] : clients) {
      // The whole exchange is inside the try, not just the handshake. In TLS 1.3 the client can
      // finish its handshake before the server has judged the client certificate, and the refusal
      // then shows up in a later write or read.
      bool refused = false;
      try {
        (void)co_await https(*tls, server->listen_port().value(), http::verb::post, "/healthz", "{}");
      } catch (const std::exception&) {
        refused = true;
      }
      EXPECT_TRUE(refused) << what;
    }
    // A client with a proper certificate is still served after the refused ones.
    const Json health = co_await call("/healthz");
    EXPECT_EQ(health["success"], true);
    co_await stop();
  });
}

// One /healthz over a connection whose client offers `offer` (when given),
// ended with close_notify as a real client ends it: whether the handshake
// resumed, the reply, and the session to offer next time.
struct Resumption {
  bool resumed = false;
  Json reply;
  // Owns one reference to the OpenSSL session. The result has to stay alive while its session is
  // offered to the next connection.
  std::shared_ptr<SSL_SESSION> session;
};
asio::awaitable<Resumption> healthz_offering(asio::ssl::context& tls, std::uint16_t port, SSL_SESSION* offer) {
  auto executor = co_await asio::this_coro::executor;
  beast::ssl_stream<beast::tcp_stream> stream(executor, tls);
  beast::get_lowest_layer(stream).expires_after(5s);
  // Must come before the handshake, because the session is offered in the client's first message.
  // OpenSSL takes a reference of its own, so `offer` remains the caller's.
  if (offer) SSL_set_session(stream.native_handle(), offer);
  co_await beast::get_lowest_layer(stream).async_connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  Resumption out;
  out.resumed = SSL_session_reused(stream.native_handle()) == 1;
  http::request<http::string_body> request{http::verb::post, "/healthz", 11};
  request.set(http::field::host, "127.0.0.1");
  request.body() = "{}";
  request.prepare_payload();
  co_await http::async_write(stream, request, asio::use_awaitable);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  co_await http::async_read(stream, buffer, response, asio::use_awaitable);
  out.reply = util::parse_json(response.body());
  // Taken after the reply was read: in TLS 1.3 the resumable session arrives in a message after
  // the handshake and is processed while reading. SSL_get1_session adds a reference, which the
  // deleter SSL_SESSION_free gives back.
  out.session.reset(SSL_get1_session(stream.native_handle()), SSL_SESSION_free);
  (void)co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  co_return out;
}

// With client certificates in use, OpenSSL refuses to resume a session unless the server has set a
// session id context. In that case the second connection would break off with an error instead of
// falling back to a full handshake.
TEST_F(RpcServerTest, AClientResumingItsSessionIsServed) {
  run([&]() -> asio::awaitable<void> {
    co_await start();
    const std::uint16_t port = server->listen_port().value();
    const Resumption first = co_await healthz_offering(*client_tls, port, nullptr);
    EXPECT_FALSE(first.resumed);
    const Resumption second = co_await healthz_offering(*client_tls, port, first.session.get());
    EXPECT_TRUE(second.resumed);
    EXPECT_JSON_EQ(second.reply, (Json{{"success", true}}));
    // Each connection hands out the session for the next.
    const Resumption third = co_await healthz_offering(*client_tls, port, second.session.get());
    EXPECT_TRUE(third.resumed);
    co_await stop();
  });
}

// ---- Log levels ----------------------------------------------------------------------

struct LevelCase {
  std::string name;
  Json request;      // for /set_log_level; null: /reset_log_level
  Json log_level;    // the service section's "log_level"; null: absent
  std::string level;
  bool success;
  // The refused rows expect 2, as many as the root handlers that the fixture installs.
  std::size_t errors;
};
void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class LogLevelTable : public RpcServerTest, public ::testing::WithParamInterface<LevelCase> {
 protected:
  // Log levels and root handlers belong to the process, not to a server. Each row therefore starts
  // from exactly two handlers at WARNING, and the destructor removes them so that later tests are
  // unaffected. A refused level must leave WARNING in place.
  LogLevelTable() {
    ruvo::clear_root_handlers();
    ruvo::add_root_handler(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(10));
    ruvo::add_root_handler(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(10));
    util::set_log_level("WARNING", "test_service");
  }
  ~LogLevelTable() override { ruvo::clear_root_handlers(); }
};

TEST_P(LogLevelTable, SetsTheProcessLevels) {
  const LevelCase& c = GetParam();
  // The two JSON types are converted by way of text. The entry has to be there before start(),
  // which passes the config to the server.
  if (!c.log_level.is_null()) service_config["log_level"] = nlohmann::json::parse(c.log_level.dump());
  run([&]() -> asio::awaitable<void> {
    co_await start();
    const std::string path = c.request.is_null() ? "/reset_log_level" : "/set_log_level";
    std::string body = c.request.is_null() ? "{}" : c.request.dump();
    Json reply = co_await call(path, std::move(body));
    EXPECT_EQ(reply["level"], c.level) << reply.dump();
    EXPECT_EQ(reply["success"], c.success) << reply.dump();
    EXPECT_EQ(reply["errors"].size(), c.errors) << reply.dump();
    EXPECT_EQ(reply["available_levels"], Json(kAvailableLogLevels));
    // Asks again in a separate request, which shows that the level was applied, or kept after a
    // refusal, and not merely echoed.
    Json now = co_await call("/get_log_level");
    EXPECT_EQ(now["level"], c.level);
    co_await stop();
  });
}

// Names are case-sensitive: "debug" is refused where "DEBUG" works. A whole number without a name,
// 15, is accepted and reads back as "Level 15", while 10.5 is refused. FATAL reads back as
// CRITICAL. A reset uses the configured level, or WARNING when none is configured.
INSTANTIATE_TEST_SUITE_P(
    Rpc, LogLevelTable,
    ::testing::Values(LevelCase{"debug", {{"level", "DEBUG"}}, nullptr, "DEBUG", true, 0},
                      LevelCase{"lower_case_refused", {{"level", "debug"}}, nullptr, "WARNING", false, 2},
                      LevelCase{"number_without_name", {{"level", 15}}, nullptr, "Level 15", true, 0},
                      LevelCase{"fatal_reads_as_critical", {{"level", "FATAL"}}, nullptr, "CRITICAL", true, 0},
                      LevelCase{"notset", {{"level", "NOTSET"}}, nullptr, "NOTSET", true, 0},
                      LevelCase{"real_refused", {{"level", 10.5}}, nullptr, "WARNING", false, 2},
                      LevelCase{"reset_to_default", nullptr, nullptr, "WARNING", true, 0},
                      LevelCase{"reset_to_configured", nullptr, "INFO", "INFO", true, 0}),
    [](const auto& info) { return info.param.name; });

// ---- Life cycle ----------------------------------------------------------------------

TEST_F(RpcServerTest, StartsOnceAndReportsItsPort) {
  run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // Made through create() and not start_rpc_server, so there is a moment before the start to
    // examine, and neither the node's callback nor the link is set up.
    auto direct = RpcServer::create(executor, api, "test_service", {}, root, net_config, service_config, false);
    EXPECT_EQ(direct->daemon_heartbeat(), 300);
    EXPECT_THROW((void)direct->listen_port(), ruvo::RuntimeError);
    co_await direct->start("127.0.0.1", 0);
    EXPECT_NE(direct->listen_port().value(), 0);
    bool second_refused = false;
    try {
      co_await direct->start("127.0.0.1", 0);
    } catch (const ruvo::RuntimeError& error) {
      second_refused = std::string(error.what()) == "RpcServer already started";
    }
    EXPECT_TRUE(second_refused);
    // The helpers call() and stop() work on the fixture's `server`, so the directly made one is
    // put there.
    server = direct;
    const Json health = co_await call("/healthz");
    EXPECT_EQ(health["success"], true);
    EXPECT_FALSE(direct->has_daemon_connection_task());
    co_await stop();

    // Closing a server that never started only marks it shut down.
    auto unstarted = RpcServer::create(executor, api, "test_service", {}, root, net_config, service_config, false);
    unstarted->close();
    co_await unstarted->await_closed();
    EXPECT_TRUE(unstarted->shut_down());
  });
}

struct PreferCase {
  std::string name;
  nlohmann::json value;  // null: absent
  bool prefer_ipv6;
};
void PrintTo(const PreferCase& c, std::ostream* os) { *os << c.name; }
class PreferIpv6Table : public RpcServerTest, public ::testing::WithParamInterface<PreferCase> {};

TEST_P(PreferIpv6Table, ReadsTheServiceSection) {
  if (!GetParam().value.is_null()) service_config["prefer_ipv6"] = GetParam().value;
  run([&]() -> asio::awaitable<void> {
    co_await start();
    EXPECT_EQ(server->prefer_ipv6(), GetParam().prefer_ipv6);
    co_await stop();
  });
}

// The setting may be stored as a boolean or as text, and its absence means false. A text that is
// no boolean makes the start fail, as the next test shows with "maybe".
INSTANTIATE_TEST_SUITE_P(Rpc, PreferIpv6Table,
                         ::testing::Values(PreferCase{"absent", nullptr, false}, PreferCase{"yes", "yes", true},
                                           PreferCase{"one", "1", true}, PreferCase{"true_text", "true", true},
                                           PreferCase{"stored_true", true, true},
                                           PreferCase{"stored_false", false, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(RpcServerTest, AFailedStartIsLoggedRethrownAndLeavesTheNodeAlone) {
  LogCapture log("ruvo.rpc.rpc_server");
  // Not readable as a boolean, so start_rpc_server throws before a server exists.
  service_config["prefer_ipv6"] = "maybe";
  run([&]() -> asio::awaitable<void> {
    bool failed = false;
    try {
      co_await start();
    } catch (const std::exception& error) {
      failed = std::string(error.what()) == "Boolean value expected.";
    }
    EXPECT_TRUE(failed);
  });
  EXPECT_EQ(log.count_starting(spdlog::level::err, "Starting RPC server failed. Exception "), 1u);
  // The callback is registered after a successful start, so a failure leaves nothing behind that
  // would have to be undone.
  EXPECT_FALSE(api.node.callback);

  // Now the TLS section is missing. The bad prefer_ipv6 is removed too, so that the missing key is
  // the remaining cause of failure.
  net_config.erase("daemon_ssl");
  service_config.erase("prefer_ipv6");
  run([&]() -> asio::awaitable<void> {
    bool failed = false;
    try {
      co_await start();
    } catch (const ruvo::KeyError& error) {
      // A KeyError's text is the bare key, which is also why replies to incomplete requests read
      // just "host" or "port".
      failed = std::string(error.what()) == "daemon_ssl";
    }
    EXPECT_TRUE(failed);
  });
}

TEST_F(RpcServerTest, TheNodesCallbackNeverOutlivesTheServer) {
  run([&]() -> asio::awaitable<void> {
    co_await start();
    EXPECT_TRUE(api.node.callback);
    co_await stop();
    // The node lives on after the server, so a callback left registered would go on being called
    // for a server that has ended.
    EXPECT_FALSE(api.node.callback);
  });
}

// ---- Daemon link -----------------------------------------------------------------------

TEST_F(RpcServerTest, TheLinkRegistersFirstAndAnswersTheDaemon) {
  // The echo returns the request it was given, which shows that an endpoint sees the envelope's
  // "data" and not the whole envelope. The second route competes with a built-in path.
  api.routes = {{"/echo", [](const Json& request) -> asio::awaitable<Json> { co_return Json{{"echo", request}}; }},
                {"/get_version", returning(Json{{"version", "the api's"}})}};
  run([&]() -> asio::awaitable<void> {
    co_await start(true);
    EXPECT_TRUE(co_await linked());
    bool second_refused = false;
    try {
      server->connect_to_daemon("127.0.0.1", daemon->port());
    } catch (const ruvo::RuntimeError& error) {
      // The refusal depends on the task being set, not on the link being open; a second call is
      // possible again once await_closed has cleared it.
      second_refused = std::string(error.what()) == "Already connected to the daemon";
    }
    EXPECT_TRUE(second_refused);
    // An open link doesn't mean that the daemon has read the first message yet, and front() below
    // needs one.
    CO_ASSERT_TRUE(co_await quorvex::test::eventually([&] { return !daemon->received_texts().empty(); }, 3s));
    const Json registration = daemon_messages().front();
    EXPECT_EQ(registration["command"], "register_service");
    EXPECT_JSON_EQ(registration["data"], (Json{{"service", "test_service"}}));
    EXPECT_EQ(registration["origin"], "test_service");
    EXPECT_EQ(registration["destination"], "daemon");
    EXPECT_EQ(registration["ack"], false);

    const auto pong = co_await daemon_request(
        R"({"command": "ping", "ack": false, "data": {}, "request_id": "r1", "origin": "daemon", "destination": "test_service"})");
    CO_ASSERT_TRUE(pong);
    // The reply keeps the command and request id, sets ack to true and swaps the two ends: the
    // request went from "daemon" to "test_service", so the reply goes the other way.
    EXPECT_JSON_EQ(*pong, (Json{{"ack", true}, {"command", "ping"}, {"data", {{"success", true}}}, {"destination", "daemon"},
                           {"origin", "test_service"}, {"request_id", "r1"}}));

    // A built-in endpoint wins over the API's operation of the same name.
    const auto version = co_await daemon_request(R"({"command": "get_version", "ack": false, "request_id": "r2"})");
    CO_ASSERT_TRUE(version);
    EXPECT_JSON_EQ((*version)["data"], (Json{{"success", true}, {"version", std::string(ruvo::software_version)}}));

    const auto echo = co_await daemon_request(R"({"command": "echo", "ack": false, "data": {"x": 1}, "request_id": "r3"})");
    CO_ASSERT_TRUE(echo);
    EXPECT_JSON_EQ((*echo)["data"], (Json{{"echo", {{"x", 1}}}, {"success", true}}));
    co_await stop();
  });
}

struct LinkErrorCase {
  std::string name;
  Json request;
  std::string error;
};
void PrintTo(const LinkErrorCase& c, std::ostream* os) { *os << c.name; }
class LinkErrorTable : public RpcServerTest, public ::testing::WithParamInterface<LinkErrorCase> {};

TEST_P(LinkErrorTable, AnswersAnErrorAndKeepsTheSession) {
  run([&]() -> asio::awaitable<void> {
    co_await start(true);
    EXPECT_TRUE(co_await linked());
    std::string request = GetParam().request.dump();
    const auto reply = co_await daemon_request(std::move(request));
    CO_ASSERT_TRUE(reply);
    // Compared as a whole, so a failure on the link carries no traceback, unlike the same failure
    // over HTTPS.
    EXPECT_JSON_EQ((*reply)["data"], (Json{{"error", GetParam().error}, {"success", false}}));
    const auto pong = co_await daemon_request(R"({"command": "ping", "ack": false, "request_id": "after"})");
    EXPECT_TRUE(pong);
    // Still one session: the error was answered on it, and the ping was not served by a reconnect.
    EXPECT_EQ(daemon->sessions(), 1);
    co_await stop();
  });
}

// "_state_changed" is a method of the API but has no route "/_state_changed", so it is as unknown
// as "foo". The other two rows show a missing key reported by name, once from the envelope ("ack")
// and once from the endpoint's data ("port").
INSTANTIATE_TEST_SUITE_P(
    Rpc, LinkErrorTable,
    ::testing::Values(
        LinkErrorCase{"unknown_command", {{"command", "foo"}, {"ack", false}, {"request_id", "e1"}}, "unknown_command foo"},
        LinkErrorCase{"private_operation_is_unknown", {{"command", "_state_changed"}, {"ack", false}, {"request_id", "e2"}},
                      "unknown_command _state_changed"},
        LinkErrorCase{"missing_ack", {{"command", "ping"}, {"request_id", "e3"}}, "ack"},
        LinkErrorCase{"endpoint_failure", {{"command", "open_connection"}, {"ack", false}, {"data", {{"host", "127.0.0.1"}}},
                                           {"request_id", "e4"}}, "port"}),
    [](const auto& info) { return info.param.name; });

TEST_F(RpcServerTest, TheLinkIgnoresWhatItCannotAnswer) {
  run([&]() -> asio::awaitable<void> {
    co_await start(true);
    EXPECT_TRUE(co_await linked());
    // Without a command the reply has empty routing fields.
    co_await daemon->send_to_links(R"({"ack": false, "request_id": "nc"})");
    // Requests on the link are answered one at a time in their order, so once this ping is
    // answered, the message before it has been dealt with too.
    const auto no_command = co_await daemon_request(R"({"command": "ping", "ack": false, "request_id": "p0"})");
    CO_ASSERT_TRUE(no_command);
    const auto replies = messages_with("request_id", "nc");
    CO_ASSERT_EQ(replies.size(), 1u);
    EXPECT_JSON_EQ(replies[0]["data"], (Json{{"error", "command"}, {"success", false}}));
    EXPECT_EQ(replies[0]["command"], "");

    // Counted now, after the registration and two replies. Four messages follow that must stay
    // unanswered: an acknowledgement, a JSON value that is no object, cut-off JSON and a binary
    // frame. The final ping again marks the point by which they have been handled, so no pause is
    // needed.
    const std::size_t before = daemon->received_texts().size();
    co_await daemon->send_to_links(R"({"command": "ping", "ack": true, "request_id": "acked"})");
    co_await daemon->send_to_links(R"([1, 2, 3])");
    co_await daemon->send_to_links(R"({"command": "ping", "ack": false, "request_id": "r1", "data": "secret-words)");
    std::vector<std::uint8_t> binary{1, 2, 3};
    co_await daemon->send_binary_to_links(std::move(binary));
    const auto pong = co_await daemon_request(R"({"command": "ping", "ack": false, "request_id": "p1"})");
    CO_ASSERT_TRUE(pong);
    // Only the last ping was answered, on the same session.
    EXPECT_EQ(daemon->received_texts().size(), before + 1);
    EXPECT_EQ(daemon->sessions(), 1);
    co_await stop();
  });
}

TEST_F(RpcServerTest, TheLinkRegistersAgainAfterTheDaemonRestarts) {
  run([&]() -> asio::awaitable<void> {
    co_await start(true);
    EXPECT_TRUE(co_await linked());
    // Read before the double is destroyed. The link keeps the port it was started with, so the new
    // daemon has to listen on the same one to be found.
    const std::uint16_t port = daemon->port();
    daemon->stop();
    daemon.reset();
    // Waits until the server has noticed the loss, so that what follows is a new session.
    EXPECT_TRUE(co_await quorvex::test::eventually([&] { return !server->link_open(); }, 3s));
    DaemonDoubleOptions options;
    options.script = DaemonScript::silent;
    options.port = port;
    daemon = std::make_unique<DaemonDouble>(io, root, nullptr, options);
    daemon->start();
    // The new double starts with an empty list, so any text in it belongs to the new session, and
    // its first one has to be a registration again.
    EXPECT_TRUE(co_await quorvex::test::eventually([&] { return !daemon->received_texts().empty(); }, 5s));
    EXPECT_EQ(daemon_messages().front()["command"], "register_service");
    co_await stop();
  });
}

TEST_F(RpcServerTest, WithoutADaemonTheLinkRetriesAndHttpsKeepsWorking) {
  LogCapture log("ruvo.rpc.rpc_server");
  // Port 0 yields a free port; closing the acceptor at once leaves a number on which nothing
  // listens, so connection attempts are refused quickly.
  asio::ip::tcp::acceptor closed_port(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  daemon_port = closed_port.local_endpoint().port();
  closed_port.close();
  run([&]() -> asio::awaitable<void> {
    co_await start(true);
    const std::string text = "Cannot connect to daemon at ws://127.0.0.1:" + std::to_string(*daemon_port);
    // Two warnings prove a second attempt, where one would prove just the first. With the
    // reconnect pause at 100 ms this takes a fraction of the 5 seconds allowed.
    EXPECT_TRUE(co_await quorvex::test::eventually([&] { return log.count(spdlog::level::warn, text) >= 2; }, 5s));
    const Json health = co_await call("/healthz");
    EXPECT_EQ(health["success"], true);
    co_await stop();
  });
  EXPECT_FALSE(server->has_daemon_connection_task());
}

TEST_F(RpcServerTest, CloseEndsALinkStuckBeforeTls) {
  // Accepts TCP and never speaks: the attempt would wait out its time limit.
  asio::ip::tcp::acceptor silent(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  daemon_port = silent.local_endpoint().port();
  // Holds the accepted connection open and silent. If it were closed, the attempt would fail by
  // itself and there would be nothing for close() to interrupt.
  asio::ip::tcp::socket held(io);
  silent.async_accept(held, [](const boost::system::error_code&) {});
  // Longer than the 30 seconds that run() allows, so the attempt cannot end by its own timeout
  // during the test.
  timings.connect_timeout = 60s;
  run([&]() -> asio::awaitable<void> {
    co_await start(true);
    EXPECT_TRUE(co_await quorvex::test::eventually([&] { return held.is_open(); }, 3s));
    EXPECT_EQ(server->link_state(), RpcServer::LinkState::connecting);
    const auto begun = std::chrono::steady_clock::now();
    co_await stop();
    // Three seconds is less than close_wait_limit, which is 5 here. The stop therefore ended the
    // attempt and did not just give up waiting for it.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);
    EXPECT_FALSE(server->has_daemon_connection_task());
  });
}

// ---- Notifications -----------------------------------------------------------------------

TEST_F(RpcServerTest, ConnectionChangesSendTheApisMessagesThenTheConnectionList) {
  api.messages = {daemon::create_payload_dict("first", Json{{"n", 1}}, "test_service", "wallet_ui"),
                  daemon::create_payload_dict("second", Json{{"success", false}}, "test_service", "wallet_ui")};
  run([&]() -> asio::awaitable<void> {
    co_await start(true);
    EXPECT_TRUE(co_await linked());
    CO_ASSERT_TRUE(api.node.callback);
    api.node.callback("add_connection", Json{{"detail", 7}});
    // Four texts: the registration, the API's two messages and the connection list.
    EXPECT_TRUE(co_await quorvex::test::eventually([&] { return daemon->received_texts().size() >= 4; }, 3s));
    const auto messages = daemon_messages();
    CO_ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[1]["command"], "first");
    // "success" is added where the data has none, while the second message keeps its own false.
    EXPECT_JSON_EQ(messages[1]["data"], (Json{{"n", 1}, {"success", true}}));
    EXPECT_EQ(messages[2]["command"], "second");
    EXPECT_JSON_EQ(messages[2]["data"], (Json{{"success", false}}));
    const Json& list = messages[3];
    EXPECT_EQ(list["command"], "get_connections");
    EXPECT_EQ(list["ack"], false);
    EXPECT_EQ(list["destination"], "wallet_ui");
    EXPECT_EQ(list["origin"], "test_service");
    EXPECT_JSON_EQ(list["data"], (Json{{"connections", api.node.connections}, {"success", true}}));
    EXPECT_EQ(list["request_id"].get<std::string>().size(), 64u);
    EXPECT_JSON_EQ(api.seen_change_data.value_or(Json()), (Json{{"detail", 7}}));

    // Other changes carry only the API's messages.
    api.messages = {};
    // This change adds nothing, as it doesn't concern connections and the API now has no messages;
    // the next one adds the connection list. Four texts become five.
    api.node.callback("plots", std::nullopt);
    api.node.callback("close_connection", std::nullopt);
    EXPECT_TRUE(co_await quorvex::test::eventually([&] { return daemon->received_texts().size() >= 5; }, 3s));
    // Leaves time for a surplus message to arrive, since the wait above ends at the fifth and the
    // exact count would otherwise be taken too early.
    co_await quorvex::test::pause(100ms);
    EXPECT_EQ(daemon->received_texts().size(), 5u);
    EXPECT_EQ(daemon_messages().back()["command"], "get_connections");
    co_await stop();
  });
}

TEST_F(RpcServerTest, ChangesWithoutALinkOrWithoutConnectionsSendNothing) {
  LogCapture log("ruvo.rpc.rpc_server");
  run([&]() -> asio::awaitable<void> {
    co_await start(false);
    api.node.callback("add_connection", std::nullopt);
    co_await quorvex::test::pause(50ms);
    // Without an open link the change is dropped before the API is asked for messages, so no work
    // is done for nobody.
    EXPECT_EQ(api.asked, 0);
    co_await stop();

    co_await start(true);
    EXPECT_TRUE(co_await linked());
    // The link is open on our side before the daemon has read the
    // registration: count from after it.
    EXPECT_TRUE(co_await quorvex::test::eventually([&] { return !daemon->received_texts().empty(); }, 3s));
    api.messages = {daemon::create_payload_dict("first", Json::object(), "test_service", "wallet_ui")};
    // The API does have a message to send this time, yet with no peer server the change sends
    // nothing at all, not even that message.
    api.node.has_server = false;
    const std::size_t before = daemon->received_texts().size();
    api.node.callback("add_connection", std::nullopt);
    // The unchanged count below would mean little if the change had not been processed yet; the
    // API having been asked shows that it was.
    EXPECT_TRUE(co_await quorvex::test::eventually([&] { return api.asked == 1; }, 3s));
    co_await quorvex::test::pause(100ms);
    EXPECT_EQ(daemon->received_texts().size(), before);
    co_await stop();
  });
  // One warning for two changes: the first, made without a link, ended before the connections were
  // looked up.
  EXPECT_EQ(log.count(spdlog::level::warn, "Global connections is not set"), 1u);
}

TEST_F(RpcServerTest, ADaemonThatStopsReadingCostsBoundedMemory) {
  LogCapture log("ruvo.rpc.rpc_server");
  // A daemon that accepts the link and then never reads again.
  asio::ssl::context tls = server::ssl_context_for_server(root / "config/ssl/ca/private_ca.crt",
                                                          root / "config/ssl/ca/private_ca.key",
                                                          root / "config/ssl/daemon/private_daemon.crt",
                                                          root / "config/ssl/daemon/private_daemon.key", false);
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  daemon_port = acceptor.local_endpoint().port();
  // Declared outside the coroutine so that the connection stays open after the accept has
  // finished. It is set last, so a non-null pointer means that both handshakes are complete.
  std::unique_ptr<server::WsStream> stalled;
  // Kept in a named variable because the coroutine reaches its captures through this closure. A
  // temporary lambda would be gone while the accept was still waiting.
  const auto accept = [&]() -> asio::awaitable<void> {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    auto ws = std::make_unique<server::WsStream>(std::move(socket), tls);
    co_await ws->next_layer().async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    co_await ws->async_accept(asio::use_awaitable);
    stalled = std::move(ws);
  };
  asio::co_spawn(io, accept(), asio::detached);
  // Each change gives one message of 10 kB: far more than the socket buffers hold.
  api.messages = {daemon::create_payload_dict("plots", Json{{"blob", std::string(10000, 'x')}}, "test_service", "wallet_ui")};
  run([&]() -> asio::awaitable<void> {
    co_await start(true);
    EXPECT_TRUE(co_await quorvex::test::eventually([&] { return stalled && server->link_open(); }, 5s));
    // About 30 MB of messages against a queue of at most 1000, or roughly 10 MB. What neither the
    // queue nor the socket buffers can hold has to be dropped.
    for (int i = 0; i < 3000; ++i) api.node.callback("plots", std::nullopt);
    EXPECT_TRUE(co_await quorvex::test::eventually([&] { return api.asked == 3000; }, 10s));
    EXPECT_GT(server->dropped_notifications(), 0u);
    // The writer is stuck in a write the peer will not drain, so the close frame cannot get out.
    // The stop has to finish through its time limits, here 500 ms for the close frame and 5
    // seconds for the link.
    co_await stop();
  });
  // All the drops belong to one burst, so they give a single warning, however many messages were
  // lost.
  EXPECT_EQ(log.count(spdlog::level::warn, "dropping the oldest"), 1u);
}

}  // namespace
}  // namespace ruvo::rpc
