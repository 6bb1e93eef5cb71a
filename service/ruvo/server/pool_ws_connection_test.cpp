// The pool connection against a real TLS WebSocket pool-server double on
// loopback: login outcomes, traffic both ways, requests with replies and
// time-outs, dispatch to handlers, rate limits, and closing.

#include "ruvo/server/pool_ws_connection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ruvo/protocols/protocol_timing.hpp"
#include "ruvo/server/beast_ws_transport.hpp"
#include "ruvo/util/ruvo_version.hpp"
#include "ruvo/util/task_timing.hpp"
#include "support/file_text.hpp"
#include "support/test_paths.hpp"
#include "support/io_test_loop.hpp"
#include "support/pool_server_double.hpp"
#include "support/tls_fixture.hpp"

namespace ruvo::server {

// A small payload record for the test handlers.
struct Ping {
  // Takes four bytes on the wire; the malformed-input cases below rely on that size.
  qvrx_rs::uint32 n;
};
RUVO_STREAMABLE(Ping, n)

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using protocols::Message;
using protocols::NodeType;
using quorvex::test::PoolServerDouble;
using T = protocols::ProtocolMessageTypes;
using util::Err;

Message ping_message(T type, std::uint32_t n, std::optional<std::uint16_t> id = std::nullopt) {
  // The id is set only when given, so a test can send either a request that expects a reply under
  // its id or a one-way message.
  Message m = protocols::make_msg(type, Ping{qvrx_rs::uint32(n)});
  if (id) m.id = qvrx_rs::uint16(*id);
  return m;
}

std::uint32_t ping_of(const Message& m) { return util::from_bytes<Ping>(m.data).n.value(); }

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  // The timer lives in the coroutine frame, so it outlasts the wait on it.
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// The API of the tests: answers request_plots, sends on a signage point,
// fails on request_signatures as its payload says.
class TestApi final : public ApiProtocol {
 public:
  TestApi() : log_(ruvo::get_logger("test.api")) {}

  asio::awaitable<std::optional<Message>> request_plots(Ping ping) {
    // Counts request_plots alone. The tests read it to prove that a message did, or did not, get
    // as far as a handler.
    ++calls;
    // Adding one shows that the payload was decoded and not echoed: 41 comes back as 42.
    co_return ping_message(T::respond_plots, ping.n.value() + 1);
  }
  asio::awaitable<void> new_signage_point_harvester(Ping ping, PeerConnection& peer) {
    // This handler returns no message, so it needs the peer to send its report itself, and that
    // report carries no id.
    co_await peer.send_message(ping_message(T::farming_info, ping.n.value()));
  }
  asio::awaitable<std::optional<Message>> request_signatures(Ping ping) {
    // The number in the payload selects the failure; the table in HandlerFailures uses the same
    // numbers, so change both together.
    switch (ping.n.value()) {
      case 1: throw util::ApiError(Err::INVALID_POSPACE, "no such plot", ruvo::Bytes{9});
      case 2: throw util::ConsensusError(Err::INVALID_POSPACE);
      case 3: throw util::TimestampError();
      case 4: throw std::runtime_error("boom");
      // Far longer than the fixture's 300 ms handler limit, so the limit ends the handler, not the
      // pause.
      case 5: co_await pause(10s); break;
      default: break;
    }
    co_return ping_message(T::respond_signatures, ping.n.value());
  }
  // Does nothing when called; it is here so that respond_plots has an entry in the metadata,
  // unlike respond_signatures, which a test below uses as a type without a handler.
  asio::awaitable<void> respond_plots(Ping) { co_return; }

  static const ApiMetadata& class_metadata() {
    // Built on the first call and kept for the whole process, so the references and pointers
    // handed out by metadata() and connect() stay valid.
    static const ApiMetadata metadata = ApiMetadata::of<TestApi>({
        RUVO_API_HANDLER(TestApi, request_plots),
        RUVO_API_HANDLER(TestApi, new_signage_point_harvester),
        RUVO_API_HANDLER(TestApi, request_signatures, {.reply_types = {T::respond_signatures}}),
        RUVO_API_HANDLER(TestApi, respond_plots),
    });
    return metadata;
  }
  const Logger& log() const override { return log_; }
  const ApiMetadata& metadata() const override { return class_metadata(); }
  bool ready() const override { return true; }

  int calls = 0;

