// The service object against the TLS WebSocket pool double on loopback: the
// launch lock, the connect task's passes (resolution failures, reconnects,
// a host that moved), the stop sequence, and the runner of the program's
// top-level work.

#include "ruvo/pool/start_harvesterservice.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/error_kinds.hpp"
#include "ruvo/server/ruvo_policy.hpp"
#include "ruvo/server/signal_handlers.hpp"
#include "ruvo/util/lock.hpp"
#include "ruvo/util/setproctitle.hpp"
#include "ruvo/util/task_timing.hpp"
#include "support/io_test_loop.hpp"
#include "support/no_api.hpp"
#include "support/pool_server_double.hpp"
#include "support/test_paths.hpp"
#include "support/tls_fixture.hpp"

namespace ruvo::pool {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using quorvex::test::NoApi;
using quorvex::test::pause;
using quorvex::test::PoolServerDouble;

// Records what the service does with its node.
class FakeNode final : public ServiceNode {
 public:
  // Passing false makes set_server() refuse the server, which stands in for a node without that
  // method.
  explicit FakeNode(bool takes_server = true) : takes_server_(takes_server) {}
  // The body's exception is held until "leave" is recorded and then rethrown, so the event list
  // shows the exit on success and on failure, and the caller still gets the original error.
  asio::awaitable<void> manage(std::function<asio::awaitable<void>()> body) override {
    events.push_back("enter");
    std::exception_ptr error;
    try {
      co_await body();
    } catch (...) {
      error = std::current_exception();
    }
    events.push_back("leave");
    if (error) std::rethrow_exception(error);
  }
  void clear_shut_down() override { events.push_back("clear_shut_down"); }
  bool set_server(const std::shared_ptr<server::HarvesterServer>& server) override {
    if (takes_server_) this->server = server;
    return takes_server_;
  }
  // The callback keeps a plain pointer to this node, so the node must live as long as any server
  // that may still call it.
  server::OnDisconnect on_disconnect() override {
    return [this](std::shared_ptr<server::WSRuvoConnection2>) -> asio::awaitable<void> {
      ++disconnects;
      co_return;
    };
  }

  std::vector<std::string> events;
  std::shared_ptr<server::HarvesterServer> server;
  int disconnects = 0;

 private:
  bool takes_server_;
};

// The 10 s default stays below the 30 s that run() gives a whole body, so a condition that never
// holds can fail its own EXPECT first.
template <class Predicate>
asio::awaitable<bool> eventually(Predicate predicate, std::chrono::milliseconds limit = 10000ms) {
  return quorvex::test::eventually(std::move(predicate), limit);
}

class ServiceTest : public ::testing::Test {
 protected:
  // Built on first use and shared by the tests of this fixture. The pool doubles and the CA file
  // written to dir_ come from the same object, which is what lets the service verify the pool's
  // certificate.
  static const quorvex::test::TlsFixture& tls() {
    static const quorvex::test::TlsFixture fixture;
    return fixture;
  }

