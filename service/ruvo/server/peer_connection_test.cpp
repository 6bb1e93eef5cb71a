// The connection machine over a scripted transport: creation, what the
// opening side of the login records, the accepting side, the release steps
// of close when one of them fails, closing from inside a request, handlers
// that must run to their end, an API that is not ready, our own outbound
// limit toward remote and local peers, the refusals of call_api, a send loop
// that dies, a socket that goes away, the bounds of both queues (replies our
// own limit holds back included, and the paced line of a close for the
// outbound bound), and request ids that wrap past those still waiting.

#include "ruvo/server/peer_connection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ruvo/protocols/pool_shared_protocol.hpp"
#include "ruvo/protocols/protocol_timing.hpp"
#include "ruvo/server/pool_ws_connection.hpp"
#include "support/scripted_transport.hpp"

namespace ruvo::server {

struct Tick {
  qvrx_rs::uint32 n;
};
RUVO_STREAMABLE(Tick, n)

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using protocols::Message;
using protocols::NodeType;
using T = protocols::ProtocolMessageTypes;

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

using quorvex::test::ScriptedTransport;

class TickApi final : public ApiProtocol {
 public:
  TickApi() : log_(ruvo::get_logger("test.tick_api")) {}

  // Closes its own connection, then goes on.
  asio::awaitable<void> new_signage_point_harvester(Tick, PeerConnection& peer) {
    co_await peer.close(5);
    after_close = true;
  }
  // Registered to run to its end.
  asio::awaitable<void> harvester_handshake(Tick) {
    co_await pause(150ms);
    long_job_done = true;
  }
  // Cut off when the connection closes.
  asio::awaitable<void> plot_sync_response(Tick) {
    ++short_jobs_started;
    co_await pause(150ms);
    short_job_done = true;
  }
  // Holds its request until the test opens the gate.
  asio::awaitable<void> plot_sync_done(Tick) {
    ++gated_started;
    while (!gate_open) co_await pause(5ms);
  }
  // Answers with plot_reply_bytes payload bytes.
  asio::awaitable<Message> request_plots(Tick) {
    ++plot_requests;
    co_return Message{qvrx_rs::uint8(protocols::message_type_value(T::respond_plots)), std::nullopt,
                      ruvo::Bytes(plot_reply_bytes, 0x5a)};
  }

  static const ApiMetadata& class_metadata() {
    static const ApiMetadata metadata = ApiMetadata::of<TickApi>({
        RUVO_API_HANDLER(TickApi, new_signage_point_harvester),
        RUVO_API_HANDLER(TickApi, harvester_handshake, {.execute_task = true}),
        RUVO_API_HANDLER(TickApi, plot_sync_response),
        RUVO_API_HANDLER(TickApi, plot_sync_done),
        RUVO_API_HANDLER(TickApi, request_plots),
    });
    return metadata;
  }
  const Logger& log() const override { return log_; }
  const ApiMetadata& metadata() const override { return class_metadata(); }
  bool ready() const override { return accepting; }

  bool accepting = true;
  bool after_close = false;
  bool long_job_done = false;
  bool short_job_done = false;
  int short_jobs_started = 0;
  int gated_started = 0;
  bool gate_open = false;
  int plot_requests = 0;
  std::size_t plot_reply_bytes = 0;

 private:
  Logger log_;
};

// The API class of a farmer peer, for our own requests (call_api).
class FarmerTickApi final : public ApiProtocol {
 public:
  FarmerTickApi() : log_(ruvo::get_logger("test.farmer_tick_api")) {}
  asio::awaitable<void> request_block(Tick) { co_return; }
  static const ApiMetadata& class_metadata() {
    static const ApiMetadata metadata = ApiMetadata::of<FarmerTickApi>({RUVO_API_HANDLER(FarmerTickApi, request_block)});
    return metadata;
  }
  const Logger& log() const override { return log_; }
  const ApiMetadata& metadata() const override { return class_metadata(); }
  bool ready() const override { return true; }

 private:
  Logger log_;
};

Message tick(T type, std::uint32_t n) { return protocols::make_msg(type, Tick{qvrx_rs::uint32(n)}); }

class PeerConnectionTest : public ::testing::Test {
 protected:
  PeerConnectionTest()
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(500)),
        log_(std::make_shared<spdlog::logger>("test.peer_connection", sink_)),
        transport_(std::make_shared<ScriptedTransport>(io_)) {
    log_->set_level(spdlog::level::trace);
  }

  std::shared_ptr<WSRuvoConnection2> make(bool is_outbound = true) {
    WSRuvoConnection2::CreateArgs args;
    args.ws = transport_;
    args.api = &api_;
    args.server_port = 0;
    args.log = log_;
    args.is_outbound = is_outbound;
    args.close_callback = [this](WSRuvoConnection2&, std::int64_t ban_time,
                                 bool closed_connection) -> asio::awaitable<void> {
      callbacks_.emplace_back(ban_time, closed_connection);
      co_return;
    };
    args.peer_id = "pool.example";
    args.local_capabilities_for_handshake = protocols::default_capabilities(NodeType::HARVESTER);
    args.class_for_type = class_for_type_;
    args.session = [this]() -> asio::awaitable<void> {
      ++session_closes_;
      co_return;
    };
    args.timings = timings_;
    args.clocks.wall = [this] { return wall_now_; };
    args.clocks.monotonic = [this] { return monotonic_now_; };
    args.outgoing_bound_close_log = close_lines_;
    return WSRuvoConnection2::create(std::move(args));
  }

