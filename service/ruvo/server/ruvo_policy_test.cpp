// Connection-limited servers on loopback: the module limit, pausing at the
// limit and resuming below it, the loop-wide switch, closed servers and the
// options that reach the server.

#include "ruvo/server/ruvo_policy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error_kinds.hpp"

namespace ruvo::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Suspends only the test coroutine. Servers and clients share its thread, so a blocking sleep
// would stop the accepts the tests wait for.
asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Tests the predicate at once and then about every 5 ms, giving false after the limit instead of
// throwing, so the caller's EXPECT reports it. The predicate is tested before the deadline, so a
// condition met during the last pause still counts.
template <class Predicate>
asio::awaitable<bool> eventually(Predicate predicate, std::chrono::milliseconds limit = 3000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await pause(5ms);
  }
  co_return true;
}

// Keeps every accepted connection open until the test drops it.
struct Accepted {
  std::vector<AcceptedConnection> connections;
  // The returned function captures this, so the Accepted object must stay in place while a server
  // can still call it. Erasing an element destroys its lease, which runs the server's detach
  // before erase returns.
  ProtocolFactory factory() {
    return [this](AcceptedConnection connection) { connections.push_back(std::move(connection)); };
  }
};

// Passes the largest int64, which is above max - 100. Only TypeError counts as the refusal; a
// different exception travels on and fails the test.
bool overflowing_limit_is_refused() {
  try {
    set_ruvo_policy(std::numeric_limits<std::int64_t>::max());
  } catch (const ruvo::TypeError&) {
    return true;
  }
  return false;
}

// Searches for a part of the line, as the formatted lines carry more than the message, the logger
// name among it.
bool has_line(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& line : lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// Gives each test a fresh loop, hence a switch that starts on, and a sink that collects the log.
// The module limit is process-wide and is not reset here, so a test that changes it has to put it
// back.
class RuvoPolicyTest : public ::testing::Test {
 protected:
  RuvoPolicyTest() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200)) {
    // Both the sink and the root level must let debug through, because the pause and resume
    // messages are logged at that level. The buffer keeps the last 200 lines.
    sink_->set_level(spdlog::level::debug);
    ruvo::add_root_handler(sink_);
    ruvo::set_root_level(spdlog::level::debug);
  }
  ~RuvoPolicyTest() override {
    // The handlers and the level belong to the whole process, so they are undone for the tests
    // that follow.
    ruvo::clear_root_handlers();
    ruvo::set_root_level(spdlog::level::warn);
  }

  // Drives the loop on the test's own thread until the coroutine ends, then rethrows its exception
  // so that the test fails with it. Callers pass the coroutine of a temporary capturing lambda;
  // that works because the lambda lives until this blocking call returns.
  void run(asio::awaitable<void> test) {
    std::exception_ptr error;
    bool finished = false;
    asio::co_spawn(loop_.context(), std::move(test), [&](std::exception_ptr failure) {
      error = failure;
      finished = true;
      // Without the stop, accept loops still waiting would keep run_for busy for the full 20
      // seconds.
      loop_.context().stop();
    });
    loop_.context().run_for(20s);
    ASSERT_TRUE(finished) << "the test coroutine did not end";
    if (error) std::rethrow_exception(error);
  }

  // The sink hangs on the root logger, so lines of other loggers are filtered out by name.
  std::vector<std::string> policy_lines() const {
    std::vector<std::string> lines;
    for (const auto& line : sink_->last_formatted())
      if (line.find("ruvo.server.ruvo_policy") != std::string::npos) lines.push_back(line);
    return lines;
  }

  // A client that connects (the kernel completes the connection even when
  // nobody accepts it yet).
  asio::awaitable<tcp::socket> connect_to(const PausableServer& server) {
    tcp::socket socket(co_await asio::this_coro::executor);
    // Takes the port actually bound, as the tests bind to port 0. A closed server has no
    // endpoints, and at(0) then throws.
    co_await socket.async_connect(server.local_endpoints().at(0), asio::use_awaitable);
    co_return socket;
  }

  RuvoEventLoop loop_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

