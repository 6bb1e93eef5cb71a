// The RPC server in figures: the server (RpcServer on one event-loop
// thread, as in a service) and its clients on another thread, over
// loopback HTTPS with client certificates of the private CA.
//
//   healthz_keepalive/1, /8      keep-alive clients sending /healthz one
//                                request after another; req_per_s, p50_us,
//                                p99_us counters
//   get_connections_keepalive/1, /8   the same for /get_connections answering
//                                100 connection entries
//   new_tls_connections/N        N client threads, each opening a fresh TLS
//                                connection per request (a full handshake);
//                                connections_per_s, and the CPU per
//                                connection of the server's thread
//                                (server_cpu_us) and of the clients
//                                (client_cpu_us): both sides run on this
//                                machine, so with one client the rate is
//                                bound by the sum of the two, one after the
//                                other
//   resumed_tls_connections      the same, each client offering the session
//                                of its previous connection, as a real
//                                client does; resumed_share counter
//   daemon_link_sequential       requests from the daemon over the link, one
//                                after another; req_per_s counter

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "ruvo/daemon/ws_message.hpp"
#include "ruvo/rpc/rpc_server.hpp"
#include "ruvo/server/beast_ws_transport.hpp"
#include "ruvo/server/tls_contexts.hpp"
#include "ruvo/ssl/create_ssl.hpp"
#include "ruvo/util/json_util.hpp"
#include "support/test_paths.hpp"
#include "thread_cpu.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// Taking the vector by value lets it sort a copy and leave the caller's samples in order. The rank
// is rounded down: 6000 samples at p 0.99 give 0.99 * 5999 = 5939.01, so element 5939.
double percentile(std::vector<double> values, double p) {
  // Without this, size() - 1 would wrap around on an empty vector and index far outside it.
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// A node with 100 connections, listed as default_get_connections lists them.
class BenchNode final : public ruvo::rpc::RpcServiceNode {
 public:
  BenchNode() {
    for (int i = 0; i < 100; ++i) {
      // Only the ports, times and byte counts differ in every entry; node_id repeats one hex digit
      // 64 times, so it recurs after 16 entries.
      entries_.push_back(Json{{"type", 3},
                              {"local_port", 8444},
                              {"peer_host", "127.0.0." + std::to_string(i % 250 + 1)},
                              {"peer_port", 40000 + i},
                              {"peer_server_port", 8447},
                              {"node_id", "0x" + std::string(64, "0123456789abcdef"[i % 16])},
                              {"creation_time", 1766140000.123 + i},
                              {"bytes_read", 123456 + i},
                              {"bytes_written", 654321 + i},
                              {"last_message_time", 1766140100.5 + i}});
    }
  }
  ruvo::rpc::RpcPeerServer* server() override { return &peer_server_; }
  // The filter is ignored and the prebuilt list is copied out, so a call pays for copying 100
  // entries but not for building them.
  Json get_connections(std::optional<ruvo::protocols::NodeType>) override { return entries_; }
  void _set_state_changed_callback(ruvo::rpc::StateChangedCallback) override {}

 private:
  // A peer server with nothing behind it; the entries that get answered come from
  // BenchNode::get_connections, not from this class.
  class NoPeers final : public ruvo::rpc::RpcPeerServer {
   public:
    std::vector<std::shared_ptr<ruvo::server::PeerConnection>> get_connections(
        std::optional<ruvo::protocols::NodeType>) const override {
      return {};
    }
    asio::awaitable<bool> start_client(ruvo::types::PeerInfo, ruvo::rpc::ConnectCallback) override { co_return false; }
  };
  NoPeers peer_server_;
  Json entries_ = Json::array();
};

// It adds no routes of its own, so the endpoints measured here are those the RPC server provides
// itself. The service name must match the one daemon_link_sequential puts in its requests.
class BenchApi final : public ruvo::rpc::RpcApi {
 public:
  std::string service_name() const override { return "bench_service"; }
  ruvo::rpc::RpcServiceNode& service() override { return node_; }
  ruvo::rpc::Routes get_routes() override { return {}; }

 private:
  BenchNode node_;
};

const char* const kCaCrt = "config/ssl/ca/private_ca.crt";
const char* const kCaKey = "config/ssl/ca/private_ca.key";
const char* const kCrt = "config/ssl/daemon/private_daemon.crt";
const char* const kKey = "config/ssl/daemon/private_daemon.key";

// The server on its own thread, and a daemon stand-in that the link connects to.
class ServerSide {
 public:
  // The order matters: the certificates must exist before the server loads them, and the loop
  // thread must be running before get(), which would otherwise block forever on a coroutine nobody
  // executes.
  ServerSide() {
    ruvo::ssl::CreateAllSslOptions options;
    options.private_node_names = {"daemon"};
    options.public_node_names = {};
    ruvo::ssl::create_all_ssl(root_.path(), options);
    config_ = {{"daemon_ssl", {{"private_crt", kCrt}, {"private_key", kKey}}},
               {"private_ssl_ca", {{"crt", kCaCrt}, {"key", kCaKey}}}};
    thread_ = std::thread([this] { io_.run(); });
    server_ = asio::co_spawn(io_, start(), asio::use_future).get();
  }
  // The server is closed while its loop still runs, since stop() needs that thread. Only then is
  // the loop stopped and the thread joined, before the members it uses are destroyed.
  ~ServerSide() {
    asio::co_spawn(io_, stop(), asio::use_future).get();
    work_.reset();
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return server_->listen_port().value(); }
  // The CPU time the server's thread has used so far.
  double server_cpu_seconds() {
    // thread_cpu_seconds reads the clock of whichever thread calls it, so the reading is posted to
    // the server's thread. Calling this from that thread would deadlock, because get() would block
    // the loop that has to run the handler.
    std::promise<double> used;
    asio::post(io_, [&used] { used.set_value(thread_cpu_seconds()); });
    return used.get_future().get();
  }
  const std::filesystem::path& root() const { return root_.path(); }
  // Starts the daemon link to `daemon_port` (on the server's thread).
  void link_to(std::uint16_t daemon_port) {
    // Returns at once, before any link exists; the caller learns of the connection by accepting
    // it.
    asio::post(io_, [this, daemon_port] { server_->connect_to_daemon("127.0.0.1", daemon_port); });
  }

  // Reads the certificate files, so callers build one context ahead of their timed loop and share
  // it among their connections.
  asio::ssl::context client_context() const {
    return ruvo::server::ssl_context_for_client(root_.path() / kCaCrt, root_.path() / kCaKey, root_.path() / kCrt,
                                                root_.path() / kKey, false);
  }

 private:
  asio::awaitable<std::shared_ptr<ruvo::rpc::RpcServer>> start() {
    const std::function<void()> no_stop;
    co_return co_await ruvo::rpc::start_rpc_server(api_, "127.0.0.1", 1, 0, no_stop, root_.path(), config_,
                                                   nlohmann::json::object(), false);
  }
  // close() starts the shutdown and await_closed() waits for it to finish, so the destructor does
  // not stop the loop halfway through.
  asio::awaitable<void> stop() {
    server_->close();
    co_await server_->await_closed();
  }

  // Members are destroyed in reverse order: the server goes before the io_context and API it uses,
  // and the directory with the certificates goes last.
  quorvex::test::TempDir root_;
  nlohmann::json config_;
  BenchApi api_;
  asio::io_context io_;
  // Keeps run() from returning while the loop has nothing to do, such as between the thread's
  // start and the first coroutine.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
  std::shared_ptr<ruvo::rpc::RpcServer> server_;
};

ServerSide& server_side() {
  // Built on first use and shared by the benchmarks, so certificate creation and server start are
  // paid once, outside the timed loops. It is torn down at program exit.
  static ServerSide side;
  return side;
}

using Stream = beast::ssl_stream<beast::tcp_stream>;

asio::awaitable<std::unique_ptr<Stream>> connect(asio::ssl::context& tls, std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  auto stream = std::make_unique<Stream>(executor, tls);
  const asio::ip::tcp::endpoint target(asio::ip::make_address("127.0.0.1"), port);
  co_await beast::get_lowest_layer(*stream).async_connect(target, asio::use_awaitable);
  // Small requests go out at once instead of waiting for earlier data to be acknowledged, which
  // would distort the latencies. The socket must be open first, hence after the connect.
  beast::get_lowest_layer(*stream).socket().set_option(asio::ip::tcp::no_delay(true));
  co_await stream->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  co_return stream;
}

// The buffer belongs to the connection, not the request: a read may take in bytes beyond one
// response, and they must still be there for the next call.
asio::awaitable<void> one_request(Stream& stream, beast::flat_buffer& buffer, const std::string& target) {
  http::request<http::string_body> request{http::verb::post, target, 11};
  request.set(http::field::host, "127.0.0.1");
  request.body() = "{}";
  // Sets Content-Length (2 for this body), from which the server knows where the request ends
  // while the connection stays open.
  request.prepare_payload();
  co_await http::async_write(stream, request, asio::use_awaitable);
  http::response<http::string_body> response;
  co_await http::async_read(stream, buffer, response, asio::use_awaitable);
  // The exception travels through the coroutine into the caller's future, so a failed request ends
  // the run instead of being counted as a fast one.
  if (response.result_int() != 200) throw std::runtime_error("status " + std::to_string(response.result_int()));
}

// `clients` keep-alive connections, each sending `per_client` requests one
// after another; the latency of every request.
asio::awaitable<std::vector<double>> keepalive_run(asio::ssl::context& tls, std::uint16_t port, std::string target,
                                                   int clients, int per_client) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::vector<double>> samples(clients);
  std::vector<std::future<void>> done;
  // The coroutines refer to this lambda and to the locals it captures, so keepalive_run may not
  // return before they have all finished; the polling loop below ensures that.
  const auto one_client = [&](int index) -> asio::awaitable<void> {
    auto stream = co_await connect(tls, port);
    beast::flat_buffer buffer;
    for (int i = 0; i < per_client; ++i) {
      // The clock starts after connect(), so the samples hold request round trips without the TCP
      // and TLS setup.
      const auto begun = Clock::now();
      co_await one_request(*stream, buffer, target);
      samples[index].push_back(std::chrono::duration<double, std::micro>(Clock::now() - begun).count());
    }
  };
  for (int c = 0; c < clients; ++c) done.push_back(asio::co_spawn(executor, one_client(c), asio::use_future));
  // Blocking on a future here would stall the one thread that runs the clients. Polling with a 1
  // ms timer hands the thread back to them; it can lengthen the whole run by about that much, but
  // is not part of a request's sample.
  for (;;) {
    bool all = true;
    for (auto& f : done)
      if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) all = false;
    if (all) break;
    asio::steady_timer timer(executor, std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
  std::vector<double> all;
  // By now each client has ended, even if one failed early, so rethrowing its exception leaves no
  // coroutine using the locals.
  for (auto& f : done) f.get();
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  co_return all;
}

void keepalive(benchmark::State& state, const std::string& target) {
  ServerSide& side = server_side();
  asio::ssl::context tls = side.client_context();
  const int clients = static_cast<int>(state.range(0));
  // The total stays at 2000 requests whatever the number of clients: 8 clients send 250 each.
  const int per_client = 2000 / clients;
  std::vector<double> micros;
  double seconds = 0;
  for (auto _ : state) {
    // A fresh context per iteration, because one whose run() has returned for lack of work would
    // need a restart before it could run again.
    asio::io_context io;
    const auto begun = Clock::now();
    auto future = asio::co_spawn(io, keepalive_run(tls, side.port(), target, clients, per_client), asio::use_future);
    io.run();
    auto run = future.get();
    // This span includes connecting and the handshakes, so req_per_s is slightly lower than the
    // latencies alone would suggest.
    seconds += std::chrono::duration<double>(Clock::now() - begun).count();
    micros.insert(micros.end(), run.begin(), run.end());
  }
  state.counters["req_per_s"] = static_cast<double>(micros.size()) / seconds;
  state.counters["p50_us"] = percentile(micros, 0.50);
  state.counters["p99_us"] = percentile(micros, 0.99);
}

void healthz_keepalive(benchmark::State& state) { keepalive(state, "/healthz"); }
// Real time is used because much of the work happens on the server's thread, which the CPU time of
// the benchmark's thread would leave out. Three iterations give 6000 samples.
BENCHMARK(healthz_keepalive)->Arg(1)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void get_connections_keepalive(benchmark::State& state) { keepalive(state, "/get_connections"); }
BENCHMARK(get_connections_keepalive)->Arg(1)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// `count` connections one after another, each with one /healthz request;
// with `resume`, each offers the session of the one before. The number of
// resumed handshakes.
asio::awaitable<int> connection_run(asio::ssl::context& tls, std::uint16_t port, int count, bool resume) {
  // Owns one reference to the session. It is empty for the first connection, which therefore makes
  // a full handshake: at most 599 of 600 connections can be resumed.
  std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)> last(nullptr, SSL_SESSION_free);
  int resumed = 0;
  for (int i = 0; i < count; ++i) {
    auto executor = co_await asio::this_coro::executor;
    auto stream = std::make_unique<Stream>(executor, tls);
    // Must come before the handshake, whose first message carries the offer. OpenSSL takes its own
    // reference, so `last` can be replaced later.
    if (last) SSL_set_session(stream->native_handle(), last.get());
    const asio::ip::tcp::endpoint target(asio::ip::make_address("127.0.0.1"), port);
    co_await beast::get_lowest_layer(*stream).async_connect(target, asio::use_awaitable);
    beast::get_lowest_layer(*stream).socket().set_option(asio::ip::tcp::no_delay(true));
    co_await stream->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    if (SSL_session_reused(stream->native_handle())) ++resumed;
    beast::flat_buffer buffer;
    co_await one_request(*stream, buffer, "/healthz");
    // TLS 1.3 tickets arrive after the handshake; by now they are read.
    if (resume) {
      last.reset(SSL_get1_session(stream->native_handle()));
      // A session ended without close_notify is not offered again.
      (void)co_await stream->async_shutdown(asio::as_tuple(asio::use_awaitable));
    }
    beast::get_lowest_layer(*stream).close();
  }
  co_return resumed;
}