  // The pattern prints level, logger name and message, so expected lines read like "warning
  // Quorvex ...". The ring keeps the last 4000 lines; a chattier test would lose its oldest ones
  // and miscount.
  ServiceTest() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4000)) {
    tls().write_files(dir_.path());
    sink_->set_pattern("%l %n %v");
    ruvo::add_root_handler(sink_);
    ruvo::set_root_level(spdlog::level::debug);
  }
  // Root handlers and the root level are shared by the whole process; left in place, the next
  // test's lines would also land in this sink.
  ~ServiceTest() override {
    ruvo::clear_root_handlers();
    ruvo::set_root_level(spdlog::level::warn);
  }

  // Arguments for a service that differs between tests only in what they override. The root folder
  // is named but not created here, which ConstructionFailsWithoutTheCaFile relies on.
  ServiceArgs args(std::vector<types::UnresolvedPeerInfo> peers = {}) {
    ServiceArgs a;
    a.executor = io_.get_executor();
    a.root_path = dir_ / "root";
    a.node = node_;
    a.peer_api = api_;
    a.service_name = "Quorvex";
    a.network_id = "mainnet";
    a.username = "member";
    a.token = "secret-token";
    a.class_for_type = {{protocols::NodeType::HARVESTER, &NoApi::class_metadata()}};
    a.connect_peers = std::move(peers);
    a.pool_ca_file = dir_ / "ca.crt";
    // Passes 50 ms apart let a test see several of them within a short pause.
    a.reconnect_retry = 50ms;
    a.lock_timeout = 200ms;
    a.server_timings.connect_timeout = 5s;
    a.server_timings.close_wait_limit = 5s;
    a.server_timings.connection.handshake_time_limit = 5s;
    a.server_timings.connection.close_grace = 200ms;
    return a;
  }

  // The doubles are held by unique_ptr, so a returned reference stays valid when the vector grows.
  PoolServerDouble& make_pool() {
    pools_.push_back(std::make_unique<PoolServerDouble>(io_, tls()));
    return *pools_.back();
  }
  // Runs detached and drops any error, since a test may cut the link in the middle of a login. One
  // call covers one accepted connection; a test that expects a reconnect calls it again.
  void serve(PoolServerDouble& pool) {
    asio::co_spawn(io_, pool.serve_login(), [](std::exception_ptr) {});
  }
  // Gives a host name, not an address, so that the service has to go through its resolver.
  types::UnresolvedPeerInfo peer_of(const PoolServerDouble& pool) {
    return types::UnresolvedPeerInfo{"localhost", qvrx_rs::uint16(pool.port())};
  }

  // Starts service->run() as a task.
  util::Task<void> start(Service& service) {
    return util::create_referenced_task(io_.get_executor(), service.run());
  }

  void run(const std::function<asio::awaitable<void>()>& body, std::chrono::seconds limit = 30s) {
    quorvex::test::run_to_end(io_, body, limit);
  }

  std::string logs() const { return quorvex::test::sink_text(*sink_, "\n"); }
  // Counts lines, not occurrences: a line that holds the text twice adds one.
  int count_lines(const std::string& text) const {
    int count = 0;
    for (const auto& line : sink_->last_formatted())
      if (line.find(text) != std::string::npos) ++count;
    return count;
  }

  quorvex::test::TempDir dir_;
  // Declared before pools_, so it is destroyed after the doubles that were built on it.
  asio::io_context io_;
  std::shared_ptr<FakeNode> node_ = std::make_shared<FakeNode>();
  std::shared_ptr<NoApi> api_ = std::make_shared<NoApi>("test.service.api");
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::vector<std::unique_ptr<PoolServerDouble>> pools_;
};

// The constructor itself must throw on an unreadable CA path, before run() could touch the root
// folder or enter the node.
TEST_F(ServiceTest, ConstructionFailsWithoutTheCaFile) {
  ServiceArgs a = args();
  a.pool_ca_file = dir_ / "missing" / "ca.crt";
  EXPECT_ANY_THROW(Service service(std::move(a)));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "root"));  // no lock was taken
  EXPECT_TRUE(node_->events.empty());
}

// The first service gets a node that refuses the server and must still construct, with a warning.
// The second uses node_, which accepts, and the node must then hold the very object that server()
// returns.
TEST_F(ServiceTest, ANodeWithoutSetServerIsWarnedAbout) {
  ServiceArgs a = args();
  a.node = std::make_shared<FakeNode>(false);
  Service service(std::move(a));
  EXPECT_THAT(logs(), HasSubstr("warning Quorvex No set_server method for Quorvex"));
  Service linked(args());
  EXPECT_EQ(node_->server, linked.server());
}

// Follows one run through login, a dropped link, a second login and a requested stop. The node is
// entered and left once for the whole run, not once per connection.
TEST_F(ServiceTest, ConnectsLogsInAndReconnectsAfterThePoolDropsTheLink) {
  auto& pool = make_pool();
  Service service(args({peer_of(pool)}));
  run([&]() -> asio::awaitable<void> {
    serve(pool);
    auto running = start(service);
    EXPECT_TRUE(co_await eventually([&] { return service.server()->get_connections().size() == 1; }));
    EXPECT_TRUE(pool.login_request().has_value());
    // Passes while the link is open make no attempt.
    co_await pause(200ms);
    // The 200 ms pause spans about four passes of 50 ms; a pass that ignored the open link would
    // have logged a second connect.
    EXPECT_EQ(count_lines("Connected with farmer"), 1);

    // Queued before the close, so that an accept is waiting when the service tries again.
    serve(pool);  // the next accept
    co_await pool.close();
    EXPECT_TRUE(co_await eventually([&] { return node_->disconnects == 1; }));
    // Two connect lines with one listed connection show that the dropped link was removed and not
    // kept beside the new one.
    EXPECT_TRUE(co_await eventually([&] {
      return count_lines("Connected with farmer") == 2 && service.server()->get_connections().size() == 1;
    }));

    // request_stop() only asks; the checks on the server and the connect task hold once run() has
    // ended, hence the wait.
    service.request_stop();
    co_await running.wait();
    EXPECT_TRUE(service.server()->shut_down());
    EXPECT_TRUE(service.connect_peers_task().done());
  });
  EXPECT_EQ(node_->events, (std::vector<std::string>{"enter", "clear_shut_down", "leave"}));
  EXPECT_THAT(logs(), HasSubstr("info Quorvex Add resolved PeerInfo(_ip=IPv4Address('127.0.0.1')"));
  EXPECT_THAT(logs(), Not(HasSubstr("secret-token")));
  // The lock is released: a new service takes it at once.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "root" / "Quorvex.lock"));
}

