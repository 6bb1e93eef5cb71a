// The RPC server in a service process of its own (quorvex_rpc_service: the
// harvester node, its pool client and the RPC server), driven over real
// HTTPS with a certificate of the private CA, with the pool double as the
// peer it connects to and the daemon double (in this process) on its link.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "e2e/child_process.hpp"
#include "ruvo/server/tls_contexts.hpp"
#include "ruvo/util/json_util.hpp"
#include "support/daemon_double/daemon_double.hpp"
#include "support/io_test_loop.hpp"
#include "support/test_paths.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using quorvex::test::ChildProcess;

// Passed to the service with --token; the end of the test searches the log and both output streams
// for this exact text.
constexpr const char* kToken = "pool-token-0123456789abcdef";

// Sends one POST on a fresh TLS connection and parses the reply. Connection and read errors leave
// as exceptions, while a status other than 200 only records a test failure, so the body is still
// parsed. `tls` is held by reference and must outlive the call.
asio::awaitable<Json> post(asio::ssl::context& tls, std::uint16_t port, std::string target, std::string body) {
  auto executor = co_await asio::this_coro::executor;
  beast::ssl_stream<beast::tcp_stream> stream(executor, tls);
  // Set once and not renewed, so the 20 seconds cover connect, handshake, write and read together.
  beast::get_lowest_layer(stream).expires_after(20s);
  co_await beast::get_lowest_layer(stream).async_connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  http::request<http::string_body> request{http::verb::post, target, 11};
  request.set(http::field::host, "127.0.0.1");
  request.body() = std::move(body);
  // Must follow the body assignment, since Content-Length is computed from the body.
  request.prepare_payload();
  co_await http::async_write(stream, request, asio::use_awaitable);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  co_await http::async_read(stream, buffer, response, asio::use_awaitable);
  EXPECT_EQ(response.result_int(), 200u) << target;
  co_return ruvo::util::parse_json(response.body());
}

// The first number after `prefix` on a line of `text`.
std::optional<int> number_after(const std::string& text, const std::string& prefix) {
  // The prefix becomes part of the pattern, so special characters in it act as such. With the
  // prefix "rpc_port " the text "rpc_port 5001" gives 5001.
  const std::regex pattern(prefix + "([0-9]+)");
  std::smatch match;
  if (!std::regex_search(text, match, pattern)) return std::nullopt;
  return std::stoi(match[1]);
}

// Fixture with three parties: the daemon double on `io` in this process, and the pool double and
// the service as child processes. The constructor prepares the first two; the service starts only
// in start_service, because a test must first wait for the pool's port. The daemon double makes
// progress only while `io` runs.
class RpcServiceProcess : public ::testing::Test {
 protected:
  RpcServiceProcess() {
    quorvex::test::DaemonDoubleOptions options;
    options.script = quorvex::test::DaemonScript::silent;
    daemon = std::make_unique<quorvex::test::DaemonDouble>(io, root.path(), nullptr, options);
    daemon->start();
    nlohmann::json config = daemon->client_config();
    // The level that /reset_log_level is expected to return to at the end of the test.
    config["harvester"] = {{"log_level", "INFO"}};
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before the service process reads it.
    std::ofstream(root / "config.json") << config.dump();
    client_tls = std::make_unique<asio::ssl::context>(ruvo::server::ssl_context_for_client(
        root / "config/ssl/ca/private_ca.crt", root / "config/ssl/ca/private_ca.key",
        root / "config/ssl/daemon/private_daemon.crt", root / "config/ssl/daemon/private_daemon.key", false));
    // Standard output goes to a file of its own, from which start_service reads the port the pool
    // double reports.
    pool = std::make_unique<ChildProcess>(ChildProcess::Spec{
        QUORVEX_POOL_DOUBLE_PATH, {"--ca-dir", work.path().string()}, {}, {}, work.path(), std::nullopt,
        pool_output.path()});
  }

