// The peer server (RuvoServer) on one loop thread, its peers on the same
// thread (so every figure includes the peers' share of the work):
//
//   accept_and_handshake   peers (8 at a time) open TCP + mutual TLS +
//                          WebSocket and run the Handshake; the server
//                          registers them; they leave. handshakes_per_s,
//                          with the server and its peers on one loop thread
//   accept_and_handshake_server_thread  the same with the server alone on its
//                          loop thread and the peers dialling from processes
//                          of their own; the server closes each peer it has
//                          registered. handshakes_per_s, the server thread's
//                          busy share, and handshakes per second of its CPU
//   idle_peers_1000        1 000 registered peers with heartbeat: resident
//                          memory per connection (both ends) and the CPU the
//                          process uses while they idle
//   send_to_all_1000       send_to_all of one 1 KB message to the 1 000 peers:
//                          queue_ms (the call) and delivered_ms (last peer)
//   stream_general / stream_bare  100 KB messages one way over one
//                          connection: the general connection (decoded and
//                          dispatched at the peer) beside the bare transport
//                          (frames only); bytes_per_second. Both senders keep
//                          at most kStreamWindow messages not yet delivered
//                          (the general send only queues: without the window
//                          all 40 MB of copies would be live at once) and
//                          both figures count delivery at the peer. Compare
//                          medians of interleaved runs:
//                            --benchmark_filter=stream_ --benchmark_repetitions=9
//                            --benchmark_enable_random_interleaving=true
//   decode_stream_record   the decoding of one such message's record alone

#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <new>
#include <stdexcept>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "ruvo/protocols/harvester_protocol.hpp"
#include "ruvo/server/beast_ws_transport.hpp"
#include "ruvo/server/ruvo_server.hpp"
#include "ruvo/server/tls_contexts.hpp"
#include "support/io_test_loop.hpp"
#include "support/peer_node/peer_certificates.hpp"
#include "support/test_paths.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using namespace ruvo::server;
using ruvo::protocols::NodeType;
using T = ruvo::protocols::ProtocolMessageTypes;

// Messages counted where they arrive; a waiter wakes once a target count is
// reached (polling would compete with the work it waits for).
struct Arrivals {
  explicit Arrivals(asio::any_io_executor executor) : wake(executor, asio::steady_timer::time_point::max()) {}
  void arrived() {
    if (++count == target) wake.cancel();
  }
  // Waits until `total` messages have come in all; false after `limit`.
  asio::awaitable<bool> wait_until(std::size_t total, std::chrono::seconds limit) {
    target = total;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (count < target) {
      if (std::chrono::steady_clock::now() > end) co_return false;
      wake.expires_at(end);
      (void)co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return true;
  }
  std::size_t count = 0;
  std::size_t target = 0;
  asio::steady_timer wake;
};

class CountingApi final : public ApiProtocol {
 public:
  explicit CountingApi(Arrivals& arrivals) : arrivals_(arrivals), log_(ruvo::get_logger("bench.peer_server.api")) {}
  asio::awaitable<void> new_signage_point_harvester(ruvo::protocols::NewSignagePointHarvester message,
                                                    PeerConnection&) {
    bytes += message.pool_difficulties.size() * 48;
    arrivals_.arrived();
    co_return;
  }
  static const ApiMetadata& class_metadata() {
    static const ApiMetadata metadata =
        ApiMetadata::of<CountingApi>({RUVO_API_HANDLER(CountingApi, new_signage_point_harvester)});
    return metadata;
  }
  const ruvo::Logger& log() const override { return log_; }
  const ApiMetadata& metadata() const override { return class_metadata(); }
  bool ready() const override { return true; }
  std::size_t bytes = 0;

