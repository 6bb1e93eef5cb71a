/*
 * Exercises the daemon client over loopback connections: request texts, matching of replies,
 * timeouts, lost links, start-up retries, and certificate and port checks. Most cases share a
 * fixture that starts a DaemonDouble, pick its script or reply hook, and then run a coroutine body
 * on the io_context the double also uses, so client and server make progress together. Once the
 * body has ended, the case inspects what the double recorded: texts, targets, sessions and refused
 * handshakes. Cases about stalled or refused connections use a bare TCP/TLS listener instead.
 * Failures are mostly compared by exact message, which makes those texts part of the tested
 * contract.
 */
#include "ruvo/daemon/client.hpp"

#include <regex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/ssl/context.hpp>

#include <gtest/gtest.h>

#include "base/error_kinds.hpp"
#include "ruvo/daemon/keychain_proxy.hpp"
#include "ruvo/server/tls_contexts.hpp"
#include "ruvo/util/json_util.hpp"
#include "support/daemon_double/daemon_double.hpp"
#include "support/io_test_loop.hpp"
#include "support/log_capture.hpp"
#include "support/test_paths.hpp"
#include "support/tls_fixture.hpp"

namespace ruvo::daemon {
namespace {

namespace asio = boost::asio;
using quorvex::test::DaemonDouble;
using quorvex::test::DaemonScript;

// Root must be the directory the double was built with: a client whose certificates come from
// another root belongs to another authority, and the two ends refuse each other.
std::shared_ptr<asio::ssl::context> client_context(const std::filesystem::path& root) {
  return std::make_shared<asio::ssl::context>(ruvo::server::ssl_context_for_client(
      root / "config/ssl/ca/private_ca.crt", root / "config/ssl/ca/private_ca.key",
      root / "config/ssl/daemon/private_daemon.crt", root / "config/ssl/daemon/private_daemon.key", false));
}

// The failure text of an awaitable that must fail.
template <class T>
asio::awaitable<std::string> failure_of(asio::awaitable<T> operation) {
  // Only std::exception is turned into text; anything else thrown leaves this coroutine and ends
  // the test body.
  try {
    // An Asio awaitable is move-only and does nothing until awaited, so the operation really
    // starts here, inside the try block. Its result is dropped.
    co_await std::move(operation);
  } catch (const std::exception& error) {
    co_return std::string(error.what());
  }
  // A marker rather than an empty string, so an unexpected success shows up readably in the failed
  // comparison.
  co_return std::string("(no failure)");
}

// Each test gets a new directory, loop and running double, so recorded texts and session counts
// start from nothing.
class DaemonClientTest : public ::testing::Test {
 protected:
  DaemonClientTest() : double_(io_, root_.path(), nullptr) { double_.start(); }

  // The body is a lambda coroutine whose captures live in the closure, not in the coroutine frame.
  // It is passed by reference and has to stay alive until the run ends, which holds for a
  // temporary in the calling expression.
  void run(const std::function<asio::awaitable<void>()>& body, std::chrono::seconds limit = std::chrono::seconds(20)) {
    quorvex::test::run_to_end(io_, body, limit);
  }

  // Connects without reading a configuration and without a validating ping. Nothing is sent on the
  // link by this step, so the first recorded text is the test's own first request.
  asio::awaitable<std::shared_ptr<DaemonProxy>> connect(DaemonLinkTiming timing = {}) {
    co_return co_await connect_to_daemon("127.0.0.1", double_.port(), kDefaultDaemonMaxMessageSize,
                                         client_context(root_.path()), 300, false, std::move(timing));
  }

  // Parses the text at that position in order of arrival; at() throws if fewer texts have come in.
  Json received(std::size_t index) const { return ruvo::util::parse_json(double_.received_texts().at(index)); }

  // Declaration order matters: double_ is built from root_ and io_, so both must come before it,
  // and they are then destroyed after it.
  quorvex::test::TempDir root_;
  asio::io_context io_;
  DaemonDouble double_;
};

TEST_F(DaemonClientTest, ValidatedProxyAsksForTheRootTargetWithTheExactPingText) {
  run([&]() -> asio::awaitable<void> {
    auto proxy = co_await connect_to_daemon_and_validate(root_.path(), double_.client_config());
    EXPECT_NE(proxy, nullptr);
    // EXPECT does not stop the body on a null proxy, hence the test before the call. ASSERT is no
    // option here because it expands to a plain return, which a coroutine may not contain.
    if (proxy) co_await proxy->close();
  });
  EXPECT_EQ(double_.targets(), std::vector<std::string>{"/"});
  // Has to be an ASSERT, since the next check indexes the first text.
  ASSERT_EQ(double_.received_texts().size(), 1u);
  // regex_match covers the whole text, so key order, spacing and the absence of further keys are
  // all checked. Only the request id varies: 64 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(double_.received_texts()[0],
                               std::regex(R"(\{"ack": false, "command": "ping", "data": \{\}, "destination": "daemon", )"
                                          R"("origin": "client", "request_id": "[0-9a-f]{64}"\})")))
      << double_.received_texts()[0];
}

