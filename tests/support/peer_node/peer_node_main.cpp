// quorvex_peer_node: one peer server as a program of its own, for tests that
// run nodes as separate processes on loopback.
//
//   quorvex_peer_node --certs DIR --name NAME [--type full_node] [--network ID]
//                     [--port N] [--dial HOST:PORT]... [--set KEY=VALUE]...
//
// Takes (or makes) the node's certificates under DIR/NAME (see
// PeerCertificates), listens when --port is given (0: any free port), dials
// every --dial target, and prints one line per event on standard output:
// "node_id <hex>", "port <n>", "dial <host:port> true|false",
// "connected <hex> <type> in|out", "disconnected <hex>", "closed". Log lines
// of info level and above go to standard error. Ends on SIGTERM or SIGINT,
// after closing every connection.

#include <csignal>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/logger.hpp"
#include "ruvo/server/ruvo_server.hpp"
#include "support/no_api.hpp"
#include "support/peer_node/peer_certificates.hpp"

namespace asio = boost::asio;
using ruvo::protocols::NodeType;

namespace {

// std::endl flushes each line, so a test reading through a pipe sees the event at once and not
// when a buffer fills.
void say(const std::string& line) { std::cout << line << std::endl; }

// The match is exact and in lower case. An unknown name gives nullopt, which main turns into exit
// status 2.
std::optional<NodeType> type_named(const std::string& name) {
  const std::map<std::string, NodeType> types = {
      {"full_node", NodeType::FULL_NODE}, {"harvester", NodeType::HARVESTER}, {"farmer", NodeType::FARMER},
      {"timelord", NodeType::TIMELORD},   {"introducer", NodeType::INTRODUCER}, {"wallet", NodeType::WALLET},
      {"data_layer", NodeType::DATA_LAYER}};
  const auto it = types.find(name);
  if (it == types.end()) return std::nullopt;
  return it->second;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values, which a plain char may hold, hence the cast
  // through unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Exit status is 2 for bad arguments, 1 when starting or dialling throws inside the coroutine, and
// 0 after a shutdown by signal.
int main(int argc, char** argv) {
  std::map<std::string, std::string> single;
  std::vector<std::string> dials;
  std::vector<std::string> settings;
  // Options are read as key and value pairs, so a last key without a value is not looked at. A
  // repeated --dial or --set adds up; for other keys the last value wins.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--dial")
      dials.push_back(argv[i + 1]);
    else if (key == "--set")
      settings.push_back(argv[i + 1]);
    else
      single[key] = argv[i + 1];
  }
  if (!single.count("--certs") || !single.count("--name")) {
    std::cerr << "usage: quorvex_peer_node --certs DIR --name NAME [--type T] [--network ID] [--port N] "
                 "[--dial HOST:PORT]... [--set KEY=VALUE]...\n";
    return 2;
  }
  const auto type = type_named(single.count("--type") ? single["--type"] : "full_node");
  if (!type) {
    std::cerr << "unknown node type\n";
    return 2;
  }
  // Logs go to standard error because standard output carries the event lines that tests parse.
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_level(spdlog::level::info);
  ruvo::add_root_handler(sink);
  ruvo::set_root_level(spdlog::level::info);

  const quorvex::test::PeerCertificates certificates(single["--certs"]);
  const auto credentials = certificates.node(single["--name"]);
  // Copying a YAML::Node shares the tree, so the settings below also show in credentials.config.
  YAML::Node config = credentials.config;
  for (const std::string& setting : settings) {
    // Splits at the first equals sign, so the value may contain more of them: "a=b=c" sets "a" to
    // "b=c". A setting without one is skipped.
    const auto equals = setting.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = setting.substr(0, equals);
    const std::string value = setting.substr(equals + 1);
    // This key holds a list, so each --set for it appends an entry. For other keys a later setting
    // replaces an earlier one.
    if (key == "exempt_peer_networks")
      config[key].push_back(value);
    else
      config[key] = value;
  }

  // Declared before the server and the signal set, so it is destroyed after them.
  asio::io_context io;
  // The server arguments keep a plain pointer to this object, so it must outlive the server.
  quorvex::test::NoApi api("ruvo.server.peer_node_api");
  ruvo::server::RuvoServerArgs args;
  args.executor = io.get_executor();
  if (single.count("--port")) args.port = std::stoll(single["--port"]);
  args.api = &api;
  args.local_type = *type;
  args.network_id = single.count("--network") ? single["--network"] : "testnet";
  args.capabilities = {{qvrx_rs::uint16(1), "1"}};
  args.root_path = credentials.root;
  args.config = config;
  args.private_ca_crt_key = credentials.private_ca;
  args.ruvo_ca_crt_key = credentials.ruvo_ca;
  args.class_for_type = {{NodeType::FULL_NODE, &quorvex::test::NoApi::class_metadata()},
                         {NodeType::FARMER, &quorvex::test::NoApi::class_metadata()},
                         {NodeType::WALLET, &quorvex::test::NoApi::class_metadata()},
                         {NodeType::HARVESTER, &quorvex::test::NoApi::class_metadata()},
                         {NodeType::TIMELORD, &quorvex::test::NoApi::class_metadata()},
                         {NodeType::INTRODUCER, &quorvex::test::NoApi::class_metadata()}};
  // The lambda captures nothing, so its coroutine does not depend on the lambda object still
  // existing when it resumes.
  args.node.on_disconnect = [](std::shared_ptr<ruvo::server::WSRuvoConnection> connection) -> asio::awaitable<void> {
    say("disconnected " + connection->peer_node_id().hex());
    co_return;
  };
  auto server = ruvo::server::RuvoServer::create(std::move(args));
  // Printed before start(), so a test knows the id even if listening or dialling fails later.
  say("node_id " + server->node_id().hex());

  // One callback serves accepted and dialled connections; is_outbound() tells them apart. It
  // dereferences connection_type(), so the type must be known by the time the callback runs.
  ruvo::server::ConnectionCallback on_connect =
      [](std::shared_ptr<ruvo::server::WSRuvoConnection> connection) -> asio::awaitable<void> {
    say("connected " + connection->peer_node_id().hex() + " " +
        lower(ruvo::protocols::node_type_name(*connection->connection_type())) + " " +
        (connection->is_outbound() ? "out" : "in"));
    co_return;
  };

  // Registered before the loop runs: a signal that arrives while the targets are still being
  // dialled is queued by the signal set and delivered to the later async_wait.
  asio::signal_set signals(io, SIGTERM, SIGINT);
  int status = 0;
  // The captures refer to locals of main, which stay alive because main does not return before
  // io.run() does.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          co_await server->start(false, on_connect);
          if (server->listening()) say("port " + std::to_string(server->get_port().value()));
          for (const std::string& target : dials) {
            // The last colon separates the port, so an IPv6 host needs no brackets: "::1:9000"
            // gives host "::1" and port 9000. A port that is not a number throws and ends in the
            // catch below.
            const auto colon = target.rfind(':');
            const ruvo::types::PeerInfo peer(target.substr(0, colon), std::stoll(target.substr(colon + 1)));
            // Targets are dialled one after another, so the "dial" lines follow the command line's
            // order. A false result does not stop the remaining dials.
            const bool connected = co_await server->start_client(peer, on_connect);
            say("dial " + target + (connected ? " true" : " false"));
          }
        } catch (const std::exception& e) {
          // A coroutine cannot co_await inside a handler, so there is no orderly close here.
          // Stopping the context makes io.run() return even though the server may still have work
          // pending.
          std::cerr << "start failed: " << e.what() << std::endl;
          status = 1;
          signals.cancel();
          io.stop();
          co_return;
        }
        co_await signals.async_wait(asio::use_awaitable);
        // close_all() comes before the wait, and "closed" is printed after it, so a test reading
        // that line knows the shutdown has finished.
        server->close_all();
        co_await server->await_closed();
        say("closed");
      },
      asio::detached);
  // The loop runs on this one thread, so event lines from different connections cannot mix.
  io.run();
  return status;
}