 private:
  Arrivals& arrivals_;
  ruvo::Logger log_;
};

ClassForType every_type() {
  return {{NodeType::FULL_NODE, &CountingApi::class_metadata()}, {NodeType::FARMER, &CountingApi::class_metadata()}};
}

ruvo::protocols::Message signage_point(std::size_t difficulties) {
  ruvo::protocols::NewSignagePointHarvester record{};
  record.pool_difficulties.resize(difficulties);
  return ruvo::protocols::make_msg(T::new_signage_point_harvester, record);
}

double resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0;
}

// The bytes handed out by malloc and not yet freed.
double heap_in_use_kib() { return static_cast<double>(mallinfo2().uordblks) / 1024.0; }

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The server, its certificates and a pool of peer identities.
struct World {
  World() {
    certificates = std::make_unique<quorvex::test::PeerCertificates>(folder.path());
    credentials = certificates->node("server");
    server = make_server(io.get_executor());
    run([&]() -> asio::awaitable<void> { co_await server->start(); });
    for (int i = 0; i < 1100; ++i) {
      const auto identity = quorvex::test::make_network_identity(*certificates);
      auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
      context->use_certificate_chain(asio::buffer(identity.certificate));
      context->use_private_key(asio::buffer(identity.key), asio::ssl::context::pem);
      context->load_verify_file(credentials.ruvo_ca.first.string());
      context->set_verify_mode(asio::ssl::verify_peer);
      contexts.push_back(context);
    }
  }

  // A full node's server on `executor`, not started.
  std::shared_ptr<RuvoServer> make_server(asio::any_io_executor executor) {
    RuvoServerArgs args;
    args.executor = std::move(executor);
    args.port = 0;
    args.api = &server_api;
    args.local_type = NodeType::FULL_NODE;
    args.network_id = "benchnet";
    args.capabilities = {{qvrx_rs::uint16(1), "1"}};
    args.root_path = credentials.root;
    args.config = YAML::Clone(credentials.config);
    args.config["target_peer_count"] = 5000;
    args.config["max_inbound_connections"] = 5000;
    args.private_ca_crt_key = credentials.private_ca;
    args.ruvo_ca_crt_key = credentials.ruvo_ca;
    args.class_for_type = every_type();
    args.name = "bench.peer_server";
    return RuvoServer::create(std::move(args));
  }

  // Runs `body` to its end and returns at once: a loop run in fixed slices
  // would add the rest of the slice to every measured step.
  void run(const std::function<asio::awaitable<void>()>& body) {
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io, body(), [&](std::exception_ptr e) {
      failure = e;
      done = true;
      io.stop();
    });
    const auto end = std::chrono::steady_clock::now() + 600s;
    while (!done && std::chrono::steady_clock::now() < end) {
      io.restart();
      io.run_for(1s);
    }
    if (!done) throw std::runtime_error("a benchmark step did not finish in time");
    if (failure) std::rethrow_exception(failure);
  }

  // Opens one peer with identity `index` to the world's server and runs its
  // Handshake.
  asio::awaitable<std::shared_ptr<WSRuvoConnection>> peer(std::size_t index, CountingApi& api) {
    return peer_on(io.get_executor(), server->get_port().value(), index, api);
  }

  // The same on `executor`, to the server on `port`; `on_closed` runs when
  // the connection has ended.
  asio::awaitable<std::shared_ptr<WSRuvoConnection>> peer_on(asio::any_io_executor executor, std::uint16_t port,
                                                             std::size_t index, CountingApi& api,
                                                             std::function<void()> on_closed = {}) {
    WsStream ws(executor, *contexts[index % contexts.size()]);
    auto& tcp = beast::get_lowest_layer(ws);
    co_await tcp.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                               asio::use_awaitable);
    tcp.socket().set_option(asio::ip::tcp::no_delay(true));
    co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    co_await ws.async_handshake("127.0.0.1", "/ws", asio::use_awaitable);
    auto transport = BeastWsTransport::create(std::move(ws), BeastWsOptions{});
    WSRuvoConnection::CreateArgs args;
    args.local_type = NodeType::FULL_NODE;
    args.ws = transport;
    args.api = &api;
    args.server_port = 8444;
    args.log = ruvo::get_logger("bench.peer_server.peer");
    args.is_outbound = true;
    args.class_for_type = every_type();
    if (on_closed) {
      args.close_callback = [on_closed = std::move(on_closed)](WSRuvoConnection&, std::int64_t,
                                                               bool closed_connection) -> asio::awaitable<void> {
        if (!closed_connection) on_closed();
        co_return;
      };
    }
    auto connection = WSRuvoConnection::create(std::move(args));
    co_await connection->perform_handshake("benchnet", 8444, NodeType::FULL_NODE);
    co_return connection;
  }

  quorvex::test::TempDir folder;
  std::unique_ptr<quorvex::test::PeerCertificates> certificates;
  quorvex::test::PeerCredentials credentials;
  asio::io_context io;
  Arrivals server_arrivals{io.get_executor()};
  Arrivals peer_arrivals{io.get_executor()};
  CountingApi server_api{server_arrivals};
  std::shared_ptr<RuvoServer> server;
  std::vector<std::shared_ptr<asio::ssl::context>> contexts;
  std::vector<std::unique_ptr<CountingApi>> apis;
  std::vector<std::shared_ptr<WSRuvoConnection>> held;
};