// Each row gives the command name, the call that should produce it, and the exact JSON text of its
// data member. Optional arguments have their own rows: stop_service sends the same data with and
// without the 5, and an empty fingerprint list gives {} just as no list does.
TEST_F(DaemonClientTest, CommandsSendTheirExactData) {
  using Call = std::function<asio::awaitable<void>(DaemonProxy&)>;
  const std::vector<std::tuple<std::string, Call, std::string>> table = {
      {"get_version", [](DaemonProxy& p) -> asio::awaitable<void> { co_await p.get_version(); }, "{}"},
      {"get_network_info", [](DaemonProxy& p) -> asio::awaitable<void> { co_await p.get_network_info(); }, "{}"},
      {"start_service", [](DaemonProxy& p) -> asio::awaitable<void> { std::string name = "ruvo_harvester"; co_await p.start_service(std::move(name)); },
       R"({"service": "ruvo_harvester"})"},
      {"stop_service", [](DaemonProxy& p) -> asio::awaitable<void> { std::string name = "farmer"; co_await p.stop_service(std::move(name), 5); },
       R"({"service": "farmer"})"},
      {"stop_service", [](DaemonProxy& p) -> asio::awaitable<void> { std::string name = "farmer"; co_await p.stop_service(std::move(name)); },
       R"({"service": "farmer"})"},
      {"is_running", [](DaemonProxy& p) -> asio::awaitable<void> { std::string name = "farmer"; co_await p.is_running(std::move(name)); },
       R"({"service": "farmer"})"},
      {"is_keyring_locked", [](DaemonProxy& p) -> asio::awaitable<void> { co_await p.is_keyring_locked(); }, "{}"},
      {"unlock_keyring", [](DaemonProxy& p) -> asio::awaitable<void> { std::string pass = "pw-secret"; co_await p.unlock_keyring(std::move(pass)); },
       R"({"key": "pw-secret"})"},
      {"exit", [](DaemonProxy& p) -> asio::awaitable<void> { co_await p.exit(); }, "{}"},
      {"get_keys_for_plotting", [](DaemonProxy& p) -> asio::awaitable<void> { co_await p.get_keys_for_plotting(); },
       "{}"},
      {"get_keys_for_plotting",
       [](DaemonProxy& p) -> asio::awaitable<void> { std::vector<std::uint32_t> none; co_await p.get_keys_for_plotting(std::move(none)); },
       "{}"},
      {"get_keys_for_plotting",
       [](DaemonProxy& p) -> asio::awaitable<void> {
         // With two fingerprints the member appears, as [1, 2]; compare the empty list above,
         // which leaves it out altogether.
         std::vector<std::uint32_t> two{1, 2}; co_await p.get_keys_for_plotting(std::move(two));
       },
       R"({"fingerprints": [1, 2]})"},
  };
  // Created before the run so that it sees the lines logged while the unlock_keyring request is
  // sent.
  quorvex::test::LogCapture log("ruvo.daemon.client");
  run([&]() -> asio::awaitable<void> {
    auto proxy = co_await connect();
    // One call is awaited to its end before the next begins, so text i recorded by the double
    // belongs to row i. The checks below rely on this.
    for (const auto& [command, call, data] : table) co_await call(*proxy);
    co_await proxy->close();
  });
  // Stops here if a request is missing or extra, because the loop would otherwise compare shifted
  // rows or index past the end.
  ASSERT_EQ(double_.received_texts().size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Json request = received(i);
    EXPECT_EQ(request["command"], std::get<0>(table[i]));
    // The data is written out again before comparing, so the expected strings must follow
    // dict_to_json_str's spacing, with a blank after each colon and comma.
    EXPECT_EQ(ruvo::util::dict_to_json_str(request["data"]), std::get<2>(table[i])) << std::get<0>(table[i]);
  }
  // Two requests on one link need different ids, or their replies could not be told apart.
  EXPECT_NE(received(0)["request_id"], received(1)["request_id"]);
  // The passphrase does travel in the request, but no captured log line may contain it.
  for (const auto& line : log.lines()) EXPECT_EQ(line.text.find("pw-secret"), std::string::npos) << line.text;
}