 private:
  Logger log_;
};

// Work that runs beside the test's coroutine (the pool's side, mostly).
struct Background {
  explicit Background(asio::io_context& io) : done(io.get_executor()) {}
  AsyncEvent done;
  std::exception_ptr error;
  asio::awaitable<void> wait() {
    // An exception of the background work surfaces here, in the coroutine that waits. If nobody
    // waits, it stays unseen in `error`.
    co_await done.wait();
    if (error) std::rethrow_exception(error);
  }
};

std::shared_ptr<Background> in_background(asio::io_context& io, asio::awaitable<void> work) {
  auto background = std::make_shared<Background>(io);
  // The handler holds its own shared pointer, so the record survives until the work ends even if
  // the test has let go of it. The error is stored before the event is set, so a woken waiter
  // finds it.
  asio::co_spawn(io, std::move(work), [background](std::exception_ptr e) {
    background->error = e;
    background->done.set();
  });
  return background;
}

// What the owner heard through the close callback.
struct Closes {
  std::vector<std::pair<std::int64_t, bool>> calls;  // (ban_time, closed_connection)
};

class PoolConnectionTest : public ::testing::Test {
 protected:
  static const quorvex::test::TlsFixture& tls() {
    // One fixture serves all tests of the class, so it is made only once per process.
    static const quorvex::test::TlsFixture fixture;
    return fixture;
  }

  PoolConnectionTest()
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(2000)),
        log_(std::make_shared<spdlog::logger>("test.pool_connection", sink_)),
        client_tls_(tls().client_context()) {
    // Trace level lets every line reach the sink, which the test for the absent token depends on.
    log_->set_level(spdlog::level::trace);
  }

  void make_server(PoolServerDouble::Options options = {}) {
    // Replaces the double of an earlier case, so a table test gets a fresh pool with its own
    // options each time.
    server_ = std::make_unique<PoolServerDouble>(io_, tls(), std::move(options));
  }

  // Runs `body` on the loop; fails the test after `limit`.
  void run(asio::awaitable<void> body, std::chrono::seconds limit = 20s) {
    bool done = false;
    std::exception_ptr failure;
    // The lambda coroutines passed in refer to captures held by a temporary closure. That closure
    // lives until the end of the full expression calling run(), and run() returns only after the
    // loop has stopped, so the captures stay valid throughout.
    asio::co_spawn(io_, std::move(body), [&](std::exception_ptr e) {
      failure = e;
      done = true;
      // Ends the loop even if other work is still pending. A stopped context runs nothing more
      // until restart(), which is why the table tests call it after each case.
      io_.stop();
    });
    io_.run_for(limit);
    ASSERT_TRUE(done) << "the test did not finish in time";
    // Passes an exception out of the body to GoogleTest, which reports it as a failure of the
    // test.
    if (failure) std::rethrow_exception(failure);
  }

  // Opens the client WebSocket to the double and makes the connection on
  // it; the double serves the login meanwhile (`served_`).
  asio::awaitable<std::shared_ptr<WSRuvoConnection2>> connect(BeastWsOptions ws_options = {},
                                                             NodeType local_type = NodeType::HARVESTER) {
    // Started before the client opens its socket: both ends share one loop, and the open below can
    // finish only while the double is there to answer it.
    served_ = in_background(io_, server_->serve_login());
    auto transport = co_await open_client_websocket(client_tls_, server_->address(), server_->port(), "/ws", 5s,
                                                    ws_options);
    WSRuvoConnection2::CreateArgs args;
    args.local_type = local_type;
    args.ws = transport;
    // A plain pointer, so the fixture's api_ has to outlive the connection.
    args.api = &api_;
    args.server_port = 0;
    args.log = log_;
    args.is_outbound = true;
    args.close_callback = [this](WSRuvoConnection2&, std::int64_t ban_time,
                                 bool closed_connection) -> asio::awaitable<void> {
      // Only records the call; tests compare this list to learn the ban time and how often the
      // owner was told.
      closes_.calls.emplace_back(ban_time, closed_connection);
      co_return;
    };
    args.peer_id = server_->address();
    args.local_capabilities_for_handshake = protocols::default_capabilities(NodeType::HARVESTER);
    // Both types map to the same test API, so messages and call_api work whichever of the two node
    // types is involved. The double logs in as FARMER.
    args.class_for_type = {{NodeType::HARVESTER, &TestApi::class_metadata()},
                           {NodeType::FARMER, &TestApi::class_metadata()}};
    args.session = transport->session_closer();
    args.timings = timings_;
    // The rate limits see a clock that stands still until a test moves wall_now_, so all messages
    // of a test fall into the same minute however slowly it runs.
    args.clocks.wall = [this] { return wall_now_; };
    co_return WSRuvoConnection2::create(std::move(args));
  }

  // Connects and logs in (the double answering as its options say).
  asio::awaitable<std::shared_ptr<WSRuvoConnection2>> login(std::string username = "member",
                                                           std::string token = "the-token") {
    auto connection = co_await connect();
    co_await connection->perform_handshake("mainnet", 0, NodeType::HARVESTER, std::move(username),
                                           std::move(token));
    // Waits for the pool's half too, so an error there fails the test here, and login_request() is
    // filled in when this returns.
    co_await served_->wait();
    co_return connection;
  }