World& world() {
  static World made;
  return made;
}

// Peers dial a few at a time, as they do at a node's start, so that one
// handshake's waits for the other end overlap another's work.
constexpr std::size_t kConcurrentDials = 8;

void accept_and_handshake(benchmark::State& state) {
  World& w = world();
  CountingApi api(w.peer_arrivals);
  std::size_t index = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    w.run([&]() -> asio::awaitable<void> {
      std::size_t finished = 0;
      std::exception_ptr failure;
      for (std::size_t i = 0; i < kConcurrentDials; ++i) {
        const std::size_t identity = 1000 + (index++ % 96);
        auto dial = [&w, &api, identity]() -> asio::awaitable<void> {
          auto connection = co_await w.peer(identity, api);
          co_await quorvex::test::eventually([&] { return w.server->get_connections().size() > w.held.size(); },
                                             10s, 0ms);
          co_await connection->close();
        };
        asio::co_spawn(w.io, dial(), [&](std::exception_ptr e) {
          if (e && !failure) failure = e;
          ++finished;
        });
      }
      co_await quorvex::test::eventually(
          [&] { return finished == kConcurrentDials && w.server->get_connections().size() == w.held.size(); }, 10s,
          0ms);
      if (failure) std::rethrow_exception(failure);
    });
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["handshakes_per_s"] =
      static_cast<double>(state.iterations() * kConcurrentDials) / seconds;
}

// The server's own rate on one loop thread: the peers dial from processes of
// their own (a peer's TLS work is about half the server's, and a loop and
// its task registry belong to one thread), so they never take the server's
// time. The server closes each connection once it has registered it, so its
// thread does every step of a connection's life: accept, TLS, WebSocket,
// Handshake, admission, registration and close. A host may have 16
// handshakes under way; the dials stay below that.
constexpr std::size_t kDialProcesses = 6;
constexpr std::size_t kDialsPerProcess = 2;
constexpr std::size_t kIdentitiesPerDialer = 8;  // never two at once for one identity