// Replies are matched by request id and not by arrival. Two requests are in flight together, and
// each must receive the reply that names its own command.
TEST_F(DaemonClientTest, RepliesInReverseOrderReachTheirOwnRequests) {
  double_.options().script = DaemonScript::reverse_pairs;
  run([&]() -> asio::awaitable<void> {
    auto proxy = co_await connect();
    auto executor = co_await asio::this_coro::executor;
    std::optional<Json> first_reply;
    auto first = [&]() -> asio::awaitable<void> { first_reply = co_await proxy->get_version(); };
    // Spawned instead of awaited: waiting for the first reply here would keep the second request
    // from being sent, and the double would never have a pair to reverse.
    asio::co_spawn(executor, first, asio::detached);
    auto second = proxy->get_network_info();
    auto second_reply = co_await std::move(second);
    auto first_done = [&] { return first_reply.has_value(); };
    // The second reply may resume this body while the first request is still unfinished, so its
    // result is waited for before it is read.
    EXPECT_TRUE(co_await quorvex::test::eventually(first_done, std::chrono::seconds(5)));
    EXPECT_EQ(first_reply.value_or(Json())["command"], "get_version");
    EXPECT_EQ(second_reply["command"], "get_network_info");
    // Both entries must be gone from the table of waiting requests once their replies are
    // delivered.
    EXPECT_EQ(proxy->waiting_requests(), 0u);
    co_await proxy->close();
  });
}

TEST_F(DaemonClientTest, AReplyForAnIdNobodyWaitsForIsDropped) {
  double_.options().script = DaemonScript::unknown_id;
  run([&]() -> asio::awaitable<void> {
    auto proxy = co_await connect();
    // The stray reply must neither satisfy this ping nor break the link: the ping still gets its
    // own pong and the proxy stays connected.
    const Json reply = co_await proxy->ping();
    EXPECT_EQ(reply["data"]["value"], "pong");
    EXPECT_TRUE(proxy->connected());
    co_await proxy->close();
  });
}

TEST_F(DaemonClientTest, ASilentDaemonTimesTheRequestOutAndLeavesNoEntry) {
  double_.options().script = DaemonScript::silent;
  run([&]() -> asio::awaitable<void> {
    DaemonLinkTiming timing;
    // Shortened from the default so the timeout falls well within the run's 20 s limit.
    timing.reply_timeout = std::chrono::milliseconds(200);
    auto proxy = co_await connect(timing);
    // The request is built separately from sending it so that its id is known for the expected
    // message.
    auto request = proxy->format_request("ping", Json::object());
    const std::string text = co_await failure_of(proxy->get(request));
    EXPECT_EQ(text, "No response from daemon for request_id: " + request.request_id);
    // A timeout removes the waiting entry but leaves the link open; a slow answer to one request
    // is not treated as a lost connection.
    EXPECT_EQ(proxy->waiting_requests(), 0u);
    EXPECT_TRUE(proxy->connected());
    co_await proxy->close();
  });
}

TEST_F(DaemonClientTest, ADroppedLinkFailsWaitingRequestsAtOnce) {
  double_.options().script = DaemonScript::silent;
  run([&]() -> asio::awaitable<void> {
    auto proxy = co_await connect();  // the full 30 s reply limit
    auto executor = co_await asio::this_coro::executor;
    // Empty until the request has failed, so it serves both as the completion flag and as the
    // failure text.
    std::optional<std::string> waiting;
    auto request = [&]() -> asio::awaitable<void> { waiting = co_await failure_of(proxy->ping()); };
    asio::co_spawn(executor, request, asio::detached);
    // Both halves are needed: the text has reached the daemon and the proxy is waiting for its
    // reply. Dropping the link earlier would test a request that was never in flight.
    auto sent = [&] { return double_.received_texts().size() == 1 && proxy->waiting_requests() == 1; };
    EXPECT_TRUE(co_await quorvex::test::eventually(sent, std::chrono::seconds(5)));
    co_await double_.close_links();
    auto failed = [&] { return waiting.has_value(); };
    EXPECT_TRUE(co_await quorvex::test::eventually(failed, std::chrono::seconds(5)));
    EXPECT_EQ(waiting, "Websocket is not connected");
    // A request made after the drop fails with the same text as the one that was waiting, and it
    // too leaves no entry behind.
    EXPECT_EQ(co_await failure_of(proxy->ping()), "Websocket is not connected");
    EXPECT_EQ(proxy->waiting_requests(), 0u);
    co_await proxy->close();
  }, std::chrono::seconds(10));  // well inside the 30 s reply limit
}