  // Starts the service once the pool double listens; false when either
  // did not come up in time.
  bool start_service() {
    if (!wait_for([&] { return number_after(pool->standard_output(), "listening on 127.0.0.1:").has_value(); }))
      return false;
    pool_port = *number_after(pool->standard_output(), "listening on 127.0.0.1:");
    // Both ports are handed over by text: the daemon's goes in on the command line, and the
    // service prints its own RPC port, which is waited for below.
    service = std::make_unique<ChildProcess>(ChildProcess::Spec{
        QUORVEX_RPC_SERVICE_PATH,
        {"--root", root.path().string(), "--config", (root / "config.json").string(), "--daemon-port",
         std::to_string(daemon->port()), "--user", "member", "--token", kToken},
        {},
        {},
        work.path(),
        std::nullopt,
        service_output.path()});
    if (!wait_for([&] { return number_after(service->standard_output(), "rpc_port ").has_value(); })) return false;
    rpc_port = static_cast<std::uint16_t>(*number_after(service->standard_output(), "rpc_port "));
    return true;
  }

  // Runs the loop (the daemon double lives on it) until `condition` holds.
  template <class Condition>
  bool wait_for(Condition condition, std::chrono::seconds limit = 60s) {
    // The condition is tested before the clock, so one that already holds returns true without
    // running the loop.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) return false;
      // An io_context that ran out of work stays stopped, and run_for would then return at once;
      // restart clears that state.
      io.restart();
      io.run_for(20ms);
    }
    return true;
  }

  // Keeps the order of receipt, so front() is the oldest match and back() the latest. Every call
  // parses all texts received so far; a message without "command" counts as having an empty one.
  std::vector<Json> daemon_messages(const std::string& command) const {
    std::vector<Json> out;
    for (const auto& text : daemon->received_texts()) {
      Json message = ruvo::util::parse_json(text);
      if (message.value("command", std::string()) == command) out.push_back(std::move(message));
    }
    return out;
  }

  // Path and body are taken by value so that the coroutine owns them across its suspensions. Needs
  // start_service to have succeeded, as rpc_port is 0 before.
  asio::awaitable<Json> call(std::string path, std::string body = "{}") {
    co_return co_await post(*client_tls, rpc_port, std::move(path), std::move(body));
  }

  // Declaration order matters: members are destroyed in reverse, so the child processes go first,
  // then the daemon double, then the loop it runs on, and last the directories they use.
  quorvex::test::TempDir root, work, pool_output, service_output;
  asio::io_context io;
  std::unique_ptr<quorvex::test::DaemonDouble> daemon;
  std::unique_ptr<asio::ssl::context> client_tls;
  std::unique_ptr<ChildProcess> pool;
  std::unique_ptr<ChildProcess> service;
  int pool_port = 0;
  std::uint16_t rpc_port = 0;
};

