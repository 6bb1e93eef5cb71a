// The pool client against the TLS WebSocket pool-server double on loopback:
// connecting and logging in, refusals and bans, the registry, the clean-up
// task, broadcasts, the public-address lookup and shutdown.

#include "ruvo/server/harvester_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ruvo/server/beast_ws_transport.hpp"
#include "support/io_test_loop.hpp"
#include "support/no_api.hpp"
#include "support/pool_server_double.hpp"
#include "support/test_paths.hpp"
#include "support/tls_fixture.hpp"
#include "support/web_service_double.hpp"

namespace ruvo::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using protocols::Message;
using protocols::NodeType;
using quorvex::test::NoApi;
using quorvex::test::pause;
using quorvex::test::PoolLogin;
using quorvex::test::PoolServerDouble;
using ::testing::HasSubstr;
using ::testing::Not;
using T = protocols::ProtocolMessageTypes;
using util::Err;

// Shared set-up for the tests below. The client and the pool doubles run on one io_context, so
// both ends of a link take turns with the test body and plain locals can be shared between them. A
// test adjusts args(), calls make_client and make_server, then puts its asynchronous steps into
// run() and reads the collected log afterwards.
class PoolClientTest : public ::testing::Test {
 protected:
  // Made on first use and shared by every test in the process. The same fixture supplies the files
  // in the client's folder and the doubles' TLS set-up, which is why the client's CA file fits the
  // servers it meets.
  static const quorvex::test::TlsFixture& tls() {
    static const quorvex::test::TlsFixture fixture;
    return fixture;
  }

  // The TLS files must be on disk before make_client, because creating the client loads ca.crt.
  // The sink keeps the latest 4000 lines and drops the oldest beyond that.
  PoolClientTest() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4000)) {
    tls().write_files(dir_.path());
    // Each line becomes its level followed by its text, as in "warning Banning ...". The expected
    // strings below start with the level for this reason, so they check the severity as well as
    // the wording.
    sink_->set_pattern("%l %v");
    ruvo::add_root_handler(sink_);
    ruvo::set_logger_level(kLoggerName, spdlog::level::trace);
  }
  // The client is released while the sink is still attached, so anything it logs on the way out
  // has somewhere to go. Clearing the handlers keeps this test's sink out of the next test.
  ~PoolClientTest() override {
    client_.reset();
    ruvo::clear_root_handlers();
  }

  // Builds a fresh, complete set of arguments that a test may change before passing it to
  // make_client. Two of the callbacks capture the fixture, so a client made from them must not run
  // after the fixture is gone.
  HarvesterServerArgs args() {
    HarvesterServerArgs a;
    a.executor = io_.get_executor();
    // Keeping the shared pointer, not just a count, lets a test check which connection was
    // reported after the registry has dropped it.
    a.on_disconnect = [this](std::shared_ptr<WSRuvoConnection2> connection) -> asio::awaitable<void> {
      disconnected_.push_back(connection);
      co_return;
    };
    a.api = &api_;
    a.network_id = "mainnet";
    a.capabilities = protocols::default_capabilities(NodeType::HARVESTER);
    a.private_ca_crt_key = dir_ / "ca.crt";
    a.class_for_type = {{NodeType::HARVESTER, &NoApi::class_metadata()}};
    a.username = "member";
    a.token = "secret-token";
    a.name = kLoggerName;
    // These limits lie well below the 30 seconds run() allows by default, so a stalled connect,
    // handshake or close ends by the client's own timeout first.
    a.timings.connect_timeout = 5s;
    a.timings.close_wait_limit = 5s;
    a.timings.connection.handshake_time_limit = 5s;
    a.timings.connection.close_grace = 200ms;
    // Reads now_ at each call, so a test ends a ban by adding seconds to now_ instead of waiting.
    // Timers such as the clean-up interval still take real time, which is why those tests also
    // pause.
    a.wall_clock = [this] {
      if (clock_fails_) throw std::runtime_error("clock unavailable");
      return now_;
    };
    return a;
  }

  // A second call within a test replaces the client; the fixture's reference to the earlier one is
  // dropped once the new one exists.
  void make_client(HarvesterServerArgs a) { client_ = HarvesterServer::create(std::move(a)); }
  void make_client() { make_client(args()); }

  // The doubles are held by pointer, so a returned reference stays valid when a later call makes
  // the vector grow.
  PoolServerDouble& make_server(PoolServerDouble::Options options = {}) {
    servers_.push_back(std::make_unique<PoolServerDouble>(io_, tls(), std::move(options)));
    return *servers_.back();
  }

  // Serves one login on `server` in the background.
  void serve(PoolServerDouble& server) {
    // Returns without waiting for the login, since start_client must run at the same time as the
    // server side. The handler drops the exception: a refused or cancelled login may end the
    // server coroutine with an error, and the tests judge the outcome from the client. A reconnect
    // needs another call.
    asio::co_spawn(io_, server.serve_login(), [](std::exception_ptr) {});
  }

  // Uses the port the double really listens on, which can differ from the server port it announces
  // at login.
  types::PeerInfo target(const PoolServerDouble& server) const {
    return types::PeerInfo(server.address(), server.port());
  }

  // A coroutine lambda keeps its captures in the lambda object, not in the coroutine. The body is
  // therefore passed as a callable that lives until run() returns, and locals captured by
  // reference stay valid throughout.
  void run(const std::function<asio::awaitable<void>()>& body, std::chrono::seconds limit = 30s) {
    quorvex::test::run_to_end(io_, body, limit);
  }

  std::string logs() const { return quorvex::test::sink_text(*sink_); }

  static constexpr const char* kLoggerName = "test.pool_client";
  quorvex::test::TempDir dir_;
  // Declared before the doubles, the client and the kept connections. Members are destroyed in
  // reverse order, so those objects go before the io_context they work on; api_ outlives client_
  // in the same way.
  asio::io_context io_;
  NoApi api_{"test.pool_client.api"};
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::vector<std::unique_ptr<PoolServerDouble>> servers_;
  std::shared_ptr<HarvesterServer> client_;
  std::vector<std::shared_ptr<WSRuvoConnection2>> disconnected_;
  // Wall-clock seconds. From this start a ban of 10 seconds expires at 1,000,010.
  double now_ = 1'000'000.0;
  bool clock_fails_ = false;  // the wall clock throws while set
};