  // On a fresh pool double: logs in, has the pool send `frame`, and expects
  // the connection closed as a protocol error, the owner asked for a ban of
  // `ban` seconds and no handler called.
  void expect_protocol_close_after(const ruvo::Bytes& frame, std::int64_t ban) {
    // The fixture is shared by all cases of a table, so calls left from the previous case would
    // break the exact comparison below.
    closes_.calls.clear();
    make_server();
    run([&]() -> asio::awaitable<void> {
      auto connection = co_await login();
      co_await server_->send_frame(frame);
      auto close = co_await server_->wait_for_close(2s);
      EXPECT_TRUE(close && close->close_code == kCloseProtocolError);
      // `false` says the connection was not already closed when the owner was told, and a single
      // element says it was told once.
      EXPECT_THAT(closes_.calls, ::testing::ElementsAre(std::pair(ban, false)));
      EXPECT_EQ(api_.calls, 0);
    }());
    // run() stopped the loop; without this the next case would not run at all.
    io_.restart();
  }

  bool logged(const std::string& piece) const {
    // Looks through the lines of all cases so far, since the sink is not emptied between them. A
    // match therefore proves that some case logged the piece, not which one.
    for (const auto& line : sink_->last_formatted())
      if (line.find(piece) != std::string::npos) return true;
    return false;
  }

  // Declared first and so destroyed last: the double, the background work and the connection's
  // handlers are tied to this context.
  asio::io_context io_;
  // Must stay above log_, which is constructed from it; members are initialised in the order of
  // declaration.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  Logger log_;
  asio::ssl::context client_tls_;
  std::unique_ptr<PoolServerDouble> server_;
  std::shared_ptr<Background> served_;
  TestApi api_;
  Closes closes_;
  double wall_now_ = 1'700'000'000.0;
  // Short limits keep the tests quick, but the waits in the tests are chosen against them: 600 ms
  // for an answer exceeds the 300 ms handler limit, and 200 ms of silence covers several 50 ms
  // retries. Raising a value here means checking those waits.
  ConnectionTimings timings_{.close_grace = 50ms,
                             .retry_delay = 50ms,
                             .handler_time_limit = 300ms,
                             .handshake_time_limit = 400ms,
                             .self_limit_log_quiet_seconds = 30.0};
};

// ---- Login ----------------------------------------------------------------------

TEST_F(PoolConnectionTest, AcceptedLoginRecordsThePoolAndStartsTheTasks) {
  make_server();
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await login("ann", "tok-4711");
    // The type the pool gave in its answer, not the HARVESTER we logged in as.
    EXPECT_EQ(connection->connection_type(), NodeType::FARMER);
    EXPECT_EQ(connection->get_version(), "pool-double 1.0");
    EXPECT_EQ(connection->protocol_version(), VersionValue::parse("0.0.36"));
    EXPECT_EQ(connection->peer_server_port(), 8444);
    EXPECT_TRUE(connection->has_capability(protocols::Capability::RATE_LIMITS_V2));
    EXPECT_TRUE(connection->tasks_started());
    EXPECT_EQ(connection->get_peer_info()->port(), 8444);
    // rfind from position 0 tests for a prefix, so any TLS 1.x version is accepted.
    EXPECT_EQ(connection->get_tls_version().rfind("TLSv1.", 0), 0u);
    EXPECT_GT(connection->bytes_written(), 0);
    EXPECT_GT(connection->bytes_read(), 0);

    const auto& request = server_->login_request();
    EXPECT_TRUE(request.has_value());
    // A plain `if` instead of ASSERT_TRUE, since the ASSERT macros use `return`, which a coroutine
    // does not allow. The other coroutine bodies do the same.
    if (request) {
      EXPECT_EQ(request->username, "ann");
      EXPECT_EQ(request->token.reveal(), "tok-4711");
      EXPECT_EQ(request->network_id, "mainnet");
      EXPECT_EQ(request->protocol_version, "0.0.36");
      EXPECT_EQ(request->node_type, 2);
      EXPECT_EQ(request->software_version, "2.5.4");
      EXPECT_EQ(request->capabilities, protocols::default_capabilities(NodeType::HARVESTER));
    }
    co_await connection->close();
  }());
  // Checked after the close, so the log of the whole session is covered, down to trace level.
  EXPECT_FALSE(logged("tok-4711"));
}