TEST_F(RuvoPolicyTest, ModuleLimitAndExplicitLimits) {
  run([&]() -> asio::awaitable<void> {
    Accepted accepted;
    // Before any set_ruvo_policy in this process the limit is 250.
    if (!installed_ruvo_policy()) {
      EXPECT_EQ(global_max_concurrent_connections(), 250);
    }
    ServerOptions options;
    // Only the limits matter here, so no accept loops are started.
    options.start_serving = false;
    auto before = co_await create_server(accepted.factory(), "127.0.0.1", 0, options);
    const auto before_limit = before->max_concurrent_connections();
    EXPECT_EQ(before_limit, global_max_concurrent_connections());

    set_ruvo_policy(20);
    EXPECT_NE(installed_ruvo_policy(), nullptr);
    EXPECT_EQ(global_max_concurrent_connections(), 120);
    auto after = co_await create_server(accepted.factory(), "127.0.0.1", 0, options);
    EXPECT_EQ(after->max_concurrent_connections(), 120);
    EXPECT_EQ(before->max_concurrent_connections(), before_limit);  // made before: unchanged

    auto executor = co_await asio::this_coro::executor;
    // May live on the stack because start_serving, which needs a shared owner, is never called.
    // The explicit 7 takes precedence over the module limit of 120.
    PausableServer explicit_limit(executor, {}, accepted.factory(), nullptr, 100, std::nullopt, 7);
    EXPECT_EQ(explicit_limit.max_concurrent_connections(), 7);

    EXPECT_TRUE(overflowing_limit_is_refused());
    // Still 20 + 100 after the refused call, which shows that the throw came before the store.
    EXPECT_EQ(global_max_concurrent_connections(), 120);
    // 150 + 100 gives 250 again.
    set_ruvo_policy(150);  // back to the start-up limit for the other tests
    before->close();
    after->close();
  }());
}