// Used for printed parameters and for test name suffixes. GoogleTest accepts only letters, digits
// and underscores in such suffixes, so a new enumerator needs a case here: the fallback "?" would
// not be a valid name.
const char* script_name(DaemonScript script) {
  switch (script) {
    case DaemonScript::answer: return "answer";
    case DaemonScript::silent: return "silent";
    case DaemonScript::binary_frame: return "binary_frame";
    case DaemonScript::not_json: return "not_json";
    case DaemonScript::unknown_id: return "unknown_id";
    case DaemonScript::reverse_pairs: return "reverse_pairs";
    case DaemonScript::close_link: return "close_link";
    case DaemonScript::push_first: return "push_first";
    case DaemonScript::delay: return "delay";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}

}  // namespace
}  // namespace ruvo::daemon

namespace quorvex::test {
// Found by argument-dependent lookup, so test listings name the script.
void PrintTo(DaemonScript script, std::ostream* out) { *out << ruvo::daemon::script_name(script); }
}  // namespace quorvex::test

namespace ruvo::daemon {
namespace {

class BadFrames : public DaemonClientTest, public ::testing::WithParamInterface<DaemonScript> {};

// For each listed script the outcome is the same: the pending ping fails with the disconnected
// text and the proxy reports itself closed, well before the default reply limit could be the
// cause.
TEST_P(BadFrames, EndTheLinkAndFailTheRequestWithoutQuotingTheFrame) {
  double_.options().script = GetParam();
  quorvex::test::LogCapture log("ruvo.daemon.client");
  run([&]() -> asio::awaitable<void> {
    auto proxy = co_await connect();
    EXPECT_EQ(co_await failure_of(proxy->ping()), "Websocket is not connected");
    EXPECT_FALSE(proxy->connected());
    co_await proxy->close();
  }, std::chrono::seconds(10));
  // Checks every captured line for this run of digits, so a log message that copies the received
  // bytes would be caught.
  for (const auto& line : log.lines()) EXPECT_EQ(line.text.find("00112233"), std::string::npos) << line.text;
}

INSTANTIATE_TEST_SUITE_P(Scripts, BadFrames,
                         ::testing::Values(DaemonScript::binary_frame, DaemonScript::not_json,
                                           DaemonScript::push_first, DaemonScript::close_link),
                         [](const ::testing::TestParamInfo<DaemonScript>& info) {
                           return std::string(script_name(info.param));
                         });

// The member is read by truthiness, not as a strict boolean: 0, an empty string and a missing
// member count as false, while "x" counts as true. A reply with success false is not an answer at
// all and must throw, which the table marks with nullopt.
TEST_F(DaemonClientTest, BooleanQueriesReadTheTruthOfTheirMemberAndRefuseRefusals) {
  const std::vector<std::pair<Json, std::optional<bool>>> table = {
      {Json{{"is_running", true}}, true},     {Json{{"is_running", 0}}, false},
      {Json{{"is_running", ""}}, false},      {Json{{"is_running", "x"}}, true},
      {Json::object(), false},                {Json{{"success", false}, {"error", "no such service"}}, std::nullopt},
  };
  // Shared with the reply hook by reference, so it is declared outside the coroutine body and
  // outlives each call of the hook.
  std::size_t index = 0;
  // Answers with the row the loop is currently on, which keeps the reply and the expected value in
  // step.
  double_.options().reply_hook = [&](const std::string&, const Json&) -> std::optional<Json> { return table[index].first; };
  run([&]() -> asio::awaitable<void> {
    auto proxy = co_await connect();
    // Advances the outer index rather than a new variable. This is sound because each query is
    // awaited to its end before the index moves on.
    for (index = 0; index < table.size(); ++index) {
      if (table[index].second) {
        std::string name = "farmer";
        const bool running = co_await proxy->is_running(std::move(name));
        EXPECT_EQ(running, *table[index].second) << table[index].first.dump();
      } else {
        std::string name = "farmer";
        auto query = proxy->is_running(std::move(name));
        const std::string text = co_await failure_of(std::move(query));
        // The message joins the command name with the error member of the reply, so the daemon's
        // own reason reaches the caller.
        EXPECT_EQ(text, "is_running failed with error: no such service");
      }
    }
    co_await proxy->close();
  });
}

// Two doubles with separate roots stand for two authorities. Each attempt pairs the certificates
// of one with the address of the other, and both must give a null proxy.
TEST_F(DaemonClientTest, CertificatesOfAnotherAuthorityAreRefusedBothWays) {
  quorvex::test::TempDir other_root;
  DaemonDouble stranger(io_, other_root.path(), nullptr);
  stranger.start();
  testing::internal::CaptureStdout();
  run([&]() -> asio::awaitable<void> {
    // Our client's pair is not of the stranger's authority, and the
    // stranger's certificate is not of ours: both ends refuse.
    nlohmann::json config = stranger.client_config();
    EXPECT_EQ(co_await connect_to_daemon_and_validate(root_.path(), config), nullptr);
    config = double_.client_config();
    // The quiet flag suppresses the console line, so the two attempts together print it once, as
    // checked below.
    EXPECT_EQ(co_await connect_to_daemon_and_validate(other_root.path(), config, /*quiet=*/true), nullptr);
  });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Daemon not started yet\n");
  // Requires just one counted refusal from the two attempts, whichever server saw it. The firm
  // condition is the next one: no session was opened on either side.
  EXPECT_GE(stranger.refused_handshakes() + double_.refused_handshakes(), 1);
  EXPECT_EQ(stranger.sessions() + double_.sessions(), 0);
}

TEST_F(DaemonClientTest, ValidationWithoutPongOrConfigurationGivesNone) {
  // The reply reports success but carries no pong value. Validation must look at the value, so
  // this still gives a null proxy.
  double_.options().reply_hook = [](const std::string&, const Json&) -> std::optional<Json> {
    return Json{{"success", true}};
  };
  testing::internal::CaptureStdout();
  run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await connect_to_daemon_and_validate(root_.path(), double_.client_config()), nullptr);
    nlohmann::json config = double_.client_config();
    // Without this member the configuration is incomplete; the result is a null proxy again, not
    // an exception.
    config.erase("daemon_ssl");
    EXPECT_EQ(co_await connect_to_daemon_and_validate(root_.path(), config), nullptr);
  });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Daemon not started yet\n");
  EXPECT_EQ(double_.sessions(), 1);  // the configuration without daemon_ssl opened nothing
}