TEST_F(PoolClientTest, ConnectsLogsInAndRegisters) {
  make_client();
  auto& server = make_server();
  run([&]() -> asio::awaitable<void> {
    co_await client_->start();
    serve(server);
    EXPECT_TRUE(co_await client_->start_client(target(server)));
    const auto login = server.login_request();
    // EXPECT followed by an if replaces ASSERT here and below: the ASSERT macros contain a plain
    // return, which a coroutine does not allow.
    EXPECT_TRUE(login.has_value());
    if (login) {
      EXPECT_EQ(login->network_id, "mainnet");
      EXPECT_EQ(login->server_port, 0);  // the pool client has no port
      EXPECT_EQ(login->username, "member");
      EXPECT_EQ(login->token.reveal(), "secret-token");
    }
    const auto connections = client_->get_connections();
    EXPECT_EQ(connections.size(), 1u);
    if (!connections.empty()) {
      // The type is that of the far end, so it is FARMER although the client itself logs in as a
      // harvester.
      EXPECT_EQ(connections[0]->connection_type(), NodeType::FARMER);
      EXPECT_EQ(client_->dialled_address(*connections[0]), target(server));
    }
    // The order matters: await_closed does not finish until close_all has been called, so swapping
    // the two would leave the test waiting until its time limit.
    client_->close_all();
    co_await client_->await_closed();
  });
  EXPECT_THAT(logs(), HasSubstr("info Connected with farmer " + target(server).repr()));
  EXPECT_THAT(logs(), HasSubstr("Service capabilities: [(1, '1'), (2, '1'), (3, '1')]"));
  // The logger is at trace level, so this covers the most detailed lines too.
  EXPECT_THAT(logs(), Not(HasSubstr("secret-token")));
}