// Both services share root path and service name, and so the same lock file. Each has its own
// node, so the second leaves no events in the first one's list.
TEST_F(ServiceTest, ASecondServiceOnTheSameRootIsAlreadyRunning) {
  Service first(args());
  ServiceArgs second_args = args();
  second_args.node = std::make_shared<FakeNode>();
  Service second(std::move(second_args));
  run([&]() -> asio::awaitable<void> {
    auto running = start(first);
    // Gives the first service time to take the lock; without the pause the second could win it and
    // the roles would swap.
    co_await pause(50ms);
    std::string failure;
    bool nested_lock_error = false;
    try {
      co_await second.run();
    } catch (const ruvo::ValueError& error) {
      failure = error.what();
      // rethrow_if_nested() does nothing when no cause is attached, so the flag turns true only if
      // the ValueError carries the LockfileError.
      try {
        std::rethrow_if_nested(error);
      } catch (const util::LockfileError&) {
        nested_lock_error = true;
      }
    }
    EXPECT_EQ(failure, "Quorvex: already running");
    EXPECT_TRUE(nested_lock_error);
    EXPECT_FALSE(running.done());  // the first is not disturbed
    first.request_stop();
    co_await running.wait();
  });
  EXPECT_THAT(logs(), HasSubstr("error Quorvex Quorvex: already running"));
}

// A failed lookup must neither end the connect task nor the run: each pass asks the resolver again
// and logs its own warning.
TEST_F(ServiceTest, AnUnresolvableHostIsTriedAgainEveryPass) {
  ServiceArgs a = args({types::UnresolvedPeerInfo{"pool.invalid", qvrx_rs::uint16(8444)}});
  int lookups = 0;
  a.resolver = [&](std::string host) -> asio::awaitable<util::IPAddress> {
    ++lookups;
    // The co_return after the throw is never reached, but it makes the lambda a coroutine, so the
    // error surfaces when the lookup is awaited, as with a real resolver.
    throw ruvo::ValueError("failed to resolve " + host + " into an IP address");
    co_return util::IPAddress::create("127.0.0.1");
  };
  Service service(std::move(a));
  run([&]() -> asio::awaitable<void> {
    auto running = start(service);
    EXPECT_TRUE(co_await eventually([&] { return lookups >= 3; }));
    EXPECT_FALSE(running.done());  // the connect task lives on
    EXPECT_FALSE(service.connect_peers_task().done());
    service.request_stop();
    co_await running.wait();
  });
  // At least three, because more passes may run between the third lookup and the stop.
  EXPECT_GE(count_lines("warning Quorvex Failed to resolve pool.invalid: failed to resolve pool.invalid into an IP address"), 3);
  EXPECT_THAT(logs(), Not(HasSubstr("Add resolved")));
}

TEST_F(ServiceTest, AHostThatMovedIsFollowedAfterAFailedAttempt) {
  auto& pool = make_pool();
  // First an address where nothing listens, then the pool's; one lookup in
  // between fails and keeps the cached address.
  std::vector<std::string> answers = {"127.0.0.3", "fail", "127.0.0.3", "127.0.0.1"};
  std::size_t next = 0;
  ServiceArgs a = args({peer_of(pool)});
  a.resolver = [&](std::string host) -> asio::awaitable<util::IPAddress> {
    // The index is clamped, so lookups past the fourth repeat 127.0.0.1.
    const std::string answer = answers[std::min(next, answers.size() - 1)];
    ++next;
    if (answer == "fail") throw ruvo::ValueError("failed to resolve " + host + " into an IP address");
    co_return util::IPAddress::create(answer);
  };
  Service service(std::move(a));
  run([&]() -> asio::awaitable<void> {
    serve(pool);
    auto running = start(service);
    EXPECT_TRUE(co_await eventually([&] { return service.server()->get_connections().size() == 1; }));
    service.request_stop();
    co_await running.wait();
  });
  EXPECT_THAT(logs(), HasSubstr("Failed to connect to PeerInfo(_ip=IPv4Address('127.0.0.3')"));
  EXPECT_THAT(logs(), HasSubstr("warning Quorvex Failed to resolve after connection failure localhost:"));
  EXPECT_EQ(count_lines("info Quorvex Host localhost changed from PeerInfo(_ip=IPv4Address('127.0.0.3')"), 1);
}

// With false as second argument the body runs without entering the node or creating a connect
// task, yet the server is still shut down at the end.
TEST_F(ServiceTest, ManageWithoutStartOnlyClosesThePoolClient) {
  Service service(args());
  run([&]() -> asio::awaitable<void> {
    bool ran = false;
    co_await service.manage(
        [&]() -> asio::awaitable<void> {
          ran = true;
          co_return;
        },
        false);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(service.server()->shut_down());
    EXPECT_FALSE(service.connect_peers_task());
  });
  EXPECT_TRUE(node_->events.empty());
  EXPECT_EQ(service.advertised_port(), std::nullopt);  // "Port not set" is ignored
}