TEST_F(PoolConnectionTest, RefusedAndFailedLogins) {
  struct Case {
    const char* what;
    PoolServerDouble::Login login;
    Err code;
  };
  // Each row makes the double misbehave in one way and names the code the client must throw. Three
  // different failures share INVALID_HANDSHAKE; the silent pool reaches it through the 400 ms
  // limit.
  const Case cases[] = {
      {"refused", PoolServerDouble::Login::refuse, Err::INCOMPATIBLE_PROTOCOL_VERSION},
      {"other network", PoolServerDouble::Login::other_network, Err::INCOMPATIBLE_NETWORK_ID},
      {"silent pool: time limit", PoolServerDouble::Login::silent, Err::INVALID_HANDSHAKE},
      {"pool closes instead", PoolServerDouble::Login::close, Err::INVALID_HANDSHAKE},
      {"answer of another type", PoolServerDouble::Login::wrong_type, Err::INVALID_HANDSHAKE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PoolServerDouble::Options options;
    options.login = c.login;
    make_server(options);
    run([&]() -> asio::awaitable<void> {
      // Uses connect() and not login(), because the exception has to be caught around the
      // handshake alone.
      auto connection = co_await connect();
      std::optional<Err> failed;
      try {
        co_await connection->perform_handshake("mainnet", 0, NodeType::HARVESTER, "ann", "tok");
      } catch (const util::ProtocolError& e) {
        failed = e.code();
      }
      EXPECT_EQ(failed, c.code);
      EXPECT_FALSE(connection->tasks_started());
      // In these two cases an answer did arrive and was turned down, and nothing of it may have
      // been recorded as the peer's type.
      if (c.code != Err::INVALID_HANDSHAKE) {
        EXPECT_FALSE(connection->connection_type().has_value());
      }
      co_await served_->wait();
      // The caller closes after a failed login.
      co_await connection->close(protocols::INVALID_PROTOCOL_BAN_SECONDS, kCloseProtocolError, failed);
      EXPECT_TRUE(connection->closed());
    }());
    io_.restart();
  }
}

TEST_F(PoolConnectionTest, OlderProtocolVersionOnlyWarns) {
  PoolServerDouble::Options options;
  options.protocol_version = "0.0.35";
  make_server(options);
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await login();
    EXPECT_EQ(connection->protocol_version(), VersionValue::parse("0.0.35"));
    // The boundary is inclusive: 0.0.35 still gets error answers, while HandlerFailures shows that
    // 0.0.34 does not.
    EXPECT_TRUE(connection->protocol_version() >= error_response_version());
    co_await connection->close();
  }());
  // The type in this line is our own, 2 for a harvester, because the client side compares versions
  // by its local type.
  EXPECT_TRUE(logged("protocol version mismatch: local_type=2 incoming=0.0.35 our=0.0.36"));
}

// ---- Traffic and dispatch ---------------------------------------------------------

TEST_F(PoolConnectionTest, RequestsAreAnsweredUnderTheirIdAndHandlersSendOneWayMessages) {
  make_server();
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await login();
    // The payload 41 and the id 7 are tracked separately: the answer must carry 42 from the
    // handler and 7 from the request.
    co_await server_->send(ping_message(T::request_plots, 41, 7));
    auto answer = co_await server_->receive(2s);
    EXPECT_TRUE(answer.has_value());
    if (answer) {
      EXPECT_EQ(answer->type, protocols::message_type_value(T::respond_plots));
      EXPECT_EQ(answer->id, qvrx_rs::uint16(7));
      EXPECT_EQ(ping_of(*answer), 42u);
    }
    // No id in, no id out.
    co_await server_->send(ping_message(T::request_plots, 1));
    answer = co_await server_->receive(2s);
    EXPECT_TRUE(answer && !answer->id.has_value());

    co_await server_->send(ping_message(T::new_signage_point_harvester, 5));
    auto report = co_await server_->receive(2s);
    EXPECT_TRUE(report && report->type == protocols::message_type_value(T::farming_info) && ping_of(*report) == 5u);

    EXPECT_TRUE(co_await connection->send_message(ping_message(T::new_proof_of_space, 3)));
    auto proof = co_await server_->receive(2s);
    EXPECT_TRUE(proof && proof->type == protocols::message_type_value(T::new_proof_of_space));
    EXPECT_EQ(connection->api_task_count(), 0u);
    co_await connection->close();
    // After a close, sending reports false and does not throw.
    EXPECT_FALSE(co_await connection->send_message(ping_message(T::new_proof_of_space, 4)));
  }());
}