  // Logs in against the scripted peer (its answer is queued first).
  asio::awaitable<std::shared_ptr<WSRuvoConnection2>> logged_in() {
    auto connection = make();
    const protocols::HandshakeResponse response{"mainnet", "0.0.36", "pool 1", qvrx_rs::uint16(8444),
                                                qvrx_rs::uint8(3), protocols::default_capabilities(NodeType::FARMER),
                                                true};
    transport_->deliver(protocols::make_msg(T::handshake, response));
    co_await connection->perform_handshake("mainnet", 0, NodeType::HARVESTER, "ann", "tok");
    co_return connection;
  }

  void run(asio::awaitable<void> body, std::chrono::seconds limit = 30s) {
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io_, std::move(body), [&](std::exception_ptr e) {
      failure = e;
      done = true;
      io_.stop();
    });
    io_.run_for(limit);
    ASSERT_TRUE(done) << "the test did not finish in time";
    if (failure) std::rethrow_exception(failure);
  }

  // With the outbound bound at 20 bytes: stalls the transport with one
  // message in its send, then queues five of 4 data bytes, up to the bound.
  asio::awaitable<void> fill_to_the_bound(PeerConnection& connection) {
    transport_->stalled = true;
    EXPECT_TRUE(co_await connection.send_message(tick(T::plot_sync_response, 0)));
    co_await pause(20ms);  // the sender holds that one in its stalled send
    for (std::uint32_t n = 1; n <= 5; ++n) EXPECT_TRUE(co_await connection.send_message(tick(T::plot_sync_response, n)));
  }

  bool logged(const std::string& piece) const { return lines_with(piece) > 0; }
  int lines_with(const std::string& piece) const {
    int count = 0;
    for (const auto& line : sink_->last_formatted())
      if (line.find(piece) != std::string::npos) ++count;
    return count;
  }
  std::size_t sent_of(T type) const {
    std::size_t count = 0;
    for (const auto& message : transport_->sent)
      if (message.type == protocols::message_type_value(type)) ++count;
    return count;
  }

  asio::io_context io_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  Logger log_;
  std::shared_ptr<ScriptedTransport> transport_;
  TickApi api_;
  std::vector<std::pair<std::int64_t, bool>> callbacks_;
  int session_closes_ = 0;
  ClassForType class_for_type_{{NodeType::HARVESTER, &TickApi::class_metadata()}};
  double wall_now_ = 1'700'000'000.0;
  double monotonic_now_ = 1000.0;
  ConnectionTimings timings_ = [] {
    ConnectionTimings timings;
    timings.close_grace = 20ms;
    timings.retry_delay = 20ms;
    return timings;
  }();
  // Shared by the connections made, when set (as an owner's are).
  std::shared_ptr<RateLimitedLog> close_lines_;
};

TEST_F(PeerConnectionTest, FreshConnection) {
  auto outbound = make(true);
  EXPECT_EQ(outbound->request_nonce(), 0);
  EXPECT_EQ(make(false)->request_nonce(), 32768);
  EXPECT_EQ(outbound->get_version(), "");
  EXPECT_FALSE(outbound->has_capability(protocols::Capability::BASE));
  EXPECT_FALSE(outbound->connection_type().has_value());
  EXPECT_TRUE(outbound->protocol_version() < error_response_version());
  EXPECT_EQ(outbound->peer_node_id(), "");
  EXPECT_EQ(outbound->peer_int_id(), 0);
  EXPECT_EQ(outbound->get_tls_version(), "unknown");
  EXPECT_EQ(outbound->peer_info().host(), "192.0.2.7");
  EXPECT_EQ(outbound->local_capabilities().size(), 3u);
  EXPECT_EQ(outbound->outbound_rate_limiter().percentage_of_limit(), 30);
  EXPECT_FALSE(outbound->outbound_rate_limiter().incoming());
  EXPECT_EQ(outbound->inbound_rate_limiter().percentage_of_limit(), 100);
  ASSERT_EQ(outbound->log_rate_limit_last_time().size(), protocols::kMessageTypeCount);
  for (const auto& [type, time] : outbound->log_rate_limit_last_time()) EXPECT_TRUE(std::isinf(time) && time < 0);
  EXPECT_EQ(outbound->text().rfind("WSRuvoConnection2(local_type=HARVESTER", 0), 0u);

  // Once the socket has gone, log lines still name the stored peer.
  transport_->address.reset();
  EXPECT_FALSE(outbound->get_peer_info().has_value());
  EXPECT_EQ(outbound->get_peer_logging().host(), "192.0.2.7");
  try {
    make();
    FAIL() << "made a connection without a peer address";
  } catch (const ruvo::ValueError& e) {
    EXPECT_STREQ(e.what(), "Was not able to get peername for pool.example");
  }
}