TEST_F(DaemonClientTest, StartGivesUpAfterOneAttemptOrFiveWithBackOff) {
  // Read before the double stops, so the address below is one where nothing is listening any
  // longer.
  const std::uint16_t port = double_.port();
  double_.stop();
  run([&]() -> asio::awaitable<void> {
    auto once = std::make_shared<DaemonProxy>(daemon_url("127.0.0.1", port), client_context(root_.path()), 300);
    // Called without an argument, start() makes a single attempt and reports its failure at once.
    EXPECT_EQ(co_await failure_of(once->start()), "Failed to connect to daemon");
    std::vector<long> sleeps;
    DaemonLinkTiming timing;
    // Replaces the real back-off wait by recording it. The five waits add up to 62 s, far over the
    // run's limit, yet take no time here.
    timing.sleep = [&](std::chrono::seconds s) -> asio::awaitable<void> {
      sleeps.push_back(static_cast<long>(s.count()));
      // Also makes the lambda a coroutine, which it must be to return an awaitable.
      co_return;
    };
    auto patient = std::make_shared<DaemonProxy>(daemon_url("127.0.0.1", port), client_context(root_.path()), 300);
    patient->set_timing(timing);
    EXPECT_EQ(co_await failure_of(patient->start(true)), "Failed to connect to daemon");
    // The wait doubles from 2 s to 32 s, one for each of the five failed attempts.
    EXPECT_EQ(sleeps, (std::vector<long>{2, 4, 8, 16, 32}));
    // A proxy that never connected refuses requests with the same text as one that lost its link.
    EXPECT_EQ(co_await failure_of(patient->ping()), "Websocket is not connected");
  });
}

// The double is running and reachable here, so the earlier close() is what makes start() fail.
// Closing is final: a later start() must not revive the proxy.
TEST_F(DaemonClientTest, AProxyClosedBeforeStartNeverOpens) {
  run([&]() -> asio::awaitable<void> {
    auto proxy = std::make_shared<DaemonProxy>(daemon_url("127.0.0.1", double_.port()), client_context(root_.path()), 300);
    co_await proxy->close();
    EXPECT_EQ(co_await failure_of(proxy->start()), "Failed to connect to daemon");
    EXPECT_FALSE(proxy->connected());
  });
  EXPECT_EQ(double_.sessions(), 0);
}

