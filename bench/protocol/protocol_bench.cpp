// Peer protocol benchmark: the Message envelope's encode and decode, and one
// loopback TLS WebSocket carrying 100-byte and 100 KB payloads, one-way
// (messages/s) and as request/reply (round-trip time with its median and 99th
// percentile as the counters p50_us and p99_us).
//
// Two layers are measured over the same kind of link:
//   Connection: the pool connection (WSRuvoConnection2 after its login), so
//     every message passes the outgoing queue, the outbound rate limiter and
//     the encoding, and every reply the inbound limiter and the matching of
//     request ids.
//   Transport: the bare WebSocket facility (BeastWsTransport), the caller
//     encoding and decoding Messages itself; the difference to Connection is
//     what the connection machine costs.
// The pool's side is made of the same classes and runs on a thread of its
// own; it answers every message that carries an id with a message of the
// same size under that id.
//
// Our side always opens its socket with TCP_NODELAY (as the product does).
// Each link figure is taken twice, for a pool whose socket keeps Nagle's
// algorithm on (nodelay:0) and for one that sets TCP_NODELAY too (nodelay:1):
// a large reply from a Nagle pool waits for our delayed acknowledgement.
//
// The rate limiters run on every message, scaled so far up that no count or
// total is ever reached: the figures are those of messages that pass (on
// loopback a refusal would only be logged, and its text is costlier).
//
// Memory stays bounded: the sender streams in batches of about 1 MiB, each
// closed by a request, and never has more than two batches unanswered. The
// streaming figures leave out the wait for the last batch's answer after the
// loop, at most two batches of a run.
//
// Measured figures (Release, 8-core shared machine): README.md next to this
// file.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/logger.hpp"
#include "ruvo/protocols/outbound_message.hpp"
#include "ruvo/protocols/pool_shared_protocol.hpp"
#include "ruvo/protocols/shared_protocol.hpp"
#include "ruvo/server/api_protocol.hpp"
#include "ruvo/server/beast_ws_transport.hpp"
#include "ruvo/server/pool_ws_connection.hpp"
#include "support/no_api.hpp"
#include "support/tls_fixture.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ruvo::protocols::Message;
using ruvo::protocols::NodeType;
using T = ruvo::protocols::ProtocolMessageTypes;

constexpr std::int64_t kSmall = 100;
constexpr std::int64_t kLarge = 100 * 1024;

// Types whose table rows take a 100 KB payload: the plot sync's messages.
constexpr T kOneWayType = T::plot_sync_loaded;
constexpr T kReplyType = T::plot_sync_response;

// Large enough that no limiter count or total is reached in a run.
constexpr std::int64_t kUnreachedLimitPercent = 1'000'000'000;

// Unanswered batches the sender allows before it waits.
constexpr std::uint64_t kBatchesInFlight = 2;

Message payload_message(T type, std::size_t size, std::optional<std::uint16_t> id = std::nullopt) {
  Message message = ruvo::protocols::make_msg(type, ruvo::Bytes(size));
  for (std::size_t i = 0; i < size; ++i) message.data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  if (id) message.id = qvrx_rs::uint16(*id);
  return message;
}

// Messages per batch: about 1 MiB of payload, between 4 and 1024 messages.
std::uint64_t batch_size(std::size_t payload) {
  return std::clamp<std::uint64_t>((1u << 20) / std::max<std::size_t>(payload, 1), 4, 1024);
}

const quorvex::test::TlsFixture& tls() {
  static const quorvex::test::TlsFixture fixture;
  return fixture;
}

// ---- Encode and decode ------------------------------------------------------------