TEST_F(PeerConnectionTest, WhatTheOpeningSideRecordsFromTheAnswer) {
  using protocols::CapabilityPairs;
  const CapabilityPairs mixed{{qvrx_rs::uint16(1), "1"}, {qvrx_rs::uint16(3), "0"}, {qvrx_rs::uint16(99), "1"}};
  struct Case {
    const char* what;
    std::uint8_t node_type;
    CapabilityPairs capabilities;
    bool extra_byte;
    bool succeeds;
  };
  const Case cases[] = {
      {"known capabilities switched on only", 3, mixed, false, true},
      {"node type 8: fails after the versions and the port", 8, mixed, false, false},
      {"node type 0", 0, mixed, false, false},
      {"a byte after the result: the record does not parse", 3, mixed, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    transport_ = std::make_shared<ScriptedTransport>(io_);
    run([&]() -> asio::awaitable<void> {
      auto connection = make();
      const protocols::HandshakeResponse response{"mainnet", "0.0.35", "pool 7", qvrx_rs::uint16(8555),
                                                  qvrx_rs::uint8(c.node_type), c.capabilities, true};
      Message answer = protocols::make_msg(T::handshake, response);
      if (c.extra_byte) answer.data.push_back(0);
      transport_->deliver(answer);
      bool protocol_error = false;
      bool other_error = false;
      try {
        co_await connection->perform_handshake("mainnet", 0, NodeType::HARVESTER, "ann", "tok");
      } catch (const util::ProtocolError&) {
        protocol_error = true;
      } catch (const std::exception&) {
        other_error = true;
      }
      EXPECT_FALSE(protocol_error);
      EXPECT_EQ(other_error, !c.succeeds);
      EXPECT_EQ(connection->tasks_started(), c.succeeds);
      if (c.succeeds) {
        EXPECT_EQ(connection->connection_type(), NodeType::FARMER);
        EXPECT_EQ(connection->peer_capabilities(), std::vector<protocols::Capability>{protocols::Capability::BASE});
      } else {
        EXPECT_FALSE(connection->connection_type().has_value());
        EXPECT_TRUE(connection->peer_capabilities().empty());
      }
      if (c.extra_byte) {
        EXPECT_EQ(connection->get_version(), "");
        EXPECT_FALSE(connection->peer_server_port().has_value());
      } else {
        EXPECT_EQ(connection->get_version(), "pool 7");
        EXPECT_EQ(connection->protocol_version(), VersionValue::parse("0.0.35"));
        EXPECT_EQ(connection->peer_server_port(), 8555);
      }
      co_await connection->close();
    }());
    io_.restart();
  }
}

TEST_F(PeerConnectionTest, AcceptingSideOfTheLogin) {
  struct Case {
    const char* what;
    std::string network_id;
    std::optional<std::pair<bool, std::int64_t>> verdict;  // nullopt: no on_auth
    bool malformed_request;
    std::optional<util::Err> failure;
    std::optional<bool> answered;  // the result the peer receives; nullopt: no answer
  };
  const Case cases[] = {
      {"accepted", "mainnet", std::pair(true, std::int64_t{42}), false, std::nullopt, true},
      {"refused by on_auth", "mainnet", std::pair(false, std::int64_t{7}), false,
       util::Err::INCOMPATIBLE_PROTOCOL_VERSION, false},
      {"without on_auth", "mainnet", std::nullopt, false, util::Err::INCOMPATIBLE_PROTOCOL_VERSION, false},
      {"another network", "testnet", std::pair(true, std::int64_t{42}), false, util::Err::INCOMPATIBLE_NETWORK_ID,
       std::nullopt},
      {"a frame that is no message", "mainnet", std::pair(true, std::int64_t{42}), true, util::Err::INVALID_HANDSHAKE,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    transport_ = std::make_shared<ScriptedTransport>(io_);
    run([&]() -> asio::awaitable<void> {
      auto connection = make(false);
      const protocols::HandshakeRequest request{c.network_id,
                                                "0.0.36",
                                                "harvester 2",
                                                qvrx_rs::uint16(8448),
                                                qvrx_rs::uint8(2),
                                                protocols::default_capabilities(NodeType::HARVESTER),
                                                "ann",
                                                protocols::SecretText("tok-9")};
      if (c.malformed_request) {
        transport_->deliver_frame(ruvo::Bytes{1, 2});
      } else {
        transport_->deliver(protocols::make_msg(T::handshake, request));
      }
      std::vector<std::string> asked;
      auto judge = [&](const std::string& username, const std::string& token,
                       const std::string& host) -> asio::awaitable<std::pair<bool, std::int64_t>> {
        asked = {username, token, host};
        co_return *c.verdict;
      };
      WSRuvoConnection2::AuthCallback on_auth;
      if (c.verdict) on_auth = judge;
      std::optional<util::Err> failed;
      const std::string no_username, no_token;  // only the opening side sends them
      try {
        co_await connection->perform_handshake("mainnet", 8444, NodeType::FARMER, no_username, no_token, on_auth);
      } catch (const util::ProtocolError& e) {
        failed = e.code();
      }
      EXPECT_EQ(failed, c.failure);
      EXPECT_EQ(connection->tasks_started(), !c.failure.has_value());
      if (c.answered) {
        EXPECT_EQ(transport_->sent.size(), 1u);
        if (!transport_->sent.empty()) {
          const auto response = util::from_bytes<protocols::HandshakeResponse>(transport_->sent[0].data);
          EXPECT_EQ(response.result, *c.answered);
          EXPECT_EQ(response.node_type, 3);
          EXPECT_EQ(response.server_port, 8444);
        }
        EXPECT_EQ(connection->peer_node_id(), "ann");
        EXPECT_EQ(connection->get_version(), "harvester 2");
        if (c.verdict) {
          EXPECT_EQ(asked, (std::vector<std::string>{"ann", "tok-9", "192.0.2.7"}));
          EXPECT_EQ(connection->peer_int_id(), c.verdict->second);
        }
      } else {
        EXPECT_TRUE(transport_->sent.empty());
      }
      if (!c.failure) {
        EXPECT_EQ(connection->connection_type(), NodeType::HARVESTER);
        EXPECT_EQ(connection->peer_server_port(), 8448);
      }
      co_await connection->close();
    }());
    io_.restart();
  }
  EXPECT_FALSE(logged("tok-9"));
}

TEST_F(PeerConnectionTest, CloseRunsEveryReleaseStepWhenTheWebSocketCloseFails) {
  transport_->close_error = asio::error::broken_pipe;
  run([&]() -> asio::awaitable<void> {
    auto connection = make();
    std::optional<std::optional<Message>> reply;
    auto ask = [&]() -> asio::awaitable<void> { reply = co_await connection->send_request(tick(T::request_plots, 1), 10s); };
    auto asking = util::create_referenced_task(io_.get_executor(), ask());
    co_await pause(20ms);
    bool failed = false;
    try {
      co_await connection->close(0, kCloseProtocolError, util::Err::INVALID_PROTOCOL_MESSAGE);
    } catch (const boost::system::system_error&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
    co_await asking.wait();
    EXPECT_TRUE(reply && !reply->has_value());  // woken, no reply
    EXPECT_EQ(session_closes_, 1);
    EXPECT_THAT(callbacks_, ::testing::ElementsAre(std::pair(std::int64_t{0}, false)));
    EXPECT_THAT(transport_->closes, ::testing::ElementsAre(std::pair(std::uint16_t{1002}, std::string("-4"))));
    co_await connection->wait_until_closed();
    EXPECT_EQ(connection->pending_request_count(), 0u);
  }());
  EXPECT_TRUE(logged("Exception closing socket: "));
}

TEST_F(PeerConnectionTest, APeerThatStopsReadingIsClosedPastTheOutboundBound) {
  timings_.max_outgoing_queue_bytes = 20;  // five messages of 4 data bytes
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await logged_in();
    co_await fill_to_the_bound(*connection);
    EXPECT_FALSE(co_await connection->send_message(tick(T::plot_sync_response, 6)));
    transport_->stalled = false;
    co_await connection->wait_until_closed();
    EXPECT_THAT(callbacks_, ::testing::ElementsAre(std::pair(std::int64_t{0}, false)));
  }());
  EXPECT_TRUE(logged("24 bytes wait to be sent"));
}

// A request counts toward the bound while it waits to be sent, like any
// message, and leaves the count when the sender takes it.
TEST_F(PeerConnectionTest, ARequestCountsTowardTheOutboundBoundLikeAnyMessage) {
  timings_.max_outgoing_queue_bytes = 20;
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await logged_in();
    transport_->stalled = true;
    auto ask = [&]() -> asio::awaitable<void> {
      Message request = tick(T::request_plots, 0);
      request.data.resize(16);
      (void)co_await connection->send_request(std::move(request), 30s);
    };
    auto first = util::create_referenced_task(io_.get_executor(), ask());
    co_await pause(20ms);  // the sender holds the request in its stalled send
    EXPECT_EQ(connection->outgoing_queue_bytes(), 0u);
    EXPECT_TRUE(co_await connection->send_message(tick(T::plot_sync_response, 1)));
    EXPECT_FALSE(connection->closed());
    EXPECT_EQ(connection->outgoing_queue_bytes(), 4u);

    // A second request waits in the queue beside that message: 20 bytes.
    auto second = util::create_referenced_task(io_.get_executor(), ask());
    co_await pause(5ms);
    EXPECT_EQ(connection->outgoing_queue_bytes(), 20u);
    EXPECT_EQ(connection->pending_request_count(), 2u);
    EXPECT_FALSE(connection->closed());
    EXPECT_FALSE(co_await connection->send_message(tick(T::plot_sync_response, 2)));
    transport_->stalled = false;
    co_await connection->wait_until_closed();
    co_await first.wait();
    co_await second.wait();
    EXPECT_THAT(callbacks_, ::testing::ElementsAre(std::pair(std::int64_t{0}, false)));
  }());
  EXPECT_TRUE(logged("24 bytes wait to be sent"));
}