TEST_F(PoolClientTest, DuplicateTargetIsTheDialledAddress) {
  make_client();
  // The pool announces another server port than the one dialled.
  PoolServerDouble::Options options;
  // If duplicates were recognised by the announced port, the registered connection would count as
  // 8444 and the second dial to the real port would pass as a new target.
  options.server_port = 8444;
  auto& server = make_server(options);
  run([&]() -> asio::awaitable<void> {
    serve(server);
    // Only one login is served. The second start_client must therefore be turned down before it
    // sends anything.
    EXPECT_TRUE(co_await client_->start_client(target(server)));
    EXPECT_FALSE(co_await client_->start_client(target(server)));
    EXPECT_EQ(client_->get_connections().size(), 1u);
    client_->close_all();
    co_await client_->await_closed();
  });
  EXPECT_THAT(logs(), HasSubstr("warning cannot connect to 127.0.0.1, duplicate/self connection"));
}

// Nothing is started on the port here, so a false result alone could also come from a refused
// connection. The debug line shows that the client turned the target down itself.
TEST_F(PoolClientTest, OwnPortOnThisMachineIsRefused) {
  HarvesterServerArgs a = args();
  a.port = 8444;
  make_client(std::move(a));
  run([&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await client_->start_client(types::PeerInfo("127.0.0.1", 8444)));
    EXPECT_EQ(client_->get_port(), 8444);
  });
  EXPECT_THAT(logs(), HasSubstr("debug Not connecting to PeerInfo(_ip=IPv4Address('127.0.0.1'), _port=8444)"));
}

TEST_F(PoolClientTest, RefusedLoginBansTheHostThenReconnects) {
  make_client();
  PoolServerDouble::Options options;
  options.login = PoolLogin::refuse;
  options.bind_address = "127.0.0.2";  // not a local host text: it can be banned
  auto& server = make_server(options);
  run([&]() -> asio::awaitable<void> {
    co_await client_->start();
    serve(server);
    // The refusal comes after the connection was made, so the client closes it with a protocol
    // error and bans its host for 10 seconds: 1,000,000 + 10 = 1,000,010.
    EXPECT_FALSE(co_await client_->start_client(target(server)));
    const auto close = co_await server.wait_for_close(3s);
    EXPECT_TRUE(close && close->close_code == kCloseProtocolError);
    EXPECT_EQ(client_->banned_peers().count("127.0.0.2"), 1u);
    if (client_->banned_peers().count("127.0.0.2")) {
      EXPECT_DOUBLE_EQ(client_->banned_peers().at("127.0.0.2"), now_ + 10);
    }
    EXPECT_TRUE(client_->get_connections().empty());
    // The node's hook runs even for a connection that never got as far as the registry.
    EXPECT_EQ(disconnected_.size(), 1u);

    // Refused locally while banned, also under the IPv4-mapped form.
    EXPECT_FALSE(co_await client_->start_client(target(server)));
    // The ban was stored under 127.0.0.2. The mapped form is reduced to the same key before the
    // lookup, while the log line keeps the text that was dialled.
    EXPECT_FALSE(co_await client_->start_client(types::PeerInfo("::ffff:127.0.0.2", server.port())));
    now_ += 10;  // a ban that ends now no longer blocks
    // Changing the running double keeps its address and port, so the last attempt goes to the very
    // target that was banned.
    server.options().login = PoolLogin::accept;
    serve(server);
    EXPECT_TRUE(co_await client_->start_client(target(server)));
    client_->close_all();
    co_await client_->await_closed();
  });
  EXPECT_THAT(logs(), HasSubstr("warning Invalid username or token with peer " + target(server).repr() + "."));
  EXPECT_THAT(logs(), HasSubstr("warning Banning 127.0.0.2 for 10 seconds"));
  EXPECT_THAT(logs(), HasSubstr("warning Peer 127.0.0.2 is still banned, not connecting to it"));
  EXPECT_THAT(logs(), HasSubstr("warning Peer ::ffff:127.0.0.2 is still banned, not connecting to it"));
}