void tls_connections(benchmark::State& state, bool resume) {
  ServerSide& side = server_side();
  asio::ssl::context tls = side.client_context();
  const int clients = static_cast<int>(state.range(0));
  // The total stays at 600 connections: 4 clients open 150 each.
  const int per_client = 600 / clients;
  double seconds = 0;
  double server_cpu = 0;
  double client_cpu = 0;
  int resumed = 0;
  for (auto _ : state) {
    // The server's CPU time is read before the wall clock starts and again after it stops, so
    // neither reading counts in `seconds`.
    const double server_before = side.server_cpu_seconds();
    const auto begun = Clock::now();
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
    // needed.
    std::vector<double> cpu(clients, 0.0);
    std::vector<int> reused(clients, 0);
    std::vector<std::string> failures(clients);
    for (int c = 0; c < clients; ++c) {
      // `c` is captured by value because the loop changes it while the threads run; the rest is
      // shared by reference and outlives them through the join.
      threads.emplace_back([&, c] {
        const double before = thread_cpu_seconds();
        asio::io_context io;
        auto future = asio::co_spawn(io, connection_run(tls, side.port(), per_client, resume), asio::use_future);
        io.run();
        try {
          reused[c] = future.get();
        } catch (const std::exception& error) {
          // An exception leaving a thread's function would terminate the program, so its text is
          // kept and reported after the join.
          failures[c] = error.what();
        }
        cpu[c] = thread_cpu_seconds() - before;
      });
    }
    for (auto& thread : threads) thread.join();
    const auto failed = std::find_if(failures.begin(), failures.end(), [](auto& f) { return !f.empty(); });
    if (failed != failures.end()) {
      state.SkipWithError(failed->c_str());
      break;
    }
    for (int c = 0; c < clients; ++c) {
      client_cpu += cpu[c];
      resumed += reused[c];
    }
    seconds += std::chrono::duration<double>(Clock::now() - begun).count();
    server_cpu += side.server_cpu_seconds() - server_before;
  }
  if (state.error_occurred()) return;
  // Uses the rounded-down per-client count, so it matches the connections really made: 4 * 150 * 2
  // iterations = 1200.
  const double connections = static_cast<double>(clients * per_client) * static_cast<double>(state.iterations());
  state.counters["connections_per_s"] = connections / seconds;
  state.counters["server_cpu_us"] = server_cpu / connections * 1e6;
  state.counters["client_cpu_us"] = client_cpu / connections * 1e6;
  if (resume) state.counters["resumed_share"] = resumed / connections;
}