// Replies that our own rate limit holds back count toward the outbound bound
// while they wait: a pool that asks for large replies faster than the limit
// lets them out fills the bound, and the connection closes with the bound's
// line instead of holding ever more replies.
TEST_F(PeerConnectionTest, RepliesHeldBackByOurOwnLimitCountTowardTheOutboundBound) {
  constexpr std::size_t kReply = 1000;
  constexpr std::size_t kHeldAtMost = 10;
  timings_.max_outgoing_queue_bytes = kHeldAtMost * kReply;
  api_.plot_reply_bytes = kReply;
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await logged_in();
    // respond_plots: 10 a period, 3 at our 30 %; the fake wall clock stays in
    // one period, so three replies go out and the rest are held back.
    for (std::uint32_t n = 0; n < 8; ++n) transport_->deliver(tick(T::request_plots, n));
    auto five_held = [&] {
      return api_.plot_requests == 8 && sent_of(T::respond_plots) == 3 &&
             connection->outgoing_queue_bytes() == 5 * kReply;
    };
    EXPECT_TRUE(co_await quorvex::test::eventually(five_held, 10s));
    co_await pause(100ms);  // retried about five times each, still counted once
    EXPECT_EQ(connection->outgoing_queue_bytes(), 5 * kReply);
    EXPECT_FALSE(connection->closed());

    // Past our inbound limit (10 a period) the pool link only logs, so every
    // request is answered until the held replies pass the bound. One at a
    // time, each once the queue has drained: only the held replies fill it.
    for (std::uint32_t n = 8; n < 40 && !connection->closed(); ++n) {
      transport_->deliver(tick(T::request_plots, n));
      auto answered = [&] {
        return connection->closed() || (api_.plot_requests == static_cast<int>(n) + 1 &&
                                         connection->outgoing_queue_size() == 0);
      };
      EXPECT_TRUE(co_await quorvex::test::eventually(answered, 10s));
    }
    EXPECT_TRUE(connection->closed());
    EXPECT_EQ(api_.plot_requests, 3 + static_cast<int>(kHeldAtMost) + 1);
    EXPECT_LE(connection->outgoing_queue_bytes(), kHeldAtMost * kReply);
    EXPECT_EQ(sent_of(T::respond_plots), 3u);
    co_await connection->close();
    EXPECT_THAT(callbacks_, ::testing::Contains(std::pair(std::int64_t{0}, false)));
  }());
  EXPECT_EQ(lines_with("Closing connection to 192.0.2.7: " + std::to_string((kHeldAtMost + 1) * kReply) +
                       " bytes wait to be sent"),
            1);
}