// One dialer: a peer at a time, each waiting until the server has closed it,
// until `stopping` is set.
asio::awaitable<void> dial_until_stopped(World& w, asio::io_context& io, std::uint16_t port, std::size_t dialer,
                                         CountingApi& api, const std::atomic<bool>& stopping) {
  for (std::size_t k = 0; !stopping.load(std::memory_order_relaxed); ++k) {
    const std::size_t identity = 1000 + dialer * kIdentitiesPerDialer + k % kIdentitiesPerDialer;
    bool closed = false;
    asio::steady_timer wake(io.get_executor(), asio::steady_timer::time_point::max());
    auto on_closed = [&] {
      closed = true;
      wake.cancel();
    };
    auto connection = co_await w.peer_on(io.get_executor(), port, identity, api, on_closed);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!closed) {
      if (std::chrono::steady_clock::now() > end) throw std::runtime_error("the server never closed a peer");
      wake.expires_at(end);
      (void)co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
}

// The child's whole life: its dialers on a loop of its own; exit status 0
// when they all ended on `stopping`.
[[noreturn]] void run_dialing_process(World& w, std::uint16_t port, std::size_t first_dialer,
                                      const std::atomic<bool>& stopping) {
  int status = 0;
  try {
    asio::io_context io;
    Arrivals arrivals(io.get_executor());
    CountingApi api(arrivals);
    for (std::size_t d = 0; d < kDialsPerProcess; ++d) {
      asio::co_spawn(io, dial_until_stopped(w, io, port, first_dialer + d, api, stopping),
                     [&status](std::exception_ptr e) {
                       if (!e) return;
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& failure) {
                         std::fprintf(stderr, "dialing process: %s\n", failure.what());
                       }
                       status = 1;
                     });
    }
    io.run();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "dialing process: %s\n", failure.what());
    status = 1;
  }
  std::fflush(stderr);
  _exit(status);
}

void accept_and_handshake_server_thread(benchmark::State& state) {
  World& w = world();
  asio::io_context server_io;
  std::size_t registered = 0;
  auto server = w.make_server(server_io.get_executor());
  ConnectionCallback on_connect = [&](std::shared_ptr<WSRuvoConnection> connection) -> asio::awaitable<void> {
    ++registered;
    auto close = [connection]() -> asio::awaitable<void> { co_await connection->close(); };
    asio::co_spawn(server_io, close(), asio::detached);
    co_return;
  };
  // Runs the server's loop on this thread until `done`; false after 30 s.
  auto serve_until = [&](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      server_io.restart();
      server_io.run_one_for(100ms);
    }
    return true;
  };
  bool started = false;
  auto start = [&]() -> asio::awaitable<void> {
    co_await server->start(false, on_connect);
    started = true;
  };
  asio::co_spawn(server_io, start(), asio::detached);
  if (!serve_until([&] { return started; })) throw std::runtime_error("the server did not start");

  // The stop flag lives in memory the children share.
  void* shared = mmap(nullptr, sizeof(std::atomic<bool>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) throw std::runtime_error("no shared memory for the stop flag");
  auto* stopping = new (shared) std::atomic<bool>(false);
  std::vector<pid_t> children;
  for (std::size_t p = 0; p < kDialProcesses; ++p) {
    const pid_t child = fork();
    if (child == 0) run_dialing_process(w, server->get_port().value(), p * kDialsPerProcess, *stopping);
    if (child < 0) throw std::runtime_error("fork failed");
    children.push_back(child);
  }

  // Warmed up once every dialer has been through twice.
  bool stalled = !serve_until([&] { return registered >= 2 * kDialProcesses * kDialsPerProcess; });
  const std::size_t first = registered;
  timespec cpu_before{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_before);
  const auto began = std::chrono::steady_clock::now();
  std::size_t target = first;
  for (auto _ : state) {
    target += kConcurrentDials;
    if (!stalled && !serve_until([&] { return registered >= target; })) stalled = true;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  timespec cpu_after{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_after);
  const double cpu = static_cast<double>(cpu_after.tv_sec - cpu_before.tv_sec) +
                     static_cast<double>(cpu_after.tv_nsec - cpu_before.tv_nsec) / 1e9;
  const std::size_t handshakes = registered - first;

  // The children end after their current peer, which the server still serves.
  stopping->store(true);
  std::size_t running = children.size();
  bool failed = false;
  (void)serve_until([&] {
    for (auto& child : children) {
      int status = 0;
      if (child > 0 && waitpid(child, &status, WNOHANG) == child) {
        failed = failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
        child = 0;
        --running;
      }
    }
    return running == 0;
  });
  for (const pid_t child : children) {
    if (child > 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      failed = true;
    }
  }
  munmap(shared, sizeof(std::atomic<bool>));
  bool closed = false;
  auto shut = [&]() -> asio::awaitable<void> {
    server->close_all();
    co_await server->await_closed();
    closed = true;
  };
  asio::co_spawn(server_io, shut(), asio::detached);
  (void)serve_until([&] { return closed; });
  if (failed) {
    state.SkipWithError("a dialing process failed (see its output above)");
    return;
  }
  if (stalled) {
    state.SkipWithError("the server stopped registering peers");
    return;
  }
  state.counters["handshakes_per_s"] = static_cast<double>(handshakes) / seconds;
  state.counters["server_thread_busy_percent"] = 100.0 * cpu / seconds;
  state.counters["handshakes_per_server_cpu_s"] = static_cast<double>(handshakes) / cpu;
}

void idle_peers_1000(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    const double before = resident_kib();
    const double heap_before = heap_in_use_kib();
    w.run([&]() -> asio::awaitable<void> {
      while (w.held.size() < 1000) {
        w.apis.push_back(std::make_unique<CountingApi>(w.peer_arrivals));
        w.held.push_back(co_await w.peer(w.held.size(), *w.apis.back()));
      }
      co_await quorvex::test::eventually([&] { return w.server->get_connections().size() == 1000; }, 60s);
    });
    const double after = resident_kib();
    const double heap_after = heap_in_use_kib();
    const double cpu_before = cpu_seconds();
    const auto idle_start = std::chrono::steady_clock::now();
    w.run([&]() -> asio::awaitable<void> { co_await quorvex::test::pause(3s); });
    const double idle_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - idle_start).count();
    state.counters["rss_KiB_per_connection_both_ends"] = (after - before) / 1000.0;
    state.counters["heap_KiB_per_connection_both_ends"] = (heap_after - heap_before) / 1000.0;
    state.counters["idle_cpu_percent_of_core"] = 100.0 * (cpu_seconds() - cpu_before) / idle_seconds;
    state.counters["connections"] = static_cast<double>(w.server->get_connections().size());
  }
}