TEST_F(RpcServiceProcess, ConnectionsNotificationsAndStopAcrossProcesses) {
  // `service` is still null when the pool double never reported its port, hence the check before
  // its error output is read.
  ASSERT_TRUE(start_service()) << service_output.path() << "\n" << (service ? service->standard_error() : "");
  ASSERT_TRUE(wait_for([&] { return !daemon->received_texts().empty(); }));
  // Registration must be the first thing the service says on the daemon link.
  EXPECT_EQ(ruvo::util::parse_json(daemon->received_texts().front())["command"], "register_service");

  quorvex::test::run_to_end(
      io,
      [&]() -> asio::awaitable<void> {
        // The port is sent as a JSON string here and as a number in the refused attempt further
        // down, so both forms are exercised.
        const std::string target = R"({"host": "127.0.0.1", "port": ")" + std::to_string(pool_port) + R"("})";
        const Json opened = co_await call("/open_connection", target);
        EXPECT_EQ(opened["success"], true) << opened.dump();

        const Json listed = co_await call("/get_connections");
        EXPECT_EQ(listed["connections"].size(), 1u) << listed.dump();
        // The ASSERT macros contain a plain return, which a coroutine does not allow, so the size
        // is tested by hand before element 0 is read.
        if (listed["connections"].size() != 1) co_return;
        const Json entry = listed["connections"][0];
        EXPECT_EQ(entry["peer_host"], "127.0.0.1");
        EXPECT_EQ(entry["peer_port"], pool_port);
        EXPECT_EQ(entry["type"], 3);  // the pool answers as a farmer
        // Pins the number of fields in a connection entry; adding or dropping one fails here.
        EXPECT_EQ(entry.size(), 10u);
        // The filter is checked both ways: type 3 keeps the one connection, type 1 leaves an empty
        // list.
        const Json farmers = co_await call("/get_connections", R"({"node_type": 3})");
        EXPECT_EQ(farmers["connections"].size(), 1u);
        const Json full_nodes = co_await call("/get_connections", R"({"node_type": 1})");
        EXPECT_EQ(full_nodes["connections"].size(), 0u);

        // The node's "add_connection" reached the daemon with the list.
        EXPECT_TRUE(co_await quorvex::test::eventually([&] { return !daemon_messages("get_connections").empty(); }, 10s));
        const auto pushed = daemon_messages("get_connections");
        // A failed EXPECT above does not stop the coroutine, so the list may be empty here.
        if (!pushed.empty()) {
          EXPECT_EQ(pushed[0]["destination"], "wallet_ui");
          EXPECT_EQ(pushed[0]["origin"], "harvester");
          EXPECT_EQ(pushed[0]["data"]["connections"].size(), 1u);
          EXPECT_EQ(pushed[0]["data"]["success"], true);
        }

        // The id is sent with "0x", but the error names it without: "0x00ff" comes back as 00ff.
        // The failure still has status 200, as post expects.
        const std::string unknown = R"({"node_id": "0x00ff"})";
        const Json missing = co_await call("/close_connection", unknown);
        EXPECT_EQ(missing["error"], "Connection with node_id 00ff does not exist");
        const std::string close_body = Json{{"node_id", entry["node_id"]}}.dump();
        const Json closed = co_await call("/close_connection", close_body);
        EXPECT_EQ(closed["success"], true) << closed.dump();
        EXPECT_TRUE(co_await quorvex::test::eventually(
            [&] {
              // Earlier pushes with one connection stay in the list, so only the latest message
              // can show that the connection is gone.
              const auto lists = daemon_messages("get_connections");
              return !lists.empty() && lists.back()["data"]["connections"].empty();
            },
            10s));
        const Json after = co_await call("/get_connections");
        EXPECT_EQ(after["connections"].size(), 0u);

        // Nothing listens on the pool double's port + 1 ... most likely.
        asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const auto free_port = probe.local_endpoint().port();
        probe.close();
        const std::string nowhere = R"({"host": "127.0.0.1", "port": )" + std::to_string(free_port) + "}";
        const Json refused = co_await call("/open_connection", nowhere);
        EXPECT_EQ(refused["success"], false);
        // rfind with position 0 tests for a prefix, so the rest of the message is left open.
        EXPECT_EQ(refused["error"].get<std::string>().rfind("could not connect to ", 0), 0u) << refused.dump();
        // error_reply adds a trace to any failure with a text, so its absence sets this expected
        // outcome apart from an exception that escaped the endpoint.
        EXPECT_FALSE(refused.contains("traceback"));

        const Json debug = co_await call("/set_log_level", R"({"level": "DEBUG"})");
        EXPECT_EQ(debug["level"], "DEBUG");
        const Json reset = co_await call("/reset_log_level");
        EXPECT_EQ(reset["level"], "INFO");

        const Json stopped = co_await call("/stop_node");
        // Compares the whole object, so any extra field in the reply fails too.
        EXPECT_EQ(stopped, (Json{{"success", true}}));
      },
      120s);
  // The daemon double answers the link's close meanwhile.
  EXPECT_TRUE(wait_for([&] { return !service->running(); }, 30s));
  EXPECT_EQ(service->exit_status(), std::optional<int>(0)) << service->standard_error();

  // Neither the pool's token nor request bodies reach the service's output or log.
  const std::string log = quorvex::test::read_text_file(root / "log/rpc_service.log");
  // Shows that the log was really written; without this, the search for the token below would also
  // pass on an empty file.
  EXPECT_NE(log.find("harvester"), std::string::npos);
  for (const std::string& text : {log, service->standard_output(), service->standard_error()})
    EXPECT_EQ(text.find(kToken), std::string::npos);
}

}  // namespace