// Every message past the outbound bound until the close has begun would
// write the close line again: one line per interval, shared by an owner's
// connections, and the next one says how many were held back.
TEST_F(PeerConnectionTest, TheCloseLineOfTheOutboundBoundIsPaced) {
  timings_.max_outgoing_queue_bytes = 20;  // five messages of 4 data bytes
  close_lines_ = std::make_shared<RateLimitedLog>(10, [this] { return monotonic_now_; });
  run([&]() -> asio::awaitable<void> {
    auto first = co_await logged_in();
    co_await fill_to_the_bound(*first);
    for (std::uint32_t n = 6; n <= 10; ++n) EXPECT_FALSE(co_await first->send_message(tick(T::plot_sync_response, n)));
    transport_->stalled = false;
    co_await first->wait_until_closed();
    EXPECT_EQ(lines_with("bytes wait to be sent"), 1);

    monotonic_now_ += 10;
    transport_ = std::make_shared<ScriptedTransport>(io_);
    auto second = co_await logged_in();
    co_await fill_to_the_bound(*second);
    EXPECT_FALSE(co_await second->send_message(tick(T::plot_sync_response, 6)));
    transport_->stalled = false;
    co_await second->wait_until_closed();
  }());
  EXPECT_EQ(lines_with("Closing connection to 192.0.2.7: 24 bytes wait to be sent"), 2);
  EXPECT_TRUE(logged("Closing connection to 192.0.2.7: 24 bytes wait to be sent (4 more since the last such line)"));
}

// Received messages wait for dispatch up to a byte bound as well as a count;
// a message always gets into an empty queue, even one larger than the bound.
TEST_F(PeerConnectionTest, TheIncomingQueueIsBoundedByBytes) {
  timings_.max_running_handlers = 1;
  timings_.max_incoming_queue_bytes = 6;  // one message of 4 data bytes
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await logged_in();
    for (std::uint32_t n = 0; n < 4; ++n) transport_->deliver(tick(T::plot_sync_done, n));
    EXPECT_TRUE(co_await quorvex::test::eventually([&] { return api_.gated_started == 1; }, 10s));
    co_await pause(50ms);
    // One runs, one waits; the reader holds the third until there is room.
    EXPECT_EQ(connection->incoming_queue_size(), 1u);
    EXPECT_EQ(connection->incoming_queue_bytes(), 4u);
    api_.gate_open = true;
    EXPECT_TRUE(co_await quorvex::test::eventually([&] { return api_.gated_started == 4; }, 10s));
    EXPECT_EQ(connection->incoming_queue_size(), 0u);
    EXPECT_EQ(connection->incoming_queue_bytes(), 0u);
    co_await connection->close();
  }());
  io_.restart();

  // A bound below one message: each still gets in alone.
  timings_.max_incoming_queue_bytes = 2;
  transport_ = std::make_shared<ScriptedTransport>(io_);
  api_.gate_open = false;
  api_.gated_started = 0;
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await logged_in();
    for (std::uint32_t n = 0; n < 3; ++n) transport_->deliver(tick(T::plot_sync_done, n));
    EXPECT_TRUE(co_await quorvex::test::eventually([&] { return api_.gated_started == 1; }, 10s));
    co_await pause(50ms);
    EXPECT_EQ(connection->incoming_queue_size(), 1u);
    api_.gate_open = true;
    EXPECT_TRUE(co_await quorvex::test::eventually([&] { return api_.gated_started == 3; }, 10s));
    EXPECT_FALSE(connection->closed());
    co_await connection->close();
  }());
}