void send_to_all_1000(benchmark::State& state) {
  World& w = world();
  const std::vector<ruvo::protocols::Message> batch = {signage_point(20)};  // about 1 KB
  double queue_ms = 0, delivered_ms = 0;
  for (auto _ : state) {
    const std::size_t expected = w.peer_arrivals.count + w.apis.size();
    w.run([&]() -> asio::awaitable<void> {
      const auto start = std::chrono::steady_clock::now();
      co_await w.server->send_to_all(batch, NodeType::FULL_NODE);
      queue_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      (void)co_await w.peer_arrivals.wait_until(expected, 30s);
      delivered_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    });
  }
  state.counters["queue_ms"] = queue_ms / static_cast<double>(state.iterations());
  state.counters["delivered_ms"] = delivered_ms / static_cast<double>(state.iterations());
  state.counters["peers"] = static_cast<double>(w.apis.size());
}

constexpr std::size_t kStreamDifficulties = 2133;  // about 100 KB a message
constexpr std::size_t kStreamMessages = 400;
constexpr std::size_t kStreamWindow = 8;

// glibc hands memory freed at the top of its heap back to the system (and
// faults it in again for the next large buffer) until a large block has been
// freed once; it then raises its thresholds. A node that has served one large
// message is in the later state, so both stream figures start from it,
// whatever ran before them in this process.
void settle_allocator() {
  void* block = std::malloc(std::size_t{1} << 20);
  benchmark::DoNotOptimize(block);
  std::free(block);
}

// Sends kStreamMessages with `send_one`, never more than kStreamWindow ahead
// of what `arrivals` has counted at the peer, and waits for the last one.
template <class Send>
asio::awaitable<void> stream_windowed(Arrivals& arrivals, Send send_one) {
  const std::size_t base = arrivals.count;
  for (std::size_t i = 0; i < kStreamMessages; ++i) {
    if (i >= kStreamWindow && !co_await arrivals.wait_until(base + i - kStreamWindow + 1, 60s))
      throw std::runtime_error("the stream stalled");
    co_await send_one();
  }
  if (!co_await arrivals.wait_until(base + kStreamMessages, 60s)) throw std::runtime_error("the stream stalled");
}