void new_tls_connections(benchmark::State& state) { tls_connections(state, false); }
BENCHMARK(new_tls_connections)->Arg(1)->Arg(4)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void resumed_tls_connections(benchmark::State& state) { tls_connections(state, true); }
BENCHMARK(resumed_tls_connections)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs `io` until `future` is ready (the link's reader keeps `io` busy for good).
template <class T>
T run_until(asio::io_context& io, std::future<T>& future) {
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return future.get();
}

// The daemon's side of the link: accepts the server's connection, reads
// the registration, then sends `count` requests one after another.
void daemon_link_sequential(benchmark::State& state) {
  ServerSide& side = server_side();
  asio::ssl::context tls = ruvo::server::ssl_context_for_server(side.root() / kCaCrt, side.root() / kCaKey,
                                                                side.root() / kCrt, side.root() / kKey, false);
  asio::io_context io;
  // Port 0 lets the system choose. The acceptor listens from here on, so the server may connect
  // before accept() runs; the connection then waits in the queue.
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::shared_ptr<ruvo::server::BeastWsTransport> link;
  const auto accept = [&]() -> asio::awaitable<void> {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    socket.set_option(asio::ip::tcp::no_delay(true));
    // The layers come up from the bottom: TCP, then TLS with this side as its server, then the
    // WebSocket upgrade.
    ruvo::server::WsStream ws(std::move(socket), tls);
    co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    co_await ws.async_accept(asio::use_awaitable);
    link = ruvo::server::BeastWsTransport::create(std::move(ws));
    (void)co_await link->receive();  // register_service
  };
  side.link_to(acceptor.local_endpoint().port());
  auto accepted = asio::co_spawn(io, accept(), asio::use_future);
  run_until(io, accepted);
  const int count = 2000;
  double seconds = 0;
  for (auto _ : state) {
    const auto begun = Clock::now();
    const auto run = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < count; ++i) {
        std::string request = ruvo::daemon::create_payload("healthz", Json::object(), "daemon", "bench_service");
        co_await link->send_text(std::move(request));
        // The next request waits for this reply, so one is in flight at a time and the rate is the
        // inverse of the round trip.
        const ruvo::server::WsItem reply = co_await link->receive();
        if (reply.kind != ruvo::server::WsItemKind::text) throw std::runtime_error("the link ended");
      }
    };
    auto future = asio::co_spawn(io, run(), asio::use_future);
    run_until(io, future);
    seconds += std::chrono::duration<double>(Clock::now() - begun).count();
  }
  state.counters["req_per_s"] = count * static_cast<double>(state.iterations()) / seconds;
  const auto close = [&]() -> asio::awaitable<void> { co_await link->close(ruvo::server::kCloseNormal, "bench over"); };
  auto closed = asio::co_spawn(io, close(), asio::use_future);
  // The figures are already recorded, so an error while closing the link is ignored.
  try {
    run_until(io, closed);
  } catch (const std::exception&) {
  }
}
BENCHMARK(daemon_link_sequential)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