TEST_F(PoolClientTest, OtherNetworkAndLocalHostAreNotBanned) {
  make_client();
  PoolServerDouble::Options options;
  options.login = PoolLogin::other_network;
  auto& server = make_server(options);
  run([&]() -> asio::awaitable<void> {
    serve(server);
    EXPECT_FALSE(co_await client_->start_client(target(server)));
    EXPECT_TRUE(client_->banned_peers().empty());
  });
  EXPECT_THAT(logs(), HasSubstr("warning Incompatible network ID. Maybe the peer is on another network\n"));
  EXPECT_THAT(logs(), HasSubstr("warning Trying to ban localhost for 10, but will not ban"));
}

// The pool link's failures are rare and each tells the member something:
// its lines are written every time, not paced as those of a flood of
// inbound peers are.
TEST_F(PoolClientTest, EachFailureOfThePoolLinkIsLogged) {
  make_client();
  PoolServerDouble::Options refusing;
  refusing.login = PoolLogin::refuse;
  refusing.bind_address = "127.0.0.2";  // not a local host text: it can be banned
  auto& remote = make_server(refusing);
  PoolServerDouble::Options other_network;
  other_network.login = PoolLogin::other_network;
  auto& local = make_server(other_network);
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      serve(remote);
      EXPECT_FALSE(co_await client_->start_client(target(remote)));
      now_ += 10;  // the ban has ended
      serve(local);
      EXPECT_FALSE(co_await client_->start_client(target(local)));
    }
  });
  const std::string text = logs();
  // Counts how often a text occurs in the log; two rounds should give exactly two of each line.
  auto count = [&text](std::string_view line) {
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("warning Banning 127.0.0.2 for 10 seconds"), 2u) << text;
  EXPECT_EQ(count("warning Trying to ban localhost for 10, but will not ban"), 2u) << text;
  // A paced logger would report the lines it held back in a summary like this one, so its absence
  // backs up the two counts.
  EXPECT_EQ(count("more since the last such line"), 0u) << text;
}

TEST_F(PoolClientTest, NoListenerIsAConnectorError) {
  make_client();
  std::uint16_t free_port = 0;
  {
    // Binding to port 0 makes the system pick a free port. The acceptor closes at the end of this
    // block, so the number is known but the probe no longer listens on it.
    asio::ip::tcp::acceptor probe(io_, {asio::ip::make_address("127.0.0.1"), 0});
    free_port = probe.local_endpoint().port();
  }
  run([&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await client_->start_client(types::PeerInfo("127.0.0.1", free_port)));
  });
  EXPECT_THAT(logs(), HasSubstr("info "));
  EXPECT_THAT(logs(), HasSubstr("refused"));
  EXPECT_TRUE(client_->banned_peers().empty());
}

TEST_F(PoolClientTest, CancelledDuringHandshakeBansNothing) {
  make_client();
  PoolServerDouble::Options options;
  // The server takes the connection but leaves the login unanswered. With a 5-second handshake
  // limit, the cancellation after 300 ms arrives while the client is still waiting for the reply.
  options.login = PoolLogin::silent;
  options.bind_address = "127.0.0.2";
  auto& server = make_server(options);
  run([&]() -> asio::awaitable<void> {
    serve(server);
    auto task = util::create_referenced_task(io_.get_executor(), client_->start_client(target(server)));
    co_await pause(300ms);
    task.cancel();
    // The exception is stored and examined after the try block, so a task that ends without
    // throwing also fails the check below.
    std::exception_ptr failure;
    try {
      (void)co_await task.wait();
    } catch (...) {
      failure = std::current_exception();
    }
    // Cancellation has to reach the caller as an exception. If start_client turned it into false,
    // a shutdown would look like an ordinary failed attempt and could lead to a ban.
    EXPECT_TRUE(failure && util::is_cancellation(failure));
    EXPECT_TRUE(client_->banned_peers().empty());
    EXPECT_TRUE(client_->get_connections().empty());
  });
  EXPECT_THAT(logs(), Not(HasSubstr("Invalid handshake")));
}