TEST_F(PoolConnectionTest, HandlerFailures) {
  struct Case {
    const char* what;
    std::uint32_t ping;
    bool answered_with_error;
    std::optional<std::int64_t> ban;  // nullopt: the connection stays open
    std::string pool_protocol_version = "0.0.36";
  };
  // The columns are the payload that picks the failure, whether an error answer is due, the ban,
  // and the pool's version. The first two rows raise the same error and differ only in version,
  // which shows that the version alone decides about the answer.
  const Case cases[] = {
      {"api error is answered", 1, true, std::nullopt},
      {"api error toward a pool older than 0.0.35 is not answered", 1, false, std::nullopt, "0.0.34"},
      {"consensus error bans 600 s", 2, false, protocols::CONSENSUS_ERROR_BAN_SECONDS},
      {"timestamp error is only logged", 3, false, std::nullopt},
      {"other error bans 10 s", 4, false, protocols::API_EXCEPTION_BAN_SECONDS},
      {"handler over its time limit", 5, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    closes_.calls.clear();
    PoolServerDouble::Options options;
    options.protocol_version = c.pool_protocol_version;
    make_server(options);
    run([&]() -> asio::awaitable<void> {
      auto connection = co_await login();
      co_await server_->send(ping_message(T::request_signatures, c.ping, 9));
      // Longer than the handler limit, so in the time-out row the handler has been given up by the
      // time the task counts are checked below. Rows without an answer also rely on this wait to
      // give the failure time to take effect.
      auto answer = co_await server_->receive(600ms);
      if (c.answered_with_error) {
        EXPECT_TRUE(answer.has_value());
        if (answer) {
          // The error answer goes out under type 255 but keeps the request's id, which is how the
          // pool can match it.
          EXPECT_EQ(answer->type, 255);
          EXPECT_EQ(answer->id, qvrx_rs::uint16(9));
          const auto error = util::from_bytes<protocols::Error>(answer->data);
          EXPECT_EQ(error.code, util::err_value(Err::INVALID_POSPACE));
          EXPECT_EQ(error.message, "no such plot");
          EXPECT_EQ(error.data, ruvo::Bytes{9});
        }
      } else {
        EXPECT_FALSE(answer.has_value());
      }
      if (c.ban) {
        EXPECT_TRUE(connection->closed());
        auto close = server_->last_close();
        EXPECT_TRUE(close && close->close_code == kCloseProtocolError && close->description == "1");
        EXPECT_THAT(closes_.calls, ::testing::ElementsAre(std::pair(*c.ban, false)));
      } else {
        EXPECT_FALSE(connection->closed());
        // Checked before our own close(), which would add an entry to the list.
        EXPECT_TRUE(closes_.calls.empty());
        co_await connection->close();
      }
      // No handler task may be left over, whether the handler threw, was cut off by its limit or
      // returned.
      EXPECT_EQ(connection->api_task_count(), 0u);
      EXPECT_EQ(connection->execute_task_count(), 0u);
    }());
    io_.restart();
  }
  EXPECT_TRUE(logged("Received block with timestamp too far into the future"));
  EXPECT_TRUE(logged("Timeout error for: request_signatures"));
}

TEST_F(PoolConnectionTest, ProtocolViolationsCloseWithTenSecondBan) {
  struct Case {
    const char* what;
    Message message;
  };
  // The rows fail at different steps: respond_signatures is a real type missing from TestApi's
  // metadata, 200 is no type, and 67 (request_plots) has a handler but only two of the four
  // payload bytes it needs.
  const Case cases[] = {
      {"type without handler", ping_message(T::respond_signatures, 1)},
      {"number that is no type", Message{qvrx_rs::uint8(200), std::nullopt, ruvo::Bytes{}}},
      {"payload that is no record", Message{qvrx_rs::uint8(67), std::nullopt, ruvo::Bytes{1, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The helper also checks that no handler ran, so the bad payload must be caught before
    // request_plots is entered.
    expect_protocol_close_after(util::to_bytes(c.message), protocols::API_EXCEPTION_BAN_SECONDS);
  }
  EXPECT_TRUE(logged("Non existing function: respond_signatures"));
}

TEST_F(PoolConnectionTest, MalformedInputIsLoggedWithItsMessageTypeAndWhatWasWrong) {
  struct Case {
    const char* what;
    ruvo::Bytes frame;
    std::int64_t ban;
    const char* logged;
  };
  // In the second row the first four bytes decode to 1 and the 9 is left over, hence "1 of its 5
  // bytes". In the last row the two bytes are used up before the next field, which would start at
  // byte 2. There the Message itself cannot be read, and the ban is 0, not 10 seconds.
  const Case cases[] = {
      {"payload cut short", util::to_bytes(Message{qvrx_rs::uint8(67), std::nullopt, ruvo::Bytes{1, 2}}),
       protocols::API_EXCEPTION_BAN_SECONDS,
       "Exception: request_plots: uint32.from_bytes() requires 4 bytes but got: 2 ValueError, closing connection"},
      {"payload with bytes left over", util::to_bytes(Message{qvrx_rs::uint8(67), std::nullopt, ruvo::Bytes{0, 0, 0, 1, 9}}),
       protocols::API_EXCEPTION_BAN_SECONDS,
       "Exception: request_plots: 1 of its 5 bytes are left over after the Ping record AssertionFailure, closing "
       "connection"},
      {"frame cut short", ruvo::Bytes{67, 0}, 0,
       "Exception: a frame of message type request_plots: the data (2 bytes) ends inside the Message record (a field "
       "from byte 2 on is cut off)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_protocol_close_after(c.frame, c.ban);
    // Prints the whole log on failure, since the exact wording is what is being tested.
    EXPECT_TRUE(logged(c.logged)) << quorvex::test::sink_text(*sink_, "\n");
  }
  // A bare assertion text would tell the reader of the log neither the message type nor the cause.
  EXPECT_FALSE(logged("Exception: AssertionError"));
}

TEST_F(PoolConnectionTest, ErrorMessageFromThePoolIsLoggedAndNotAnswered) {
  make_server();
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await login();
    const protocols::Error error{qvrx_rs::int16(-4), "bad", std::nullopt};
    const Message message = protocols::make_msg(T::error, error);
    co_await server_->send(message);
    // Answering an error with an error could go back and forth without end, so silence is expected
    // here.
    EXPECT_FALSE((co_await server_->receive(300ms)).has_value());
    EXPECT_FALSE(connection->closed());
    co_await connection->close();
  }());
}

// ---- Requests of our own -----------------------------------------------------------

TEST_F(PoolConnectionTest, CallApiGetsTheDecodedReplyOrTheErrorOrTimesOut) {
  make_server();
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await login();

    // The pool answers our request_plots with respond_plots under its id.
    // A named lambda: the coroutine refers to its captures after this line.
    auto answer_requests = [&]() -> asio::awaitable<void> {
          auto request = co_await server_->receive(2s);
          EXPECT_TRUE(request && request->id.has_value());
          if (!request) co_return;
          // Our request ids count up from 0 on a new connection.
          EXPECT_EQ(request->id, qvrx_rs::uint16(0));
          // Doubling 21 gives the 42 checked below, so the value can only have come through this
          // reply.
          co_await server_->send(ping_message(T::respond_plots, ping_of(*request) * 2, request->id->value()));
          auto second = co_await server_->receive(2s);
          if (!second) co_return;
          EXPECT_EQ(second->id, qvrx_rs::uint16(1));
          const protocols::Error error{qvrx_rs::int16(1), "nope", std::nullopt};
          // Built by hand because the answer needs the id of the second request; without it, it
          // could not be matched to the waiting call.
          const protocols::Message answer{qvrx_rs::uint8(255), second->id, util::to_bytes(error)};
          co_await server_->send(answer);
        };
    auto answering = in_background(io_, answer_requests());
    const Ping twenty_one{qvrx_rs::uint32(21)};
    const Ping one{qvrx_rs::uint32(1)};
    const Ping three{qvrx_rs::uint32(3)};
    auto reply = co_await connection->call_api<&TestApi::request_plots, Ping>(twenty_one);
    EXPECT_TRUE(reply && std::holds_alternative<Ping>(*reply) && std::get<Ping>(*reply).n == 42);
    auto error = co_await connection->call_api<&TestApi::request_plots, Ping>(one);
    EXPECT_TRUE(error && std::holds_alternative<protocols::Error>(*error));
    // Brings out an exception of the pool's side before the double is left idle for the next call.
    co_await answering->wait();

    // Nobody answers: nothing after the time limit, and the entry is gone.
    auto none = co_await connection->call_api<&TestApi::request_plots, Ping>(three, 100ms);
    EXPECT_FALSE(none.has_value());
    EXPECT_EQ(connection->pending_request_count(), 0u);
    // Ids 0, 1 and 2 have been used, so the next is 3: a request that timed out uses up its id as
    // well.
    EXPECT_EQ(connection->request_nonce(), 3);
    co_await connection->close();
  }());
}

TEST_F(PoolConnectionTest, CloseWakesWaitingRequests) {
  make_server();
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await login();
    // Two levels tell two things apart: the outer one is filled when send_request has returned,
    // and the inner one stays empty when it returned without a reply.
    std::optional<std::optional<Message>> reply;
    auto wait_for_reply = [&]() -> asio::awaitable<void> {
      reply = co_await connection->send_request(ping_message(T::request_plots, 1), 10s);
    };
    auto waiting = in_background(io_, wait_for_reply());
    // Lets the background request get sent and registered; closing at once could come before it
    // was pending.
    co_await pause(100ms);
    EXPECT_EQ(connection->pending_request_count(), 1u);
    co_await connection->close();
    co_await waiting->wait();
    EXPECT_TRUE(reply.has_value() && !reply->has_value());
    EXPECT_EQ(connection->pending_request_count(), 0u);
    // A request made after the close also comes back empty and leaves nobody waiting.
    EXPECT_FALSE((co_await connection->send_request(ping_message(T::request_plots, 1), 1s)).has_value());
  }());
}