TEST(DaemonPortSetting, OnlyWholeNumbersFrom1To65535AreAPort) {
  // Covers both ends of the accepted range, 1 and 65535, and a value between them.
  for (const auto& [text, port] : std::vector<std::pair<const char*, int>>{{"1", 1}, {"55400", 55400}, {"65535", 65535}})
    EXPECT_EQ(daemon_port_setting(Json::parse(text)), port) << text;
  // Each text guards against a different slip: 65536 is one past the end, 18446744073709551615 is
  // the largest unsigned 64-bit value and becomes -1 if read as signed, 7000.5 must not be cut to
  // 7000, and a string or null must not be converted.
  for (const char* text : {"70000", "-1", "0", "65536", "18446744073709551615", "7000.5", "\"7000\"", "null"}) {
    try {
      (void)daemon_port_setting(Json::parse(text));
      ADD_FAILURE() << text << " was taken as a port";
    } catch (const ruvo::ValueError& error) {
      // The message repeats the setting as JSON text, so a string keeps its quotes: daemon_port
      // "7000" is not a port, and so on.
      EXPECT_EQ(std::string(error.what()), std::string("daemon_port ") + text + " is not a port (a whole number from 1 to 65535)");
    }
  }
}

TEST_F(DaemonClientTest, ValidationRefusesAPortOutOfRangeAndSaysWhy) {
  // 70000 would wrap to 4464, -1 to 65535; neither may open anything.
  for (const int bad : {70000, -1}) {
    nlohmann::json config = double_.client_config();
    config["daemon_port"] = bad;
    // Made anew for each value, so the count of 1 below applies to this value alone.
    quorvex::test::LogCapture log("ruvo.daemon.client");
    testing::internal::CaptureStdout();
    run([&]() -> asio::awaitable<void> { EXPECT_EQ(co_await connect_to_daemon_and_validate(root_.path(), config), nullptr); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Daemon not started yet\n");
    EXPECT_EQ(log.count("daemon_port " + std::to_string(bad) + " is not a port"), 1u) << bad;
  }
  EXPECT_EQ(double_.sessions(), 0);
}

// An exception from the caller's body is printed and absorbed, not passed on, and the connection
// is closed even then.
TEST_F(DaemonClientTest, AcquiredConnectionAbsorbsTheBodysFailureAndCloses) {
  std::shared_ptr<DaemonProxy> seen;
  testing::internal::CaptureStdout();
  run([&]() -> asio::awaitable<void> {
    auto body = [&](std::shared_ptr<DaemonProxy> proxy) -> asio::awaitable<void> {
      // Keeps a reference past the end of the call, so the proxy's state can still be examined
      // after the run.
      seen = proxy;
      throw ruvo::ValueError("body failed");
      // Never reached, but it makes the lambda a coroutine. The exception is then raised when the
      // body is awaited, not when it is called.
      co_return;
    };
    co_await acquire_connection_to_daemon(root_.path(), double_.client_config(), body);
  });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Exception occurred while communicating with the daemon: body failed\n");
  ASSERT_NE(seen, nullptr);
  EXPECT_FALSE(seen->connected());
}

// A loopback listener that is no daemon: it accepts TCP and then either
// never speaks (a daemon that hangs in its handshake) or completes the TLS
// handshake with a certificate of a test CA and closes (counting those).
class LoopbackListener {
 public:
  enum class Mode { mute, tls_then_close };

  // Port 0 lets the system choose a free port, which port() reports afterwards. The accept loop is
  // only spawned here; it runs once the io_context does.
  LoopbackListener(asio::io_context& io, Mode mode)
      : mode_(mode), tls_(tls_material_.server_context()),
        acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io, accept_loop(), asio::detached);
  }
  // Closing the acceptor cancels the pending accept; the sockets kept in mute mode are closed with
  // it.
  ~LoopbackListener() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (auto& socket : held_) socket.close(ignored);
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int handshakes() const { return handshakes_; }
  const quorvex::test::TlsFixture& tls_material() const { return tls_material_; }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      // Leaves without touching a member, which matters because a cancelled accept can complete
      // after the destructor has run.
      if (ec) co_return;
      if (mode_ == Mode::mute) {
        // The socket has to be kept: letting it go out of scope would close it, and the client
        // would see a closed connection instead of silence.
        held_.push_back(std::move(socket));
        continue;
      }
      // Lives for one round of the loop. Its destructor closes the connection after the handshake,
      // so the client finds nothing behind TLS.
      asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), tls_);
      auto [handshake_error] =
          co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      // A client that rejects the certificate ends the handshake with an error and is not counted.
      if (!handshake_error) ++handshakes_;
    }
  }

  Mode mode_;
  // Must stay above tls_, whose initializer takes the server context from it.
  quorvex::test::TlsFixture tls_material_;
  asio::ssl::context tls_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<asio::ip::tcp::socket> held_;
  int handshakes_ = 0;
};

