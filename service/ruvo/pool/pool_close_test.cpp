// The service with its real harvester against the TLS pool double: the pool
// link closes (the pool closes it, or sends a frame that makes the harvester
// close it) while a request's handler is half-way, its work held on the
// lookup pool until the close has gone through. The harvester must live on,
// log in again after its wait between connection passes and farm on.

#include <gtest/gtest.h>

#include "base/logger.hpp"
#include "ruvo/pool/pool_close_rig.hpp"
#include "support/log_capture.hpp"

namespace ruvo::pool {
namespace {

using namespace std::chrono_literals;
using namespace test;

TEST(PoolCloseWhileAnswering, TheHarvesterLogsInAgainAndFarmsOnForEveryHandler) {
  asio::io_context io;
  // The pool connections log here.
  LogCapture connection_log("ruvo.pool.harvester_server");
  PoolCloseRig rig(io);
  struct Case {
    HeldRequest request;
    PoolClose close;
  };
  const std::vector<Case> cases = {
      {HeldRequest::signage_point, PoolClose::drop}, {HeldRequest::signage_point, PoolClose::bad_frame},
      {HeldRequest::signatures, PoolClose::drop},    {HeldRequest::signatures, PoolClose::bad_frame},
      {HeldRequest::plot_list, PoolClose::drop},     {HeldRequest::plot_list, PoolClose::bad_frame},
  };
  run_on(
      io,
      [&]() -> asio::awaitable<void> {
        rig.start();
        auto failure = co_await rig.farming(1, 1);
        EXPECT_EQ(failure, std::nullopt);
        std::size_t logins = 1;
        for (const Case& c : cases) {
          if (failure) break;
          SCOPED_TRACE(std::string(name_of(c.request)) + ", " + name_of(c.close));
          failure = co_await rig.close_while_answering(c.request, c.close);
          EXPECT_EQ(failure, std::nullopt);
          ++logins;
          if (!failure) failure = co_await rig.farming(logins, static_cast<int>(logins));
          EXPECT_EQ(failure, std::nullopt);
          EXPECT_FALSE(rig.running().done());
        }
        EXPECT_EQ(rig.disconnects(), static_cast<int>(cases.size()));
        co_await rig.stop();
      }(),
      600s);
  EXPECT_FALSE(rig.running().exception()) << "the service ended with an error";
  // No handler failed (a failed one is logged "Exception: ... closing
  // connection" or "... while closing connection").
  EXPECT_EQ(connection_log.count("closing connection"), 0u);
}

}  // namespace
}  // namespace ruvo::pool
