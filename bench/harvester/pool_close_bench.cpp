// Pool closes while requests are answered, many in a row: the service with
// its real harvester farms two small plots for the TLS pool double on
// loopback; each round holds one handler's lookup work (signage point,
// signature request, plot list, in turn), closes the link (the pool closes
// it, or sends a frame that makes the harvester close it, in turn), lets the
// work go, and waits until the harvester has logged in again, synced its
// plots and answered a signage point. Prints the closes survived and the
// time they took. QUORVEX_BENCH_CLOSES sets the count (200).
//
// A main with figures (not Google Benchmark): one run is one long sequence.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/logger.hpp"
#include "ruvo/pool/pool_close_rig.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using ruvo::pool::test::HeldRequest;
using ruvo::pool::test::PoolClose;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main() {
  ruvo::set_root_level(spdlog::level::critical);
  const int closes = std::getenv("QUORVEX_BENCH_CLOSES") ? std::atoi(std::getenv("QUORVEX_BENCH_CLOSES")) : 200;
  auto start = Clock::now();
  (void)ruvo::pool::test::shared_plots();
  std::printf("two k=18 plots made in %.2f s\n", seconds_since(start));

  asio::io_context io;
  int survived = 0;
  std::string failure;
  double closing_seconds = 0;
  {
    ruvo::pool::test::PoolCloseRig rig(io);
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          rig.start();
          auto step = co_await rig.farming(1, 1);
          const auto closing = Clock::now();
          constexpr HeldRequest requests[] = {HeldRequest::signage_point, HeldRequest::signatures,
                                              HeldRequest::plot_list};
          for (int i = 0; i < closes && !step; ++i) {
            const HeldRequest request = requests[i % 3];
            const PoolClose close = (i / 3) % 2 == 0 ? PoolClose::drop : PoolClose::bad_frame;
            step = co_await rig.close_while_answering(request, close);
            if (!step) step = co_await rig.farming(static_cast<std::size_t>(i) + 2, i + 2);
            if (step) {
              *step = std::string(ruvo::pool::test::name_of(request)) + ", " + ruvo::pool::test::name_of(close) +
                      ": " + *step;
            } else {
              ++survived;
            }
          }
          closing_seconds = seconds_since(closing);
          if (step) failure = *step;
          co_await rig.stop();
          done = true;
        },
        [&](std::exception_ptr error) {
          done = true;
          if (!error) return;
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            failure = e.what();
          }
        });
    while (!done) {
      io.restart();
      io.run_for(std::chrono::milliseconds(50));
    }
  }
  std::printf("closes while a request was answered: %d of %d survived in %.1f s (%.0f ms per close, with the\n"
              "new login after the %lld ms wait between connection passes, the plot-list sync and one signage "
              "point)\n",
              survived, closes, closing_seconds, survived > 0 ? closing_seconds * 1000.0 / survived : 0.0,
              static_cast<long long>(ruvo::pool::test::PoolCloseRig::reconnect_retry.count()));
  if (!failure.empty()) std::printf("stopped: %s\n", failure.c_str());
  return failure.empty() ? 0 : 1;
}