TEST(DaemonProxyConnect, AnAttemptThatHangsEndsAtItsTimeLimit) {
  asio::io_context io;
  LoopbackListener mute(io, LoopbackListener::Mode::mute);
  quorvex::test::run_to_end(io, [&]() -> asio::awaitable<void> {
    DaemonLinkTiming timing;
    // TCP connects at once, since the listener accepts; the limit therefore has to cover the TLS
    // handshake as well, where this attempt gets stuck.
    timing.connect_timeout = std::chrono::milliseconds(300);
    auto proxy = std::make_shared<DaemonProxy>(daemon_url("127.0.0.1", mute.port()),
                                               std::make_shared<asio::ssl::context>(mute.tls_material().client_context()),
                                               300);
    proxy->set_timing(timing);
    EXPECT_EQ(co_await failure_of(proxy->start()), "Failed to connect to daemon");
  }, std::chrono::seconds(10));
}

TEST(DaemonProxyConnect, AKeychainProxyClosedDuringItsFirstAttemptStopsAtOnce) {
  asio::io_context io;
  LoopbackListener mute(io, LoopbackListener::Mode::mute);
  quorvex::test::run_to_end(io, [&]() -> asio::awaitable<void> {
    // The full 30 s connect limit: only close() can end start() in time.
    auto proxy = std::make_shared<KeychainProxy>(
        get_logger("ruvo.daemon.keychain_proxy"), daemon_url("127.0.0.1", mute.port()),
        std::make_shared<asio::ssl::context>(mute.tls_material().client_context()));
    std::optional<std::string> started;
    auto start = [&]() -> asio::awaitable<void> { started = co_await failure_of(proxy->start()); };
    asio::co_spawn(co_await asio::this_coro::executor, start, asio::detached);
    // Gives start() time to get into its attempt. Without the pause, close() could come first and
    // the case would only show that a closed proxy does not start.
    co_await quorvex::test::pause(std::chrono::milliseconds(200));
    co_await proxy->close();
    auto ended = [&] { return started.has_value(); };
    EXPECT_TRUE(co_await quorvex::test::eventually(ended, std::chrono::seconds(3)));
    // The 30 seconds belong to the fixed message, not to the time taken: the wait above allows
    // only 3 s after close().
    EXPECT_EQ(started.value_or(""), "Could not reconnect to keychain service in 30 seconds.");
    EXPECT_FALSE(proxy->connected());
  }, std::chrono::seconds(10));
}

// close() while start() is under way, in each of the two places start()
// can wait: an attempt against a listener that never speaks TLS (with the
// full 30 s connect limit), and the back-off sleep after a refused attempt
// (a sleep of an hour). Only close() can end start() in time.
enum class StartWait { connect_attempt, back_off_sleep };

class CloseDuringStart : public ::testing::TestWithParam<StartWait> {};