TEST_F(PoolClientTest, ClosedConnectionIsNotRegistered) {
  make_client();
  auto& server = make_server();
  run([&]() -> asio::awaitable<void> {
    // The accept runs in the background because the TLS handshake and the upgrade need both ends
    // active; awaiting it here would block the client side from ever starting.
    asio::co_spawn(io_, server.accept(), asio::detached);
    auto ws = co_await open_client_websocket(client_->ssl_client_context(), server.address(), server.port(), "/ws", 5s);
    WSRuvoConnection2::CreateArgs create;
    create.ws = ws;
    create.api = &api_;
    create.log = client_->log();
    create.session = ws->session_closer();
    auto connection = WSRuvoConnection2::create(std::move(create));
    // The connection is built by hand so that it can be closed before it is offered to the
    // registry, an order that start_client does not let a test choose.
    co_await connection->close();
    EXPECT_FALSE(co_await client_->connection_added(connection));
    EXPECT_TRUE(client_->get_connections().empty());
  });
  EXPECT_THAT(logs(), HasSubstr("debug ignoring unexpected request to add closed connection 127.0.0.1 \n"));
}

TEST_F(PoolClientTest, NewConnectionReplacesTheOlder) {
  make_client();
  auto& first = make_server();
  auto& second = make_server();
  run([&]() -> asio::awaitable<void> {
    serve(first);
    EXPECT_TRUE(co_await client_->start_client(target(first)));
    // Taken before the second connect, because the registry lets go of this connection when the
    // new one arrives.
    auto older = client_->get_connections().at(0);
    serve(second);
    EXPECT_TRUE(co_await client_->start_client(target(second)));
    // The older connection is already closed when start_client returns, and its close was reported
    // to the node exactly once.
    EXPECT_TRUE(older->closed());
    EXPECT_EQ(disconnected_.size(), 1u);
    if (!disconnected_.empty()) {
      EXPECT_EQ(disconnected_[0], older);
    }
    const auto now = client_->get_connections();
    EXPECT_EQ(now.size(), 1u);
    if (!now.empty()) {
      EXPECT_EQ(client_->dialled_address(*now[0]), target(second));
    }
    // A late close callback of the replaced connection leaves the new one.
    co_await client_->connection_closed(*older, 0, true);
    EXPECT_EQ(client_->get_connections().size(), 1u);
    client_->close_all();
    co_await client_->await_closed();
    EXPECT_TRUE(client_->get_connections().empty());
  });
}

TEST_F(PoolClientTest, BansNeverShortenAndExpireInTheCleanUp) {
  HarvesterServerArgs a = args();
  // Each 300 ms pause below leaves room for more than one clean-up pass at this interval.
  a.timings.gc_interval = 100ms;
  make_client(std::move(a));
  PoolServerDouble::Options options;
  options.bind_address = "127.0.0.2";
  auto& server = make_server(options);
  run([&]() -> asio::awaitable<void> {
    co_await client_->start();
    co_await client_->start();  // one clean-up task only
    EXPECT_TRUE(client_->gc_task_running());
    serve(server);
    EXPECT_TRUE(co_await client_->start_client(target(server)));
    auto connection = client_->get_connections().at(0);
    // The callback is called directly to feed in chosen ban times. The first sets the expiry to
    // 1,000,100; the second would give 1,000,010, and the later of the two is kept.
    co_await client_->connection_closed(*connection, 100, true);
    co_await client_->connection_closed(*connection, 10, true);  // would end sooner: ignored
    EXPECT_DOUBLE_EQ(client_->banned_peers().at("127.0.0.2"), now_ + 100);
    // Zero and negative times ask for no ban: they neither add an entry nor shorten the one that
    // exists.
    co_await client_->connection_closed(*connection, 0, true);
    co_await client_->connection_closed(*connection, -5, true);
    EXPECT_DOUBLE_EQ(client_->banned_peers().at("127.0.0.2"), now_ + 100);
    EXPECT_TRUE(client_->get_connections().empty());  // the entry went with the first call
    EXPECT_TRUE(disconnected_.empty());               // closed_connection true: the node is not told

    now_ += 100;  // expiry equal to now: kept until it has passed
    // The clean-up is stricter than the connect check: at an expiry equal to now the entry stays
    // in the table, although start_client would no longer refuse the host.
    co_await pause(300ms);
    EXPECT_EQ(client_->banned_peers().size(), 1u);
    now_ += 0.5;
    co_await pause(300ms);
    EXPECT_TRUE(client_->banned_peers().empty());
    client_->close_all();
    // close_all stops the clean-up task at once; await_closed is not needed for that.
    EXPECT_FALSE(client_->gc_task_running());
    co_await client_->await_closed();
  });
  EXPECT_THAT(logs(), Not(HasSubstr("Banning 127.0.0.2 for 0 seconds")));
}

