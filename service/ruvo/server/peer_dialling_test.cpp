// run_dial's close of the client session: a failure of the close is logged,
// and only our own cancellation of the dial passes.

#include "ruvo/server/peer_dialling.hpp"

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include "ruvo/util/errors.hpp"
#include "ruvo/util/task_referencer.hpp"
#include "support/io_test_loop.hpp"
#include "support/log_capture.hpp"

namespace ruvo::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A close that fails with `failure` at once (none: it succeeds).
asio::awaitable<void> close_ending_with(boost::system::error_code failure) {
  if (failure) throw boost::system::system_error(failure);
  co_return;
}

// A close that waits until it is cancelled.
asio::awaitable<void> close_until_cancelled(std::shared_ptr<bool> reached) {
  *reached = true;
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::use_awaitable);
}

// The steps of a dial that succeeded and left its session for the clean-up.
asio::awaitable<bool> connected_with(SessionCloser closer, DialAttempt& attempt) {
  attempt.session = std::move(closer);
  co_return true;
}

struct SessionCloseCase {
  const char* name;
  boost::system::error_code failure;  // how the close ends by itself
  bool cancelled_by_us;               // the dial is cancelled while the close waits
};
void PrintTo(const SessionCloseCase& c, std::ostream* os) { *os << c.name; }

class SessionCloseTest : public ::testing::TestWithParam<SessionCloseCase> {};

// A close that fails by itself, "Operation canceled" of a session gone with
// its peer included, is logged, and the dial's result stands; our own
// cancellation ends the dial without a line.
TEST_P(SessionCloseTest, AFailedCloseIsLoggedAndOnlyOurCancellationPasses) {
  const SessionCloseCase& c = GetParam();
  const std::string name = std::string("ruvo.server.dialling.") + c.name;
  quorvex::test::LogCapture capture(name);
  const Logger log = ruvo::get_logger(name);
  asio::io_context io;
  const auto reached = std::make_shared<bool>(false);
  SessionCloser closer;
  if (c.cancelled_by_us) {
    closer = [reached] { return close_until_cancelled(reached); };
  } else {
    closer = [failure = c.failure] { return close_ending_with(failure); };
  }
  DialSteps steps = [closer](DialAttempt& attempt) { return connected_with(closer, attempt); };
  util::Task<bool> dial =
      util::create_referenced_task(io.get_executor(), run_dial(log, "peer", false, 10, std::move(steps)),
                                   std::string("dial"));
  std::exception_ptr outcome;
  bool result = false;
  quorvex::test::run_to_end(
      io,
      [&]() -> asio::awaitable<void> {
        if (c.cancelled_by_us) {
          const auto waiting = [&] { return *reached; };
          EXPECT_TRUE(co_await quorvex::test::eventually(waiting, 10s));
          dial.cancel();
        }
        try {
          result = co_await dial.wait();
        } catch (...) {
          outcome = std::current_exception();
        }
      },
      30s);
  ASSERT_TRUE(dial.done());
  const std::size_t lines = capture.count_starting(spdlog::level::warn, "Exception closing session: ");
  if (c.cancelled_by_us) {
    EXPECT_TRUE(util::is_cancellation(outcome));
    EXPECT_TRUE(dial.cancelled());
    EXPECT_EQ(lines, 0u);
    return;
  }
  EXPECT_FALSE(outcome) << dial.text();
  EXPECT_TRUE(result);
  EXPECT_EQ(lines, c.failure ? 1u : 0u);
  if (c.failure) {
    EXPECT_EQ(capture.count(c.failure.message()), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Dialling, SessionCloseTest,
    ::testing::Values(SessionCloseCase{"closed", {}, false},
                      SessionCloseCase{"peer_gone", asio::error::operation_aborted, false},
                      SessionCloseCase{"reset", asio::error::connection_reset, false},
                      SessionCloseCase{"our_cancellation", {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ruvo::server