TEST_P(CloseDuringStart, EndsStartAtOnce) {
  asio::io_context io;
  LoopbackListener mute(io, LoopbackListener::Mode::mute);
  std::uint16_t refusing_port = 0;
  {
    // Takes a free port, notes its number and gives it up at the end of the block, so that
    // connecting to it is refused straight away.
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    refusing_port = probe.local_endpoint().port();
  }
  // What start() touches is shared, not on this frame: a start() that close()
  // fails to end outlives the test's body.
  struct Seen {
    bool sleeping = false;
    std::optional<std::string> started;
  };
  // Held by value in the sleep hook and in the start coroutine, so either may run late without a
  // dangling reference.
  auto seen = std::make_shared<Seen>();
  quorvex::test::run_to_end(io, [&]() -> asio::awaitable<void> {
    const bool in_sleep = GetParam() == StartWait::back_off_sleep;
    DaemonLinkTiming timing;
    timing.sleep = [seen](std::chrono::seconds) -> asio::awaitable<void> {
      seen->sleeping = true;
      // Far longer than the run's limit, so the sleep cannot end by itself and let the test pass
      // by chance.
      co_await quorvex::test::pause(std::chrono::hours(1));
    };
    auto proxy = std::make_shared<DaemonProxy>(daemon_url("127.0.0.1", in_sleep ? refusing_port : mute.port()),
                                               std::make_shared<asio::ssl::context>(mute.tls_material().client_context()),
                                               300);
    proxy->set_timing(timing);
    // Called with true so that a refused attempt leads to the back-off sleep instead of an
    // immediate failure.
    auto start = [seen, proxy]() -> asio::awaitable<void> { seen->started = co_await failure_of(proxy->start(true)); };
    asio::co_spawn(co_await asio::this_coro::executor, start, asio::detached);
    // The sleep announces itself through the flag and can be waited for. A stalled connect gives
    // no such sign, hence the fixed pause in the other branch.
    if (in_sleep) {
      auto asleep = [seen] { return seen->sleeping; };
      EXPECT_TRUE(co_await quorvex::test::eventually(asleep, std::chrono::seconds(5)));
    } else {
      co_await quorvex::test::pause(std::chrono::milliseconds(200));
    }
    // Confirms that start() is still waiting; had it ended already, the checks after close() would
    // prove nothing.
    EXPECT_FALSE(seen->started.has_value());
    co_await proxy->close();
    auto ended = [seen] { return seen->started.has_value(); };
    EXPECT_TRUE(co_await quorvex::test::eventually(ended, std::chrono::seconds(5)));
    EXPECT_EQ(seen->started.value_or(""), "Failed to connect to daemon");
    EXPECT_FALSE(proxy->connected());
  }, std::chrono::seconds(15));
}

INSTANTIATE_TEST_SUITE_P(Waits, CloseDuringStart,
                         ::testing::Values(StartWait::connect_attempt, StartWait::back_off_sleep),
                         [](const auto& info) {
                           return info.param == StartWait::connect_attempt ? "ConnectAttempt" : "BackOffSleep";
                         });

TEST(DaemonProxyConnect, WithoutAContextTheDaemonMustChainToTheSystemRoots) {
  asio::io_context io;
  LoopbackListener listener(io, LoopbackListener::Mode::tls_then_close);
  quorvex::test::run_to_end(io, [&]() -> asio::awaitable<void> {
    // No context: the listener's certificate (of a test CA, not a system
    // root) is refused, so its TLS handshake never completes.
    auto bare = std::make_shared<DaemonProxy>(daemon_url("127.0.0.1", listener.port()), nullptr, 300);
    EXPECT_EQ(co_await failure_of(bare->start()), "Failed to connect to daemon");
    // Rules out that the failure came later, such as from the missing WebSocket: the attempt must
    // have stopped at the certificate.
    EXPECT_EQ(listener.handshakes(), 0);
    // A context that trusts the test CA gets through TLS (and then finds no
    // WebSocket there).
    auto trusting = std::make_shared<DaemonProxy>(
        daemon_url("127.0.0.1", listener.port()),
        std::make_shared<asio::ssl::context>(listener.tls_material().client_context()), 300);
    EXPECT_EQ(co_await failure_of(trusting->start()), "Failed to connect to daemon");
    // The server may finish its side after the client has already reported failure, so the count
    // is waited for. Exactly 1 also shows that the first proxy never completed a handshake.
    auto handshaken = [&] { return listener.handshakes() == 1; };
    EXPECT_TRUE(co_await quorvex::test::eventually(handshaken, std::chrono::seconds(5)));
  }, std::chrono::seconds(20));
}

// An IPv6 address contains colons itself, so brackets are needed to set it apart from the port;
// names and IPv4 addresses stay as they are.
TEST(DaemonUrl, BracketsIpv6Literals) {
  EXPECT_EQ(daemon_url("127.0.0.1", 7000), "wss://127.0.0.1:7000");
  EXPECT_EQ(daemon_url("::1", 55400), "wss://[::1]:55400");
  EXPECT_EQ(daemon_url("localhost", 1), "wss://localhost:1");
}

TEST(DaemonUrl, AMalformedUriIsAValueError) {
  // In turn: a scheme other than wss, no port, an unclosed bracket, a port above 65535, and an
  // empty host.
  for (const char* uri : {"ws://127.0.0.1:1", "wss://127.0.0.1", "wss://[::1:5", "wss://host:99999", "wss://:5"}) {
    auto proxy = std::make_shared<DaemonProxy>(uri, nullptr, 300);
    // No server is needed, because the address is rejected as a ValueError and not reported as a
    // failed connection. A wrong setting can thus be told from a daemon that is not running.
    EXPECT_THROW(quorvex::test::run_alone(proxy->start()), ruvo::ValueError) << uri;
  }
}

}  // namespace
}  // namespace ruvo::daemon