// ---- Rate limits -------------------------------------------------------------------

TEST_F(PoolConnectionTest, InboundLimitBansOnlyOnAFullNodeWithANonLocalPeer) {
  struct Case {
    const char* what;
    NodeType local_type;
    bool banned;
  };
  const Case cases[] = {
      {"harvester only logs", NodeType::HARVESTER, false},
      {"full node bans", NodeType::FULL_NODE, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    closes_.calls.clear();
    // Reset with closes_, because the exact counts below would otherwise include the previous
    // case.
    api_.calls = 0;
    PoolServerDouble::Options options;
    options.bind_address = "127.0.0.2";  // not "localhost" by its text
    make_server(options);
    run([&]() -> asio::awaitable<void> {
      const BeastWsOptions defaults;
      // The same local type goes into the connection and into the login, so both agree on what we
      // are.
      auto connection = co_await connect(defaults, c.local_type);
      co_await connection->perform_handshake("mainnet", 0, c.local_type, "ann", "tok");
      co_await served_->wait();
      // request_plots allows 10 per minute inbound (our own answers are held
      // back by our outbound limit, so the handler calls are counted).
      for (int i = 0; i < 11; ++i) co_await server_->send(ping_message(T::request_plots, i));
      // Polls for at most 40 x 25 ms, one second, and stops early once all eleven were handled or
      // the connection closed.
      for (int i = 0; i < 40 && api_.calls < 11 && !connection->closed(); ++i) co_await pause(25ms);
      // Leaves time for a surplus handler call to show up in the count.
      co_await pause(50ms);
      if (c.banned) {
        // The ten messages within the limit were handled; the eleventh closed the connection
        // without reaching the handler.
        EXPECT_EQ(api_.calls, 10);
        EXPECT_THAT(closes_.calls, ::testing::ElementsAre(std::pair(protocols::RATE_LIMITER_BAN_SECONDS, false)));
      } else {
        // On a harvester the eleventh message is handled like the others and the excess only shows
        // in the log.
        EXPECT_EQ(api_.calls, 11);
        EXPECT_FALSE(connection->closed());
        co_await connection->close();
      }
    }());
    io_.restart();
  }
  EXPECT_TRUE(logged("Peer surpassed rate limit 127.0.0.2, message: request_plots"));
  EXPECT_TRUE(logged("Peer has been rate limited and will be disconnected: 127.0.0.2, message: request_plots"));
}

TEST_F(PoolConnectionTest, OwnLimitHoldsBackRetriesAndDropsWhatCanNeverFit) {
  PoolServerDouble::Options options;
  options.bind_address = "127.0.0.2";
  make_server(options);
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await login();
    // harvester_handshake: 5 per minute, 30 % of which is 1.5: the second waits.
    EXPECT_TRUE(co_await connection->send_message(ping_message(T::harvester_handshake, 1)));
    // True here means the message was accepted for sending, not that it went out: this one is held
    // back, and the oversized one below returns true although it is dropped.
    EXPECT_TRUE(co_await connection->send_message(ping_message(T::harvester_handshake, 2)));
    // farming_info allows 1024 bytes: this one can never go.
    const Message oversized{qvrx_rs::uint8(12), std::nullopt, ruvo::Bytes(1025, 0)};
    EXPECT_TRUE(co_await connection->send_message(oversized));
    auto first = co_await server_->receive(1s);
    EXPECT_TRUE(first && ping_of(*first) == 1u);
    // About four retries pass in this time, and all must fail while the clock stands still.
    EXPECT_FALSE((co_await server_->receive(200ms)).has_value());
    // A new minute: the held-back message goes on its next retry.
    wall_now_ += 60;
    auto second = co_await server_->receive(1s);
    EXPECT_TRUE(second && ping_of(*second) == 2u);
    // Shows that the oversized message did not go out in the new minute either.
    EXPECT_FALSE((co_await server_->receive(200ms)).has_value());
    EXPECT_EQ(connection->outgoing_queue_size(), 0u);
    co_await connection->close();
  }());
  EXPECT_TRUE(logged("Rate limiting ourselves. Dropping outbound message: harvester_handshake, sz: 0.00 kB"));
  EXPECT_TRUE(logged("Dropping outbound message that never fits our rate limits: farming_info, sz: 1.02 kB"));
}