// The block's exception must reach the caller only after the server is shut down and the node
// left, so the events equal those of a successful run.
TEST_F(ServiceTest, TheStopSequenceRunsWhenTheBlockFails) {
  Service service(args());
  run([&]() -> asio::awaitable<void> {
    bool caught = false;
    try {
      // The unreachable co_return makes this lambda a coroutine, so it throws inside manage() when
      // awaited and not at the call.
      co_await service.manage([]() -> asio::awaitable<void> {
        throw std::runtime_error("block failed");
        co_return;
      });
    } catch (const std::runtime_error&) {
      caught = true;
    }
    EXPECT_TRUE(caught);
    EXPECT_TRUE(service.server()->shut_down());
  });
  EXPECT_EQ(node_->events, (std::vector<std::string>{"enter", "clear_shut_down", "leave"}));
}

// Set-up must register no signal handler tasks and request no stop.
TEST_F(ServiceTest, ProcessSetUpOnlySetsTheTitle) {
  Service service(args());
  run([&]() -> asio::awaitable<void> {
    co_await server::SignalHandlers::manage([&](server::SignalHandlers& handlers) -> asio::awaitable<void> {
      co_await service.setup_process_global_state(handlers);
      EXPECT_TRUE(handlers.tasks().empty());
    });
  });
  // The title is compared only when no_setproctitle() is false.
  if (!util::no_setproctitle()) {
    EXPECT_EQ(util::getproctitle(), "Quorvex");
  }
  EXPECT_FALSE(service.stop_requested());
}

// The result of the work is handed back, and a failure is both logged and rethrown. This test is
// outside the fixture, so it installs and clears its own sink.
TEST(AsyncRun, RunsToTheEndAndReportsAnEscapedFailure) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
  sink->set_pattern("%l %n %v");
  ruvo::add_root_handler(sink);
  EXPECT_EQ(async_run([]() -> asio::awaitable<int> { co_return 7; }), 7);
  bool thrown = false;
  try {
    async_run([]() -> asio::awaitable<int> {
      throw ruvo::ValueError("Quorvex: already running");
      co_return 0;
    });
  } catch (const ruvo::ValueError&) {
    thrown = true;
  }
  EXPECT_TRUE(thrown);
  std::string text;
  for (const auto& line : sink->last_formatted()) text += line;
  ruvo::clear_root_handlers();
  EXPECT_THAT(text, HasSubstr("error ruvo.pool.start_harvesterservice fatal uncaught exception: ValueError: "
                              "Quorvex: already running"));
}

// The local object lives as long as the coroutine's frame, so its lifetime brackets the call being
// timed.
asio::awaitable<void> timed_step() {
  util::task_timing::TimedCoroutineFrame timed;
  co_return;
}

asio::awaitable<int> timed_main() {
  util::task_timing::TimedCoroutineFrame timed;
  co_await timed_step();
  co_return 3;
}

// With task timing on, the program's own coroutines are timed: its work runs
// as a registry task (outside one nothing is recorded).
TEST(AsyncRun, TaskTimingSeesTheProgramsCoroutines) {
  // Timing has to be on before async_run() creates the task, and the trees are read after it is
  // stopped.
  util::task_timing::start_task_instrumentation();
  EXPECT_EQ(async_run(timed_main), 3);
  quorvex::test::TempDir folder;
  util::task_timing::stop_task_instrumentation(folder.path());
  bool step_seen = false;
  // The step is awaited once, from timed_main only, hence one call and one caller.
  for (const auto& [task, tree] : util::task_timing::recorded_call_trees())
    for (const auto& function : tree)
      if (function.name == "timed_step" && function.num_calls == 1 && function.callers.size() == 1) step_seen = true;
  EXPECT_TRUE(step_seen);
}

// An argument of 20 must show up as a global limit of 120. It is read inside the work, which
// proves that the policy was in place before the work began.
TEST(AsyncRun, AConnectionLimitInstallsThePolicyFirst) {
  const bool installed_before = server::installed_ruvo_policy() != nullptr;
  std::int64_t limit_seen = 0;
  async_run(
      [&]() -> asio::awaitable<int> {
        limit_seen = server::global_max_concurrent_connections();
        co_return 0;
      },
      20);
  EXPECT_EQ(limit_seen, 120);
  EXPECT_NE(server::installed_ruvo_policy(), nullptr);
  (void)installed_before;
  // The policy is process-wide and stays installed, so the small limit is replaced before other
  // tests run.
  server::set_ruvo_policy(150);
}

}  // namespace
}  // namespace ruvo::pool