TEST_F(PeerConnectionTest, RunningHandlersAreCappedAndTheRestWait) {
  timings_.max_running_handlers = 1;
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await logged_in();
    for (std::uint32_t n = 0; n < 3; ++n) transport_->deliver(tick(T::plot_sync_response, n));
    co_await pause(60ms);
    EXPECT_EQ(api_.short_jobs_started, 1);
    EXPECT_LE(connection->api_task_count(), 1u);
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (api_.short_jobs_started < 3 && std::chrono::steady_clock::now() < end) co_await pause(10ms);
    EXPECT_EQ(api_.short_jobs_started, 3);
    co_await connection->close();
  }());
}

TEST_F(PeerConnectionTest, AHandlerThatClosesItsConnectionLetsTheCloseFinish) {
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await logged_in();
    transport_->deliver(tick(T::new_signage_point_harvester, 1));
    co_await connection->wait_until_closed();
    EXPECT_THAT(callbacks_, ::testing::ElementsAre(std::pair(std::int64_t{5}, false)));
    EXPECT_EQ(session_closes_, 1);
    co_await pause(20ms);
    // The handler saw its close through; the cancellation of its task would
    // take effect at its next wait.
    EXPECT_TRUE(api_.after_close);
    EXPECT_EQ(connection->api_task_count(), 0u);
  }());
}

TEST_F(PeerConnectionTest, HandlersRegisteredToRunToTheirEndSurviveTheClose) {
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await logged_in();
    transport_->deliver(tick(T::harvester_handshake, 1));
    transport_->deliver(tick(T::plot_sync_response, 2));
    co_await pause(50ms);
    EXPECT_EQ(connection->api_task_count(), 2u);
    EXPECT_EQ(connection->execute_task_count(), 1u);
    co_await connection->close();
    co_await pause(250ms);
    EXPECT_TRUE(api_.long_job_done);
    EXPECT_FALSE(api_.short_job_done);
    EXPECT_EQ(connection->api_task_count(), 0u);
    EXPECT_EQ(connection->execute_task_count(), 0u);
  }());
}

TEST_F(PeerConnectionTest, ASendLoopThatDiesClosesTheConnection) {
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await logged_in();
    EXPECT_EQ(transport_->sent.size(), 1u);  // the login request
    EXPECT_TRUE(!transport_->sent.empty() && transport_->sent[0].type == protocols::message_type_value(T::handshake));
    transport_->send_error = asio::error::connection_reset;
    EXPECT_TRUE(co_await connection->send_message(tick(T::new_proof_of_space, 1)));
    co_await connection->wait_until_closed();
    EXPECT_TRUE(connection->closed());
    EXPECT_THAT(callbacks_, ::testing::ElementsAre(std::pair(std::int64_t{0}, false)));
    EXPECT_FALSE(co_await connection->send_message(tick(T::new_proof_of_space, 2)));
  }());
  EXPECT_TRUE(logged(" 192.0.2.7"));
}

TEST_F(PeerConnectionTest, AnApiThatIsNotReadyDropsRequestsButTypesWithoutHandlerStillBan) {
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await logged_in();
    api_.accepting = false;
    transport_->deliver(tick(T::plot_sync_response, 1));
    co_await pause(50ms);
    EXPECT_EQ(api_.short_jobs_started, 0);
    EXPECT_FALSE(connection->closed());
    EXPECT_EQ(connection->api_task_count(), 0u);
    // Whether a type has a handler is decided before readiness.
    transport_->deliver(tick(T::respond_signatures, 2));
    co_await connection->wait_until_closed();
    EXPECT_THAT(callbacks_, ::testing::ElementsAre(std::pair(protocols::API_EXCEPTION_BAN_SECONDS, false)));
  }());
  EXPECT_TRUE(logged("API not ready, ignore request: "));
  EXPECT_TRUE(logged("Non existing function: respond_signatures"));
}

TEST_F(PeerConnectionTest, OurOwnLimitTowardARemotePeer) {
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await logged_in();
    // harvester_handshake: 5 per minute, 30 % of which lets one pass.
    EXPECT_TRUE(co_await connection->send_message(tick(T::harvester_handshake, 1)));
    EXPECT_TRUE(co_await connection->send_message(tick(T::harvester_handshake, 2)));
    co_await pause(110ms);  // several retries, refused each time
    EXPECT_EQ(sent_of(T::harvester_handshake), 1u);
    EXPECT_EQ(lines_with("Rate limiting ourselves. Dropping outbound message: harvester_handshake"), 1);
    monotonic_now_ += 30;  // a quiet period later the refusal is logged again
    co_await pause(50ms);
    EXPECT_EQ(lines_with("Rate limiting ourselves. Dropping outbound message: harvester_handshake"), 2);

    // respond_peers: 10 per minute, 3 at 30 %; a refused one is not retried.
    for (std::uint32_t i = 0; i < 4; ++i) EXPECT_TRUE(co_await connection->send_message(tick(T::respond_peers, i)));
    co_await pause(50ms);
    EXPECT_EQ(sent_of(T::respond_peers), 3u);
    wall_now_ += 60;  // a new minute: the held-back handshake goes, nothing else
    co_await pause(50ms);
    EXPECT_EQ(sent_of(T::harvester_handshake), 2u);
    EXPECT_EQ(sent_of(T::respond_peers), 3u);
    EXPECT_EQ(connection->outgoing_queue_size(), 0u);
    co_await connection->close();
  }());
}