void stream_general(benchmark::State& state) {
  World& w = world();
  settle_allocator();
  CountingApi api(w.peer_arrivals);
  std::shared_ptr<WSRuvoConnection> sender;
  w.run([&]() -> asio::awaitable<void> {
    sender = co_await w.peer(1099, api);
    co_await quorvex::test::eventually([&] { return w.server->get_connections().size() == w.held.size() + 1; }, 10s);
  });
  const auto message = signage_point(kStreamDifficulties);
  const std::size_t size = ruvo::util::to_bytes(message).size();
  for (auto _ : state) {
    w.run([&]() -> asio::awaitable<void> {
      auto send_one = [&]() -> asio::awaitable<void> {
        if (!co_await sender->send_message(message)) throw std::runtime_error("the connection refused a message");
      };
      co_await stream_windowed(w.server_arrivals, send_one);
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kStreamMessages) * static_cast<std::int64_t>(size));
  w.run([&]() -> asio::awaitable<void> { co_await sender->close(); });
}

void stream_bare(benchmark::State& state) {
  World& w = world();
  settle_allocator();
  const auto payload = ruvo::util::to_bytes(signage_point(kStreamDifficulties));
  Arrivals arrivals(w.io.get_executor());
  std::shared_ptr<WebServer> echo;
  std::shared_ptr<BeastWsTransport> client;
  auto server_context = std::make_shared<asio::ssl::context>(ssl_context_for_server(
      w.credentials.ruvo_ca.first, w.credentials.ruvo_ca.second, w.credentials.public_crt,
      w.credentials.root / "public.key", false));
  w.run([&]() -> asio::awaitable<void> {
    WebServerOptions options;
    options.ssl_context = server_context;
    options.upgrade_routes.push_back(
        UpgradeRoute{"/ws", [&](const HttpRequest&, WebSocketUpgrade& upgrade) -> asio::awaitable<HttpResponse> {
                       auto ws = co_await upgrade.accept(BeastWsOptions{});
                       for (;;) {
                         auto item = co_await ws->receive();
                         if (item.kind != WsItemKind::binary) break;
                         arrivals.arrived();
                       }
                       co_return HttpResponse{};
                     }});
    echo = co_await WebServer::create(w.io.get_executor(), "127.0.0.1", 0, std::move(options));
    client = co_await open_client_websocket(*w.contexts[1098], "127.0.0.1", echo->listen_port().value(), "/ws", 10s);
  });
  for (auto _ : state) {
    w.run([&]() -> asio::awaitable<void> {
      auto send_one = [&]() -> asio::awaitable<void> { co_await client->send_binary(payload); };
      co_await stream_windowed(arrivals, send_one);
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kStreamMessages) *
                          static_cast<std::int64_t>(payload.size()));
  w.run([&]() -> asio::awaitable<void> {
    co_await client->close(1000, "");
    echo->close();
    co_await echo->await_closed();
  });
}

// What the general stream's handler side does beyond the bare transport's
// work for each message: decoding its record (the stream figure's gap is
// mostly this).
void decode_stream_record(benchmark::State& state) {
  const auto message = signage_point(kStreamDifficulties);
  for (auto _ : state) {
    auto record = decode_peer_record<ruvo::protocols::NewSignagePointHarvester>(message.data, "bench");
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(message.data.size()));
}

}  // namespace

BENCHMARK(decode_stream_record)->Unit(benchmark::kMicrosecond);
BENCHMARK(accept_and_handshake)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(accept_and_handshake_server_thread)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(idle_peers_1000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(send_to_all_1000)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(stream_general)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(stream_bare)->Unit(benchmark::kMillisecond)->Iterations(20);

BENCHMARK_MAIN();
