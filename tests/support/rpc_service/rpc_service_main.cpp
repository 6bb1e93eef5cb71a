// quorvex_rpc_service: the harvester node with its pool client and an RPC
// server on 127.0.0.1 (port chosen by the system), linked to a daemon when
// a daemon port is given. No product program starts an RPC server; this
// one exists for the end-to-end tests and the benchmark.
//
//   quorvex_rpc_service --root R --config FILE [--daemon-port P] [--user U --token T]
//
// FILE is the whole configuration as JSON (the keys of config.yaml); its
// "harvester" member is the service's section. The pool's CA is read from
// ca.crt in the working folder. The log goes to R/log/rpc_service.log at
// INFO. Prints "rpc_port <n>" once the server listens; ends with exit code
// 0 after "/stop_node" or SIGTERM/SIGINT, 1 on a failure.

#include <csignal>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include "ruvo/consensus/default_constants.hpp"
#include "ruvo/pool/harvester_rpc.hpp"
#include "ruvo/pool/start_harvesterservice.hpp"
#include "ruvo/pool/start_harvesterservice_entry.hpp"
#include "ruvo/rpc/rpc_server.hpp"
#include "ruvo/server/async_queue.hpp"
#include "ruvo/util/logging.hpp"

namespace {

namespace asio = boost::asio;
using ruvo::rpc::Json;

// The service's RPC API: one route of its own beside the built-in ones.
class TestServiceApi final : public ruvo::rpc::RpcApi {
 public:
  explicit TestServiceApi(ruvo::rpc::RpcServiceNode& node) : node_(node) {}
  std::string service_name() const override { return "harvester"; }
  ruvo::rpc::RpcServiceNode& service() override { return node_; }
  ruvo::rpc::Routes get_routes() override {
    return {{"/echo", [](const Json& request) -> asio::awaitable<Json> { co_return Json{{"echo", request}}; }}};
  }

 private:
  ruvo::rpc::RpcServiceNode& node_;
};

asio::awaitable<void> serve(asio::io_context& io, const std::filesystem::path& root, const nlohmann::json& config,
                            std::uint16_t daemon_port, std::string user, std::string token) {
  auto executor = co_await asio::this_coro::executor;
  ruvo::pool::HarvesterService parts = ruvo::pool::create_harvester_service(
      executor, root, ruvo::consensus::DEFAULT_CONSTANTS(), {}, std::move(user), std::move(token));
  ruvo::pool::HarvesterRpcNode node(*parts.node);
  TestServiceApi api(node);
  ruvo::server::AsyncEvent stop(executor);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&stop](const boost::system::error_code& ec, int) {
    if (!ec) stop.set();
  });
  ruvo::rpc::RpcServerTimings timings;
  timings.reconnect_pause = std::chrono::milliseconds(200);
  const nlohmann::json section = config.contains("harvester") ? config["harvester"] : nlohmann::json::object();
  const std::function<asio::awaitable<void>()> block = [&]() -> asio::awaitable<void> {
    const std::function<void()> stop_node = [&stop] { stop.set(); };
    auto rpc = co_await ruvo::rpc::start_rpc_server(api, "127.0.0.1", daemon_port, 0, stop_node, root,
                                                    config, section, daemon_port != 0, std::nullopt, timings);
    std::cout << "rpc_port " << rpc->listen_port().value() << std::endl;
    co_await stop.wait();
    rpc->close();
    co_await rpc->await_closed();
  };
  co_await parts.service->manage(block);
  boost::system::error_code ignored;
  signals.cancel(ignored);
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  if (!args.count("--root") || !args.count("--config")) {
    std::cerr << "usage: quorvex_rpc_service --root R --config FILE [--daemon-port P] [--user U --token T]\n";
    return 2;
  }
  try {
    const std::filesystem::path root = args["--root"];
    std::ifstream file(args["--config"]);
    std::stringstream text;
    text << file.rdbuf();
    const nlohmann::json config = nlohmann::json::parse(text.str());
    ruvo::util::LoggingConfig logging;
    logging.log_filename = "log/rpc_service.log";
    logging.log_level = "INFO";
    logging.log_stdout = false;
    ruvo::util::initialize_logging("harvester", logging, root);
    const std::uint16_t daemon_port =
        args.count("--daemon-port") ? static_cast<std::uint16_t>(std::stoi(args["--daemon-port"])) : 0;

    asio::io_context io;
    std::exception_ptr failure;
    asio::co_spawn(io, serve(io, root, config, daemon_port, args["--user"], args["--token"]),
                   [&](std::exception_ptr error) { failure = error; });
    io.run();
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    std::cerr << "rpc service failed: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