void BM_MessageEncode(benchmark::State& state) {
  const Message message = payload_message(kOneWayType, static_cast<std::size_t>(state.range(0)), 7);
  std::size_t encoded_size = 0;
  for (auto _ : state) {
    ruvo::Bytes encoded = ruvo::util::to_bytes(message);
    encoded_size = encoded.size();
    benchmark::DoNotOptimize(encoded.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(encoded_size));
}

void BM_MessageDecode(benchmark::State& state) {
  const ruvo::Bytes encoded =
      ruvo::util::to_bytes(payload_message(kOneWayType, static_cast<std::size_t>(state.range(0)), 7));
  for (auto _ : state) {
    Message message = ruvo::util::from_bytes<Message>(encoded);
    benchmark::DoNotOptimize(message.data.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(encoded.size()));
}

// ---- The link -------------------------------------------------------------------

// The pool's side on a thread of its own, made of the same classes as the
// client (a TLS WebSocket under BeastWsTransport): accepts one client,
// optionally answers its login as an accepting pool does, then answers each
// message that carries an id with a kReplyType message of the same payload
// under that id and drops one-way messages, until the client closes.
// `no_delay` switches Nagle's algorithm off on the accepted socket.
class EchoPool {
 public:
  EchoPool(bool login, bool no_delay)
      : tls_(tls().server_context()),
        acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        port_(acceptor_.local_endpoint().port()) {
    asio::co_spawn(io_, serve(login, no_delay), [this](std::exception_ptr) { io_.stop(); });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoPool() {
    io_.stop();
    thread_.join();
  }
  EchoPool(const EchoPool&) = delete;
  EchoPool& operator=(const EchoPool&) = delete;

  std::uint16_t port() const { return port_; }
  static std::string address() { return "127.0.0.1"; }

 private:
  asio::awaitable<void> serve(bool login, bool no_delay) {
    asio::ip::tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
    socket.set_option(asio::ip::tcp::no_delay(no_delay));
    ruvo::server::WsStream ws(std::move(socket), tls_);
    co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    co_await ws.async_accept(asio::use_awaitable);
    ruvo::server::BeastWsOptions options;
    options.heartbeat = 0ms;
    link_ = ruvo::server::BeastWsTransport::create(std::move(ws), options);
    if (login && !co_await answer_login()) co_return;
    for (;;) {
      ruvo::server::WsItem item = co_await link_->receive();
      if (item.kind != ruvo::server::WsItemKind::binary) co_return;
      Message message = ruvo::util::from_bytes<Message>(item.data);
      if (!message.id) continue;
      Message reply{qvrx_rs::uint8(ruvo::protocols::message_type_value(kReplyType)), message.id,
                    std::move(message.data)};
      ruvo::Bytes frame = ruvo::util::to_bytes(reply);
      co_await link_->send_binary(std::move(frame));
    }
  }

  // Reads the login request and accepts it; false when the client went.
  asio::awaitable<bool> answer_login() {
    ruvo::server::WsItem item = co_await link_->receive();
    if (item.kind != ruvo::server::WsItemKind::binary) co_return false;
    const Message message = ruvo::util::from_bytes<Message>(item.data);
    (void)ruvo::util::from_bytes<ruvo::protocols::HandshakeRequest>(message.data);
    const ruvo::protocols::HandshakeResponse response{"mainnet",
                                                      ruvo::protocols::protocol_version(NodeType::FARMER),
                                                      "bench-pool 1.0",
                                                      qvrx_rs::uint16(8444),
                                                      qvrx_rs::uint8(ruvo::protocols::node_type_value(NodeType::FARMER)),
                                                      ruvo::protocols::default_capabilities(NodeType::FARMER),
                                                      true};
    ruvo::Bytes frame = ruvo::util::to_bytes(ruvo::protocols::make_msg(T::handshake, response));
    co_await link_->send_binary(std::move(frame));
    co_return true;
  }

  asio::io_context io_;
  asio::ssl::context tls_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_;
  std::shared_ptr<ruvo::server::BeastWsTransport> link_;
  std::thread thread_;
};

// A count one coroutine waits on while others raise it (one thread).
class Counter {
 public:
  explicit Counter(const asio::any_io_executor& executor) : signal_(executor, Clock::time_point::max()) {}
  void add() {
    ++value_;
    signal_.cancel();
  }
  std::uint64_t value() const { return value_; }
  asio::awaitable<void> wait_for(std::uint64_t at_least) {
    while (value_ < at_least) (void)co_await signal_.async_wait(asio::as_tuple(asio::use_awaitable));
  }

 private:
  std::uint64_t value_ = 0;
  asio::steady_timer signal_;
};

ruvo::server::BeastWsOptions client_ws_options() {
  ruvo::server::BeastWsOptions options;
  options.heartbeat = 0ms;  // no pings in the figures
  return options;
}

// The client's side: the pool connection after its login, or the bare
// transport. One object per benchmark run, used on the run's thread.
struct ClientLink {
  asio::ssl::context tls_context = tls().client_context();
  std::shared_ptr<ruvo::server::BeastWsTransport> transport;
  std::shared_ptr<ruvo::server::WSRuvoConnection2> connection;  // Connection layer only
  // Every reply finds its waiting request: nothing is dispatched to the API.
  quorvex::test::NoApi api{"bench.protocol.api"};
};

asio::awaitable<void> open_link(ClientLink& link, const EchoPool& pool, bool with_connection) {
  const ruvo::server::BeastWsOptions options = client_ws_options();
  link.transport =
      co_await ruvo::server::open_client_websocket(link.tls_context, pool.address(), pool.port(), "/ws", 10s, options);
  if (!with_connection) co_return;
  ruvo::server::WSRuvoConnection2::CreateArgs args;
  args.local_type = NodeType::HARVESTER;
  args.ws = link.transport;
  args.api = &link.api;
  args.server_port = 0;
  args.log = ruvo::get_logger("bench.protocol.connection");
  args.is_outbound = true;
  args.peer_id = pool.address();
  args.inbound_rate_limit_percent = kUnreachedLimitPercent;
  args.outbound_rate_limit_percent = kUnreachedLimitPercent;
  args.local_capabilities_for_handshake = ruvo::protocols::default_capabilities(NodeType::HARVESTER);
  args.class_for_type = {{NodeType::FARMER, &quorvex::test::NoApi::class_metadata()}};
  args.session = link.transport->session_closer();
  args.timings.close_grace = 100ms;
  link.connection = ruvo::server::WSRuvoConnection2::create(std::move(args));
  co_await link.connection->perform_handshake("mainnet", 0, NodeType::HARVESTER, "bench", "bench-token");
}

asio::awaitable<void> close_link(ClientLink& link) {
  if (link.connection)
    co_await link.connection->close();
  else if (link.transport && !link.transport->closed())
    co_await link.transport->close(ruvo::server::kCloseNormal, "");
}

// Runs `body` (a coroutine taking the open link) on a fresh link to a fresh
// pool; failures end the benchmark with their text.
template <class Body>
void on_link(benchmark::State& state, bool with_connection, Body body) {
  const bool no_delay = state.range(1) != 0;
  EchoPool pool(with_connection, no_delay);
  asio::io_context io;
  ClientLink link;
  std::exception_ptr failure;
  auto run = [&]() -> asio::awaitable<void> {
    co_await open_link(link, pool, with_connection);
    state.SetLabel(link.transport->tls_version().value_or("no TLS"));
    std::exception_ptr body_failure;
    try {
      co_await body(link);
    } catch (...) {
      body_failure = std::current_exception();
    }
    co_await close_link(link);
    if (body_failure) std::rethrow_exception(body_failure);
  };
  asio::co_spawn(io, run(), [&](std::exception_ptr e) {
    failure = e;
    io.stop();
  });
  io.run();
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  } catch (...) {
    state.SkipWithError("unknown failure");
  }
}

// Median and 99th percentile of the round-trip times, in microseconds.
void report_percentiles(benchmark::State& state, std::vector<double>& round_trips_us) {
  if (round_trips_us.empty()) return;
  std::sort(round_trips_us.begin(), round_trips_us.end());
  const auto at = [&](double q) {
    const auto index = static_cast<std::size_t>(q * static_cast<double>(round_trips_us.size() - 1));
    return round_trips_us[index];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

// ---- Streaming ------------------------------------------------------------------

// One batch-closing request over the connection; counts its answer.
asio::awaitable<void> connection_sync(std::shared_ptr<ruvo::server::WSRuvoConnection2> connection,
                                      std::shared_ptr<Counter> answered,
                                      std::shared_ptr<std::exception_ptr> failure) {
  try {
    Message request = payload_message(kOneWayType, 0);
    auto reply = co_await connection->send_request(std::move(request), 30s);
    if (!reply) throw std::runtime_error("a batch's request got no answer");
  } catch (...) {
    if (!*failure) *failure = std::current_exception();
  }
  answered->add();
}

void BM_ConnectionStream(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  on_link(state, true, [&](ClientLink& link) -> asio::awaitable<void> {
    const Message message = payload_message(kOneWayType, size);
    const std::uint64_t batch = batch_size(size);
    auto executor = co_await asio::this_coro::executor;
    auto answered = std::make_shared<Counter>(executor);
    auto failure = std::make_shared<std::exception_ptr>();
    std::uint64_t sent = 0;
    std::uint64_t syncs = 0;
    const auto close_batch = [&] {
      ++syncs;
      asio::co_spawn(executor, connection_sync(link.connection, answered, failure), asio::detached);
    };
    for (auto _ : state) {
      Message copy = message;
      if (!co_await link.connection->send_message(std::move(copy))) throw std::runtime_error("connection closed");
      if (++sent % batch == 0) {
        close_batch();
        if (syncs > kBatchesInFlight) co_await answered->wait_for(syncs - kBatchesInFlight);
        if (*failure) std::rethrow_exception(*failure);
      }
    }
    close_batch();
    co_await answered->wait_for(syncs);
    if (*failure) std::rethrow_exception(*failure);
    state.SetItemsProcessed(static_cast<std::int64_t>(sent));
    state.SetBytesProcessed(static_cast<std::int64_t>(sent * size));
  });
}

// The answers of batch requests on the bare transport, read beside the sender.
asio::awaitable<void> transport_answers(std::shared_ptr<ruvo::server::BeastWsTransport> transport,
                                        std::shared_ptr<Counter> answered, std::shared_ptr<Counter> reader_done) {
  for (;;) {
    ruvo::server::WsItem item = co_await transport->receive();
    if (item.kind != ruvo::server::WsItemKind::binary) break;
    answered->add();
  }
  reader_done->add();
}

void BM_TransportStream(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  on_link(state, false, [&](ClientLink& link) -> asio::awaitable<void> {
    const Message message = payload_message(kOneWayType, size);
    const std::uint64_t batch = batch_size(size);
    auto executor = co_await asio::this_coro::executor;
    auto answered = std::make_shared<Counter>(executor);
    auto reader_done = std::make_shared<Counter>(executor);
    asio::co_spawn(executor, transport_answers(link.transport, answered, reader_done), asio::detached);
    std::uint64_t sent = 0;
    std::uint64_t syncs = 0;
    std::uint16_t next_id = 0;
    for (auto _ : state) {
      ruvo::Bytes frame = ruvo::util::to_bytes(message);
      co_await link.transport->send_binary(std::move(frame));
      if (++sent % batch == 0) {
        ++syncs;
        ruvo::Bytes request = ruvo::util::to_bytes(payload_message(kOneWayType, 0, next_id++));
        co_await link.transport->send_binary(std::move(request));
        if (syncs > kBatchesInFlight) co_await answered->wait_for(syncs - kBatchesInFlight);
      }
    }
    ++syncs;
    ruvo::Bytes request = ruvo::util::to_bytes(payload_message(kOneWayType, 0, next_id++));
    co_await link.transport->send_binary(std::move(request));
    co_await answered->wait_for(syncs);
    state.SetItemsProcessed(static_cast<std::int64_t>(sent));
    state.SetBytesProcessed(static_cast<std::int64_t>(sent * size));
    // The reader ends with the close; it must be gone before the link is.
    co_await link.transport->close(ruvo::server::kCloseNormal, "");
    co_await reader_done->wait_for(1);
  });
}

// ---- Request and reply ------------------------------------------------------------

void BM_ConnectionRoundTrip(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  on_link(state, true, [&](ClientLink& link) -> asio::awaitable<void> {
    const Message message = payload_message(kOneWayType, size);
    std::vector<double> round_trips_us;
    round_trips_us.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
      const auto start = Clock::now();
      Message request = message;
      auto reply = co_await link.connection->send_request(std::move(request), 30s);
      round_trips_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      if (!reply || reply->data.size() != size) throw std::runtime_error("no full reply to a request");
    }
    state.SetItemsProcessed(state.iterations());
    report_percentiles(state, round_trips_us);
  });
}

void BM_TransportRoundTrip(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  on_link(state, false, [&](ClientLink& link) -> asio::awaitable<void> {
    Message message = payload_message(kOneWayType, size, 0);
    std::vector<double> round_trips_us;
    round_trips_us.reserve(static_cast<std::size_t>(state.max_iterations));
    std::uint16_t next_id = 0;
    for (auto _ : state) {
      const auto start = Clock::now();
      message.id = qvrx_rs::uint16(next_id++);
      ruvo::Bytes frame = ruvo::util::to_bytes(message);
      co_await link.transport->send_binary(std::move(frame));
      ruvo::server::WsItem item = co_await link.transport->receive();
      if (item.kind != ruvo::server::WsItemKind::binary) throw std::runtime_error("the link closed");
      Message reply = ruvo::util::from_bytes<Message>(item.data);
      round_trips_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      if (reply.id != message.id || reply.data.size() != size) throw std::runtime_error("a reply of another request");
    }
    state.SetItemsProcessed(state.iterations());
    report_percentiles(state, round_trips_us);
  });
}

}  // namespace

BENCHMARK(BM_MessageEncode)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_MessageDecode)->Arg(kSmall)->Arg(kLarge);

// Payload size, and Nagle's algorithm on (0, the product's sockets today) or
// off (1) on both ends. The link figures are wall-clock: half the work runs
// on the pool's thread.
void link_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"bytes", "nodelay"});
  for (const std::int64_t no_delay : {0, 1})
    for (const std::int64_t size : {kSmall, kLarge}) b->Args({size, no_delay});
  b->UseRealTime()->MinTime(2.0);
}
BENCHMARK(BM_ConnectionStream)->Apply(link_args);
BENCHMARK(BM_TransportStream)->Apply(link_args);
BENCHMARK(BM_ConnectionRoundTrip)->Apply(link_args);
BENCHMARK(BM_TransportRoundTrip)->Apply(link_args);

BENCHMARK_MAIN();
