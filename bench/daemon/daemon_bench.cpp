// The daemon link: the client (DaemonProxy / KeychainProxy) on the main
// thread, the daemon double with the keychain command server on a thread of
// its own, one loopback TLS WebSocket with client certificates between them.
//
//   ping_round_trip      one request outstanding; p50_us / p99_us counters
//   ping_64_outstanding  64 pings in flight; pings_per_s counter
//   key_fetch_secrets    get_key_for_fingerprint(private): the daemon's
//                        keyring read and derivation plus the client's
//                        rebuild; p50_us counter
//   keychain_server_alone  the daemon's share of that fetch: the command
//                        server's keyring read and derivations alone

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ruvo/daemon/client.hpp"
#include "ruvo/daemon/keychain_proxy.hpp"
#include "ruvo/daemon/keychain_server.hpp"
#include "ruvo/server/tls_contexts.hpp"
#include "ruvo/util/keychain.hpp"
#include "ruvo/util/keyring_wrapper.hpp"
#include "ruvo/util/os_passphrase_store.hpp"
#include "support/daemon_double/daemon_double.hpp"
#include "support/test_paths.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The daemon side, on its own thread.
class DaemonSide {
 public:
  // The order matters: the keyring path and passphrase store are set before a keychain is opened,
  // the config is written before the server and the double get the root, and the loop's thread
  // starts last, so set-up needs no locking.
  DaemonSide() {
    ruvo::util::KeyringWrapper::set_keys_root_path(keys_root_.path());
    // The factory reaches store_ through this object, so it can be used only while the object
    // lives.
    ruvo::util::set_os_passphrase_store_factory([this] { return store_.handle(); });
    std::filesystem::create_directories(root_.path() / "config");
    std::ofstream(root_.path() / "config" / "config.yaml") << "{}\n";
    server_ = std::make_shared<ruvo::daemon::KeychainServer>(root_.path());
    ruvo::util::Keychain keychain;
    // Fixed entropy gives the same key and fingerprint on every run; 32 bytes make a 24-word
    // mnemonic.
    fingerprint_ = keychain.add_private_key(ruvo::util::bytes_to_mnemonic(ruvo::Bytes(32, 0x5a))).get_g1().get_fingerprint();
    double_ = std::make_unique<quorvex::test::DaemonDouble>(io_, root_.path(), server_);
    double_->start();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~DaemonSide() {
    asio::post(io_, [this] { double_->stop(); });
    work_.reset();
    io_.stop();
    // The thread uses io_ and double_, so it must have ended before the members are destroyed.
    // Destroying a std::thread that is still joinable would end the process.
    thread_.join();
  }

  const std::filesystem::path& root() const { return root_.path(); }
  std::uint16_t port() const { return double_->port(); }
  std::uint32_t fingerprint() const { return fingerprint_; }

 private:
  // Members are destroyed in reverse order, so the double and the server go before the loop and
  // store they were built on, and the folders go last.
  quorvex::test::TempDir root_;
  quorvex::test::TempDir keys_root_;
  ruvo::util::InMemoryPassphraseStore store_;
  asio::io_context io_;
  // Keeps run() from returning while the loop has nothing to do between requests.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::shared_ptr<ruvo::daemon::KeychainServer> server_;
  std::unique_ptr<quorvex::test::DaemonDouble> double_;
  std::thread thread_;
  std::uint32_t fingerprint_ = 0;
};

// Built on the first call and kept until the process exits, so the benchmarks share one daemon,
// one keyring and one key. Each calls it ahead of its timed loop, which leaves the set-up out of
// the figures.
DaemonSide& daemon_side() {
  static DaemonSide side;
  return side;
}

std::shared_ptr<asio::ssl::context> client_context(const std::filesystem::path& root) {
  // The files are read from the daemon's own root, so the client presents the daemon's certificate
  // pair and the DaemonSide has to exist first.
  return std::make_shared<asio::ssl::context>(ruvo::server::ssl_context_for_client(
      root / "config/ssl/ca/private_ca.crt", root / "config/ssl/ca/private_ca.key",
      root / "config/ssl/daemon/private_daemon.crt", root / "config/ssl/daemon/private_daemon.key", false));
}

// Runs `body` on the client loop until it has ended.
void run(asio::io_context& io, std::function<asio::awaitable<void>()> body) {
  // A plain bool is enough: the completion handler that sets it runs inside run_one, on this same
  // thread.
  bool done = false;
  std::exception_ptr failure;
  // A coroutine lambda keeps its captures in the lambda object, not in its frame. That object is
  // the parameter body, which lives until this function returns and so outlasts the coroutine.
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  while (!done) io.run_one();
  // An exception thrown in the body surfaces here, in the caller, once the loop has been left.
  if (failure) std::rethrow_exception(failure);
}

// Takes its own copy to sort, so the caller's order stays. The rank is rounded down: for 5000
// values, 0.99 * 4999 = 4949.01 picks index 4949, leaving 50 slower ones above. No values give 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

template <class Proxy>
std::shared_ptr<Proxy> started(asio::io_context& io, std::shared_ptr<Proxy> proxy) {
  // Capturing the local proxy by reference works because run blocks until start has finished.
  run(io, [&]() -> asio::awaitable<void> { co_await proxy->start(); });
  return proxy;
}

void ping_round_trip(benchmark::State& state) {
  auto& side = daemon_side();
  asio::io_context io;
  auto proxy = started(io, std::make_shared<ruvo::daemon::DaemonProxy>(
                               ruvo::daemon::daemon_url("127.0.0.1", side.port()), client_context(side.root()), 300));
  std::vector<double> micros;
  for (auto _ : state) {
    const auto begin = Clock::now();
    run(io, [&]() -> asio::awaitable<void> { benchmark::DoNotOptimize(co_await proxy->ping()); });
    // Each round trip is kept, since percentiles can't be had from the mean the library reports.
    // The time includes spawning the coroutine.
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
  }
  state.counters["p50_us"] = percentile(micros, 0.50);
  state.counters["p99_us"] = percentile(micros, 0.99);
  // The proxy is closed while its loop can still be run; io is destroyed when the function
  // returns.
  run(io, [&]() -> asio::awaitable<void> { co_await proxy->close(); });
}
BENCHMARK(ping_round_trip)->Iterations(5000)->Unit(benchmark::kMicrosecond);

void ping_64_outstanding(benchmark::State& state) {
  auto& side = daemon_side();
  asio::io_context io;
  auto proxy = started(io, std::make_shared<ruvo::daemon::DaemonProxy>(
                               ruvo::daemon::daemon_url("127.0.0.1", side.port()), client_context(side.root()), 300));
  constexpr int kOutstanding = 64;
  for (auto _ : state) {
    run(io, [&]() -> asio::awaitable<void> {
      // Shared by the 64 coroutines without a lock, as they all run on the one client thread.
      int left = kOutstanding;
      auto executor = co_await asio::this_coro::executor;
      // The last reply wakes the batch (no polling that would take the
      // loop's thread from the link's own work).
      asio::steady_timer all_replied(executor, asio::steady_timer::time_point::max());
      for (int i = 0; i < kOutstanding; ++i) {
        // Captures the batch's locals by reference. They stay alive because the batch does not end
        // before left is 0.
        auto one = [&]() -> asio::awaitable<void> {
          benchmark::DoNotOptimize(co_await proxy->ping());
          // Nothing suspends between the decrement and the test, so exactly one reply sees zero.
          // The batch checks left before it waits, so a cancel that finds nobody waiting is not
          // lost.
          if (--left == 0) all_replied.cancel();
        };
        asio::co_spawn(executor, one, asio::detached);
      }
      while (left > 0) (void)co_await all_replied.async_wait(asio::as_tuple(asio::use_awaitable));
    });
  }
  // The library divides the total by the elapsed time: 300 rounds of 64 are 19200 pings.
  state.counters["pings_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kOutstanding), benchmark::Counter::kIsRate);
  run(io, [&]() -> asio::awaitable<void> { co_await proxy->close(); });
}
// Wall time, because the daemon's half of the work runs on another thread, which this thread's
// processor time would not show.
BENCHMARK(ping_64_outstanding)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

void key_fetch_secrets(benchmark::State& state) {
  auto& side = daemon_side();
  asio::io_context io;
  auto proxy = started(io, std::make_shared<ruvo::daemon::KeychainProxy>(
                               ruvo::get_logger("ruvo.daemon.keychain_proxy"),
                               ruvo::daemon::daemon_url("127.0.0.1", side.port()), client_context(side.root())));
  std::vector<double> micros;
  for (auto _ : state) {
    const auto begin = Clock::now();
    run(io, [&]() -> asio::awaitable<void> {
      auto key = co_await proxy->get_key_for_fingerprint(side.fingerprint(), true);
      // A reply without the key would time a different path, so it ends the run through run's
      // rethrow.
      if (!key) throw std::runtime_error("no key");
    });
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
  }
  state.counters["p50_us"] = percentile(micros, 0.50);
  // With 200 samples this is index 197, so only two fetches lie above it and the figure moves
  // easily from run to run.
  state.counters["p99_us"] = percentile(micros, 0.99);
  run(io, [&]() -> asio::awaitable<void> { co_await proxy->close(); });
}
BENCHMARK(key_fetch_secrets)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

// The daemon's share of the key fetch: the command server alone, on this
// thread, over the same keyring.
void keychain_server_alone(benchmark::State& state) {
  auto& side = daemon_side();
  // A second server object on the same root, called directly, so no socket or TLS is in the
  // figure. The keyring it reads was set up by daemon_side, which must be called first.
  ruvo::daemon::KeychainServer server(side.root());
  const ruvo::daemon::Json request{{"fingerprint", side.fingerprint()}, {"private", true}};
  for (auto _ : state) benchmark::DoNotOptimize(server.handle_command("get_key_for_fingerprint", request));
}
BENCHMARK(keychain_server_alone)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