// ---- Task timing -------------------------------------------------------------------

// With task timing on, a session against the pool leaves call graphs of the
// connection's own loops, not only of the tasks' top frames.
TEST_F(PoolConnectionTest, TaskTimingGraphsTheConnectionLoops) {
  quorvex::test::TempDir folder;
  make_server();
  // Switched on before the connection exists, so its loops are timed from their start.
  util::task_timing::start_task_instrumentation();
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await login();
    // Several round trips make the loops suspend and resume repeatedly, so there are nested calls
    // to draw.
    for (std::uint16_t id = 1; id <= 3; ++id) {
      co_await server_->send(ping_message(T::request_plots, id, id));
      EXPECT_TRUE((co_await server_->receive(2s)).has_value());
    }
    co_await connection->close();
  }());
  // Called after the close, when the loops have ended; the graphs are then looked for in this
  // folder.
  util::task_timing::stop_task_instrumentation(folder.path());

  const auto inbound = folder / "inbound_handler.dot";
  ASSERT_TRUE(std::filesystem::exists(inbound));
  const std::string dot = quorvex::test::read_file(inbound);
  // Each node: the function's name, then its source file and line.
  EXPECT_THAT(dot, ::testing::HasSubstr("label=\"inbound_handler()\\l"));
  EXPECT_THAT(dot, ::testing::HasSubstr("label=\"read_one_message()\\l"));
  EXPECT_THAT(dot, ::testing::HasSubstr("peer_connection.cpp:"));
  // An edge between two frames. (GoogleTest's regular expressions on Windows
  // know no brackets.)
  EXPECT_THAT(dot, ::testing::ContainsRegex("frame_\\w+ -> frame_\\w+"));
  EXPECT_TRUE(std::filesystem::exists(folder / "outbound_handler.dot"));
}