TEST_F(RuvoPolicyTest, PausesAtTheLimitAndResumesAtTheNextClose) {
  run([&]() -> asio::awaitable<void> {
    Accepted accepted;
    // Limit 2, serving.
    std::vector<tcp::acceptor> sockets;
    // The server is built by hand because create_server has no parameter for the limit. This
    // acceptor constructor opens, binds and listens in one step.
    tcp::acceptor acceptor(co_await asio::this_coro::executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    sockets.push_back(std::move(acceptor));
    auto subject = std::make_shared<PausableServer>(co_await asio::this_coro::executor, std::move(sockets),
                                                    accepted.factory(), nullptr, 100, std::nullopt, 2);
    subject->start_serving();

    auto client1 = co_await connect_to(*subject);
    auto client2 = co_await connect_to(*subject);
    auto two_accepted = [&] { return accepted.connections.size() == 2; };
    // The second attach finds 2 >= 2 and pauses before the factory stores the connection, so
    // paused() can be checked as soon as two are stored.
    EXPECT_TRUE(co_await eventually(two_accepted));
    EXPECT_TRUE(subject->paused());
    EXPECT_FALSE(loop_.allow_connections());

    // While paused the third client waits in the listen queue.
    auto client3 = co_await connect_to(*subject);
    // Long enough for several of the listener's 10 ms looks at the switch, so an accept that
    // wrongly went ahead would show.
    co_await pause(60ms);
    EXPECT_EQ(accepted.connections.size(), 2u);

    accepted.connections.erase(accepted.connections.begin());  // one closes
    // The erase ran detach, the count fell to 1 and 1 < 2 resumed the server. The coroutine has
    // not suspended since, so the third client cannot have been accepted yet.
    EXPECT_FALSE(subject->paused());
    auto two_again = [&] { return accepted.connections.size() == 2; };
    EXPECT_TRUE(co_await eventually(two_again));
    EXPECT_TRUE(subject->paused());  // the third brought it back to the limit

    const auto lines = policy_lines();
    for (const char* text : {"New connection. Total connections: 2",
                             "Maximum number of connections reached, paused accepting connections.",
                             "Connection lost. Total connections: 1", "Resumed accepting connections."})
      EXPECT_TRUE(has_line(lines, text)) << text;
    accepted.connections.clear();
    subject->close();
  }());
}

TEST_F(RuvoPolicyTest, TheSwitchIsSharedByTheServersOfOneLoop) {
  run([&]() -> asio::awaitable<void> {
    Accepted first_accepted, second_accepted;
    auto executor = co_await asio::this_coro::executor;
    // Each call makes a serving server with its own socket on the same loop, so the only thing the
    // two share is the loop's switch.
    auto make = [&](Accepted& accepted, std::int64_t limit) {
      std::vector<tcp::acceptor> sockets;
      sockets.emplace_back(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      auto server = std::make_shared<PausableServer>(executor, std::move(sockets), accepted.factory(), nullptr, 100,
                                                     std::nullopt, limit);
      server->start_serving();
      return server;
    };
    auto first = make(first_accepted, 1);
    auto second = make(second_accepted, 10);

    auto a = co_await connect_to(*first);
    auto first_has_one = [&] { return first_accepted.connections.size() == 1; };
    EXPECT_TRUE(co_await eventually(first_has_one));
    // One connection is already the limit (1 >= 1), which turns the switch off for the second
    // server as well.
    EXPECT_TRUE(first->paused());
    // The other server's accept that was already under way completes; the
    // next client waits, although that server is below its own limit.
    auto b1 = co_await connect_to(*second);
    auto second_has_one = [&] { return second_accepted.connections.size() == 1; };
    EXPECT_TRUE(co_await eventually(second_has_one));
    auto b2 = co_await connect_to(*second);
    co_await pause(60ms);
    EXPECT_EQ(second_accepted.connections.size(), 1u);
    // With 1 of 10 connections the second server never paused itself; only the shared switch holds
    // b2 back.
    EXPECT_FALSE(second->paused());

    // The last connection of a limit-1 server closes: accepting resumes.
    first_accepted.connections.clear();
    // The count falls to 0, below the limit of 1, so detach turns the switch on and the second
    // server's listener accepts b2 after its next look.
    EXPECT_FALSE(first->paused());
    auto second_has_two = [&] { return second_accepted.connections.size() == 2; };
    EXPECT_TRUE(co_await eventually(second_has_two));
    second_accepted.connections.clear();
    first->close();
    second->close();
  }());
}

TEST_F(RuvoPolicyTest, AClosedServerNeverResumes) {
  run([&]() -> asio::awaitable<void> {
    Accepted accepted;
    auto executor = co_await asio::this_coro::executor;
    std::vector<tcp::acceptor> sockets;
    sockets.emplace_back(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto server = std::make_shared<PausableServer>(executor, std::move(sockets), accepted.factory(), nullptr, 100,
                                                   std::nullopt, 1);
    server->start_serving();
    auto client = co_await connect_to(*server);
    auto one_accepted = [&] { return accepted.connections.size() == 1; };
    EXPECT_TRUE(co_await eventually(one_accepted));
    EXPECT_TRUE(server->paused());
    // Closed before the connection is dropped: detach then still lowers the count to 0 but skips
    // the resume, so paused() and the switch keep their values.
    server->close();
    accepted.connections.clear();
    EXPECT_EQ(server->active_count(), 0);
    EXPECT_TRUE(server->paused());
    EXPECT_FALSE(loop_.allow_connections());
    // The closed server no longer touches the switch, so the test turns it on itself.
    loop_.enable_connections();
  }());
}

TEST_F(RuvoPolicyTest, OptionsThatReachTheServer) {
  run([&]() -> asio::awaitable<void> {
    Accepted accepted;
    ServerOptions plain;
    plain.start_serving = false;
    auto without_tls = co_await create_server(accepted.factory(), "127.0.0.1", 0, plain);
    EXPECT_FALSE(without_tls->is_serving());
    // Empty although ServerOptions has a default of 30000 ms, as create_server copies it only when
    // ssl is set.
    EXPECT_EQ(without_tls->ssl_handshake_timeout(), std::nullopt);
    EXPECT_EQ(without_tls->backlog(), 100);

    ServerOptions tls;
    // No client connects, so the context needs no certificate.
    tls.ssl = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    tls.backlog = 5;
    auto with_tls = co_await create_server(accepted.factory(), "127.0.0.1", 0, tls);
    EXPECT_TRUE(with_tls->is_serving());
    EXPECT_EQ(with_tls->ssl_handshake_timeout(), std::chrono::milliseconds(30000));
    EXPECT_EQ(with_tls->backlog(), 5);

    // A port in use: the socket error reaches the caller.
    const auto taken = without_tls->local_endpoints().at(0).port();
    ServerOptions no_reuse;
    // Address reuse is on when left unset, and on some platforms it would let a second socket bind
    // to the same port, so it is turned off to make the bind fail.
    no_reuse.reuse_address = false;
    bool failed = false;
    try {
      (void)co_await create_server(accepted.factory(), "127.0.0.1", taken, no_reuse);
    } catch (const boost::system::system_error&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
    without_tls->close();
    with_tls->close();
  }());
}

}  // namespace
}  // namespace ruvo::server