TEST_F(PoolClientTest, TheCleanUpOutlivesAFailingPass) {
  HarvesterServerArgs a = args();
  a.timings.gc_interval = 100ms;
  make_client(std::move(a));
  PoolServerDouble::Options options;
  options.bind_address = "127.0.0.2";
  auto& server = make_server(options);
  run([&]() -> asio::awaitable<void> {
    co_await client_->start();
    serve(server);
    EXPECT_TRUE(co_await client_->start_client(target(server)));
    auto connection = client_->get_connections().at(0);
    // This ban is what a later pass has to remove, which makes a completed pass visible from
    // outside.
    co_await client_->connection_closed(*connection, 100, true);
    clock_fails_ = true;  // the passes now fail while expiring bans
    // Long enough for a pass to hit the throwing clock. An exception that escaped the loop would
    // end the task, and the check after the pause would then find it stopped.
    co_await pause(300ms);
    clock_fails_ = false;
    EXPECT_TRUE(client_->gc_task_running());
    // One second past the 100-second ban, since an entry whose expiry equals the clock would be
    // kept.
    now_ += 101;
    co_await pause(300ms);
    EXPECT_TRUE(client_->banned_peers().empty());  // a later pass ran
    client_->close_all();
    co_await client_->await_closed();
  });
  EXPECT_THAT(logs(), HasSubstr("error Connection clean-up pass failed: runtime_error: clock unavailable"));
}

TEST_F(PoolClientTest, TheCleanUpTaskDoesNotReachAClientDroppedRightAfterStart) {
  make_client();
  run([&]() -> asio::awaitable<void> {
    co_await client_->start();
    client_.reset();  // gone before the clean-up task's first turn
    // Gives the task its turn. There is no expectation to fail: a task that used a destroyed
    // client would show up as a crash or a memory-checker report.
    co_await pause(50ms);
  });
}

TEST_F(PoolClientTest, BroadcastRefusesRequestsThatNeedAReply) {
  make_client();
  auto& server = make_server();
  run([&]() -> asio::awaitable<void> {
    serve(server);
    EXPECT_TRUE(co_await client_->start_client(target(server)));
    // The body is an Error record although the type is respond_plots. The test reads back only the
    // type, so the two need not match.
    const Message one_way = protocols::make_msg(T::respond_plots, protocols::Error{qvrx_rs::int16(1), "x", {}});
    // (Named lists: GCC 12 cannot keep braced lists across co_await.)
    const std::vector<Message> one = {one_way};
    const std::vector<Message> none;
    co_await client_->send_to_all(one, NodeType::FARMER, qvrx_rs::bytes32());
    const auto received = co_await server.receive(3s);
    EXPECT_TRUE(received && received->type == protocols::message_type_value(T::respond_plots));
    // Neither this call nor the next may put anything on the link. A stray message would turn up
    // in the short receive after the refusal below.
    co_await client_->send_to_all(none, NodeType::FARMER);
    co_await client_->send_to_all(one, NodeType::HARVESTER);  // no such connection: nothing sent

    Message needs_reply = one_way;
    needs_reply.type = qvrx_rs::uint8(protocols::message_type_value(T::request_block));
    bool refused = false;
    try {
      // The valid message comes first on purpose. If the batch were checked message by message
      // while sending, it would already be on its way when the second one is refused.
      const std::vector<Message> two = {one_way, needs_reply};
      co_await client_->send_to_all(two, NodeType::FARMER);
    } catch (const util::ProtocolError& e) {
      refused = e.code() == Err::INTERNAL_PROTOCOL_ERROR;
    }
    EXPECT_TRUE(refused);
    // Our own mistake: nothing of the batch is sent and the pool stays connected.
    const auto after_refusal = co_await server.receive(300ms);
    EXPECT_FALSE(after_refusal);
    EXPECT_EQ(client_->get_connections().size(), 1u);

    // A number outside the known message types is a different error from a known type that needs a
    // reply: ValueError instead of ProtocolError.
    Message unknown = one_way;
    unknown.type = qvrx_rs::uint8(250);
    bool unknown_refused = false;
    try {
      const std::vector<Message> bad = {unknown};
      co_await client_->validate_broadcast_message_type(bad, NodeType::FARMER);
    } catch (const ruvo::ValueError&) {
      unknown_refused = true;
    }
    EXPECT_TRUE(unknown_refused);
  });
  EXPECT_THAT(logs(), HasSubstr("error Attempt to broadcast message requiring protocol response: 26"));
}