// ---- Closing -----------------------------------------------------------------------

TEST_F(PoolConnectionTest, CloseIsIdempotentAndSendsOneCloseFrame) {
  make_server();
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await login();
    co_await connection->close();
    // The second close sends no frame, but it still reaches the owner, with its own ban time of 7
    // and `true` for a connection that was closed already.
    co_await connection->close(7);
    co_await connection->wait_until_closed();
    auto close = co_await server_->wait_for_close(1s);
    // Code and empty text belong to the first close; the later call has not changed what the pool
    // received.
    EXPECT_TRUE(close && close->close_code == kCloseNormal && close->description.empty());
    EXPECT_THAT(closes_.calls, ::testing::ElementsAre(std::pair(std::int64_t{0}, false), std::pair(std::int64_t{7}, true)));
  }());
  EXPECT_TRUE(logged("Closing already closed connection for 127.0.0.1"));
}

TEST_F(PoolConnectionTest, BanForBadProtocolClosesWithReasonMinusFour) {
  make_server();
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await login();
    co_await connection->ban_peer_bad_protocol("x");
    auto close = co_await server_->wait_for_close(1s);
    // The close text is the error number written out, so it is compared as a string.
    EXPECT_TRUE(close && close->close_code == kCloseProtocolError && close->description == "-4");
    EXPECT_THAT(closes_.calls, ::testing::ElementsAre(std::pair(std::int64_t{10}, false)));
  }());
  EXPECT_TRUE(logged("Banning peer for 10 seconds: 127.0.0.1 x"));
}

TEST_F(PoolConnectionTest, ThePoolsCloseEndsTheConnection) {
  struct Case {
    const char* what;
    int how;  // 0: close frame, 1: text frame, 2: frame over the size limit, 3: malformed frame
    std::int64_t ban;
  };
  // Only the oversized frame earns a ban. The other rows end the connection with a ban time of 0,
  // even the one whose bytes cannot be read as a message.
  const Case cases[] = {
      {"close frame", 0, 0},
      {"text frame", 1, 0},
      {"frame over the size limit", 2, protocols::RATE_LIMITER_BAN_SECONDS},
      {"frame that is no message", 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    closes_.calls.clear();
    make_server();
    run([&]() -> asio::awaitable<void> {
      BeastWsOptions small;
      // Large enough for the login messages, yet half of the 2000-byte frame sent below.
      small.max_message_size = 1000;
      auto connection = co_await connect(small);
      co_await connection->perform_handshake("mainnet", 0, NodeType::HARVESTER, "ann", "tok");
      co_await served_->wait();
      // Named values: g++ 12 mishandles temporaries built inside co_await.
      const std::string text = "hello";
      const ruvo::Bytes too_big(2000, 1);
      const ruvo::Bytes malformed{1, 2};
      if (c.how == 0) co_await server_->close();
      if (c.how == 1) co_await server_->send_text(text);
      if (c.how == 2) co_await server_->send_frame(too_big);
      if (c.how == 3) co_await server_->send_frame(malformed);
      for (int i = 0; i < 40 && !connection->closed(); ++i) co_await pause(25ms);
      // Waits for the close to finish before the owner's calls are compared. If the pool's action
      // never closed the connection, run()'s time limit would fail the test.
      co_await connection->wait_until_closed();
      EXPECT_TRUE(connection->closed());
      EXPECT_THAT(closes_.calls, ::testing::ElementsAre(std::pair(c.ban, false)));
    }());
    io_.restart();
  }
}

}  // namespace
}  // namespace ruvo::server