TEST_F(PeerConnectionTest, TowardTheLocalMachineOurOwnLimitOnlyLogs) {
  transport_->address = PeerAddress{"127.0.0.1", 8444};
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await logged_in();
    for (std::uint32_t i = 0; i < 3; ++i)
      EXPECT_TRUE(co_await connection->send_message(tick(T::harvester_handshake, i)));
    co_await pause(20ms);
    EXPECT_EQ(sent_of(T::harvester_handshake), 3u);
    co_await connection->close();
  }());
  EXPECT_TRUE(logged("Not rate limiting ourselves. message type: harvester_handshake, peer: 127.0.0.1"));
  EXPECT_FALSE(logged("Rate limiting ourselves. Dropping"));
}

TEST_F(PeerConnectionTest, CallApiRefusesBeforeSendingAndBansAReplyTheRulesRefuse) {
  const Tick one{qvrx_rs::uint32(1)};
  run([&]() -> asio::awaitable<void> {
    auto before_login = make();
    try {
      (void)co_await before_login->call_api<&FarmerTickApi::request_block, Tick>(one);
      ADD_FAILURE() << "a request before the handshake";
    } catch (const ruvo::ValueError& e) {
      EXPECT_STREQ(e.what(), "handshake not done yet");
    }

    // The pool announced FARMER, which has no API class here.
    auto connection = co_await logged_in();
    const std::size_t sent_after_login = transport_->sent.size();
    bool no_class = false;
    try {
      (void)co_await connection->call_api<&FarmerTickApi::request_block, Tick>(one);
    } catch (const ruvo::KeyError&) {
      no_class = true;
    }
    EXPECT_TRUE(no_class);
    EXPECT_EQ(transport_->sent.size(), sent_after_login);
    co_await connection->close();
  }());
  io_.restart();

  class_for_type_[NodeType::FARMER] = &FarmerTickApi::class_metadata();
  transport_ = std::make_shared<ScriptedTransport>(io_);
  callbacks_.clear();
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await logged_in();
    const std::size_t sent_after_login = transport_->sent.size();
    try {
      (void)co_await connection->call_api<&TickApi::plot_sync_response, Tick>(one);
      ADD_FAILURE() << "a request the peer's class does not answer";
    } catch (const ruvo::AttributeError& e) {
      EXPECT_STREQ(e.what(), "Node type NodeType.FARMER does not have method plot_sync_response");
    }
    EXPECT_EQ(transport_->sent.size(), sent_after_login);

    // request_block allows respond_block or reject_block only.
    std::string failure;
    auto ask = [&]() -> asio::awaitable<void> {
      try {
        (void)co_await connection->call_api<&FarmerTickApi::request_block, Tick>(one);
      } catch (const util::ProtocolError& e) {
        failure = util::list_text(e.errors());
      }
    };
    auto asking = util::create_referenced_task(io_.get_executor(), ask());
    co_await pause(20ms);
    Message wrong = tick(T::respond_blocks, 1);
    wrong.id = qvrx_rs::uint16(0);
    transport_->deliver(wrong);
    co_await asking.wait();
    EXPECT_NE(failure.find("WSConnection.invoke sent message request_block but received respond_blocks"),
              std::string::npos)
        << failure;
    co_await connection->wait_until_closed();
    EXPECT_THAT(callbacks_, ::testing::ElementsAre(std::pair(protocols::INTERNAL_PROTOCOL_ERROR_BAN_SECONDS, false)));
    EXPECT_THAT(transport_->closes, ::testing::ElementsAre(std::pair(std::uint16_t{1002}, std::string("-4"))));
  }());
}