TEST_F(PoolClientTest, ShutdownWaitsForCloseAll) {
  make_client();
  run([&]() -> asio::awaitable<void> {
    bool closed = false;
    // The lambda itself is handed to co_spawn, not the coroutine it would return, so its captures
    // are kept for as long as the coroutine runs.
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      co_await client_->await_closed();
      closed = true;
    }, asio::detached);
    co_await pause(100ms);
    EXPECT_FALSE(closed);
    client_->close_all();  // before start: nothing to cancel
    // close_all only allows the waiter to finish; the waiter still needs a turn on the loop before
    // it can set the flag.
    co_await pause(100ms);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(client_->shut_down());
  });
}

TEST_F(PoolClientTest, PortAndPublicAddress) {
  make_client();
  try {
    client_->get_port();
    // Reached only when get_port did not throw.
    ADD_FAILURE();
  } catch (const ruvo::ValueError& e) {
    EXPECT_STREQ(e.what(), "Port not set");
  }
  quorvex::test::WebServiceDouble first;
  quorvex::test::WebServiceDouble second;
  // The reply ends in a line break, which must be stripped before the text can serve as an
  // address.
  first.setReply("/", {.status = 200, .contentType = "text/plain", .body = "203.0.113.7\n"});
  second.setReply("/", {.status = 200, .contentType = "text/plain", .body = "198.51.100.9"});
  run([&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await client_->get_peer_info());  // no port: no request
  });
  EXPECT_TRUE(first.requests().empty());

  // Makes a new client with a port and the given lookup addresses, which are tried in the order
  // listed.
  auto with_port = [&](std::vector<std::string> urls) {
    HarvesterServerArgs a = args();
    a.port = 8444;
    a.address_echo_urls = std::move(urls);
    make_client(std::move(a));
  };
  with_port({first.baseUrl() + "/", second.baseUrl() + "/"});
  run([&]() -> asio::awaitable<void> {
    const auto info = co_await client_->get_peer_info();
    EXPECT_EQ(info, types::PeerInfo("203.0.113.7", 8444));
  });
  // The first service answered, so the second must not have been asked.
  EXPECT_TRUE(second.requests().empty());

  // An error status counts as no answer and moves the search on to the second service. The client
  // is the same as before, so this also shows that the earlier address is not reused.
  first.setReply("/", {.status = 500, .contentType = "text/plain", .body = "no"});
  run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await client_->get_peer_info(), types::PeerInfo("198.51.100.9", 8444));
  });

  first.setReply("/", {.status = 200, .contentType = "text/plain", .body = ""});
  // The second service was already asked in the step before, so the count is compared with this
  // value and not with zero.
  const std::size_t asked = second.requests().size();
  run([&]() -> asio::awaitable<void> { EXPECT_FALSE(co_await client_->get_peer_info()); });
  EXPECT_EQ(second.requests().size(), asked);  // an answer ends the search, even an empty one
}

// Needs no fixture: creation fails while loading the CA file, before any connection is attempted.
TEST(PoolClient, MissingCaFileFailsCreation) {
  asio::io_context io;
  HarvesterServerArgs a;
  a.executor = io.get_executor();
  a.private_ca_crt_key = "/nonexistent/ca.crt";
  EXPECT_THROW(HarvesterServer::create(std::move(a)), std::filesystem::filesystem_error);
  EXPECT_EQ(pool_ca_file_path(), std::filesystem::current_path() / "ca.crt");
}

}  // namespace
}  // namespace ruvo::server