// The connection has its transport split each frame after the message's
// head, so the payload arrives in a buffer of its own; frames that are no
// well-formed message stay whole for the full decoder.
TEST_F(PeerConnectionTest, TheTransportSplitsFramesAtTheMessageHead) {
  auto connection = make();
  ASSERT_NE(transport_->splitter, nullptr);
  const auto with_id = util::to_bytes(Message{qvrx_rs::uint8(3), qvrx_rs::uint16(9), ruvo::Bytes{1, 2, 3}});
  const auto without_id = util::to_bytes(Message{qvrx_rs::uint8(3), std::nullopt, ruvo::Bytes{1, 2, 3}});
  struct Case {
    const char* name;
    ruvo::Bytes frame;
    std::size_t head;
  };
  const Case cases[] = {
      {"with an id", with_id, 8},
      {"without an id", without_id, 6},
      {"an empty payload", util::to_bytes(Message{qvrx_rs::uint8(3), std::nullopt, {}}), 6},
      {"empty", {}, 0},
      {"cut inside the head", {3, 1, 0}, 0},
      {"a bad presence byte", {3, 2, 0, 0, 0, 0}, 0},
      {"a length the payload does not match", ruvo::Bytes(without_id.begin(), without_id.end() - 1), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(transport_->splitter(c.frame), c.head);
  }
}

TEST_F(PeerConnectionTest, SplitFramesReadAsWholeOnes) {
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await logged_in();
    const std::int64_t read_before = connection->bytes_read();
    // A reply matched to its request, split where the connection asked.
    auto reply_to = [&](std::uint16_t id) {
      Message reply = tick(T::respond_plots, 5);
      reply.id = qvrx_rs::uint16(id);
      return util::to_bytes(reply);
    };
    auto request = [&]() -> asio::awaitable<std::optional<Message>> {
      co_return co_await connection->send_request(tick(T::request_plots, 0), 5s);
    };
    const std::uint16_t first_id = connection->request_nonce().value();
    bool done = false;
    std::optional<Message> reply;
    asio::co_spawn(io_, request(), [&](std::exception_ptr, std::optional<Message> got) {
      reply = std::move(got);
      done = true;
    });
    co_await pause(5ms);
    const auto frame = reply_to(first_id);
    transport_->deliver_split(frame);
    for (int turn = 0; turn < 1000 && !done; ++turn) co_await pause(5ms);
    EXPECT_TRUE(reply.has_value());
    if (reply) {
      EXPECT_EQ(util::to_bytes(*reply), frame);
    }
    EXPECT_EQ(connection->bytes_read() - read_before, static_cast<std::int64_t>(frame.size()));

    // A head that is no message's head after all: the whole frame is judged.
    const std::uint16_t second_id = connection->request_nonce().value();
    done = false;
    reply.reset();
    asio::co_spawn(io_, request(), [&](std::exception_ptr, std::optional<Message> got) {
      reply = std::move(got);
      done = true;
    });
    co_await pause(5ms);
    const auto second = reply_to(second_id);
    transport_->deliver_split(second, 3);
    for (int turn = 0; turn < 1000 && !done; ++turn) co_await pause(5ms);
    EXPECT_TRUE(reply.has_value());
    if (reply) {
      EXPECT_EQ(util::to_bytes(*reply), second);
    }
    co_await connection->close();
  }());
}

TEST_F(PeerConnectionTest, NothingIsQueuedOnAWebSocketThatHasGone) {
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await logged_in();
    EXPECT_TRUE(co_await connection->send_message(tick(T::new_proof_of_space, 1)));
    transport_->drop();
    EXPECT_FALSE(connection->closed());
    const std::size_t queued = connection->outgoing_queue_size();
    EXPECT_FALSE(co_await connection->send_message(tick(T::new_proof_of_space, 2)));
    EXPECT_EQ(connection->outgoing_queue_size(), queued);
    co_await connection->close();
  }());
}

// Request ids wrap within our half of the id space and pass over the ids of
// requests still waiting; with every id of the half waiting, a request is
// refused without being sent.
TEST_F(PeerConnectionTest, RequestIdsPassOverThoseStillWaitingAndRunOutWithAClearError) {
  // 32 768 waiting requests: tens of seconds under wine on a busy machine.
  constexpr auto kLimit = 300s;
  run([&]() -> asio::awaitable<void> {
    auto connection = make();  // no tasks: requests stay queued and unanswered
    constexpr std::size_t kHalf = 32768;
    constexpr std::size_t kFreed = 5;  // the request whose id comes free
    std::vector<util::Task<void>> requests;
    requests.reserve(kHalf);
    int failed = 0;
    auto ask = [&]() -> asio::awaitable<void> {
      try {
        (void)co_await connection->send_request(tick(T::request_plots, 0), 600s);
      } catch (const ruvo::RuntimeError&) {
        ++failed;
      }
    };
    for (std::size_t i = 0; i < kHalf; ++i) requests.push_back(util::create_referenced_task(io_.get_executor(), ask()));
    EXPECT_TRUE(co_await quorvex::test::eventually(
        [&] { return connection->pending_request_count() == kHalf; }, std::chrono::milliseconds(kLimit) / 2, 20ms));
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(connection->request_nonce(), 0);
    EXPECT_EQ(connection->outgoing_queue_size(), kHalf);

    // Every id waits: the next request is refused and nothing changes.
    std::string refusal;
    try {
      (void)co_await connection->send_request(tick(T::request_plots, 1), 1s);
    } catch (const ruvo::RuntimeError& e) {
      refusal = e.what();
    }
    EXPECT_EQ(refusal, "No request id is free: 32768 requests to 192.0.2.7 wait for their replies");
    EXPECT_EQ(connection->request_nonce(), 0);
    EXPECT_EQ(connection->outgoing_queue_size(), kHalf);
    EXPECT_EQ(connection->pending_request_count(), kHalf);

    // One request ends; the next takes its id, past the lower ids still
    // waiting.
    requests[kFreed].cancel();
    EXPECT_TRUE(co_await quorvex::test::eventually([&] { return requests[kFreed].done(); }, 10s));
    EXPECT_EQ(connection->pending_request_count(), kHalf - 1);
    auto again = util::create_referenced_task(io_.get_executor(), ask());
    EXPECT_TRUE(co_await quorvex::test::eventually(
        [&] { return connection->pending_request_count() == kHalf; }, 10s));
    EXPECT_EQ(connection->request_nonce(), kFreed + 1);

    co_await connection->close();
    const auto all_done = [&] {
      return again.done() && std::all_of(requests.begin(), requests.end(), [](const auto& r) { return r.done(); });
    };
    EXPECT_TRUE(co_await quorvex::test::eventually(all_done, std::chrono::milliseconds(kLimit) / 4, 20ms));
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(connection->pending_request_count(), 0u);
  }(), kLimit);
}

}  // namespace
}  // namespace ruvo::server
