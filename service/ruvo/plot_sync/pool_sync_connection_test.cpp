// The sender driving a real pool link: WSRuvoConnection2 wrapped by
// pool_sync_connection, over a TLS WebSocket on loopback to the pool double,
// which answers plot-sync messages at once, with errors, never or late. The
// link is wired as the harvester wires it: the pool's harvester_handshake
// hands the link to the sender and starts it, every plot_sync_response goes
// to set_response, and the link's close stops the sender and closes it in a
// task of its own. Refresh passes run on a thread of their own.

#include "ruvo/plot_sync/pool_sync_connection.hpp"

#include <ostream>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/error_kinds.hpp"
#include "ruvo/plot_sync/plot_sync_test_support.hpp"
#include "ruvo/server/beast_ws_transport.hpp"
#include "ruvo/server/pool_ws_connection.hpp"
#include "ruvo/util/batches.hpp"
#include "ruvo/util/task_referencer.hpp"
#include "support/pool_double/pool_double.hpp"
#include "support/tls_fixture.hpp"

namespace ruvo::plot_sync::test {
namespace {

namespace asio = boost::asio;
using boost::asio::awaitable;
using protocols::NodeType;
using quorvex::test::PlotSyncAnswer;
using quorvex::test::PoolDouble;
using server::WSRuvoConnection2;
using T = ProtocolMessageTypes;

#define CO_ASSERT(condition)                             \
  do {                                                   \
    if (!(condition)) {                                  \
      ADD_FAILURE() << "assertion failed: " #condition; \
      co_return;                                         \
    }                                                    \
  } while (false)

// The harvester's handlers of the two pool messages the sync needs.
class LinkApi final : public server::ApiProtocol {
 public:
  explicit LinkApi(Sender& sender) : sender_(sender), log_(ruvo::get_logger("test.plot_sync.link")) {}

  awaitable<void> harvester_handshake(pool::HarvesterHandshake, WSRuvoConnection2& peer) {
    auto connection = std::static_pointer_cast<WSRuvoConnection2>(peer.shared_from_this());
    sender_.set_connection(pool_sync_connection(std::move(connection)));
    co_await sender_.start();
    ++handshakes;
  }
  awaitable<void> plot_sync_response(pool::PlotSyncResponse response) {
    (void)sender_.set_response(response);
    co_return;
  }

  static const server::ApiMetadata& class_metadata() {
    static const server::ApiMetadata metadata = server::ApiMetadata::of<LinkApi>({
        RUVO_API_HANDLER(LinkApi, harvester_handshake),
        RUVO_API_HANDLER(LinkApi, plot_sync_response),
    });
    return metadata;
  }
  const Logger& log() const override { return log_; }
  const server::ApiMetadata& metadata() const override { return class_metadata(); }
  bool ready() const override { return true; }

  int handshakes = 0;

 private:
  Sender& sender_;
  Logger log_;
};

// One refresh pass as the plot manager reports it from its thread: the
// removed plots leave the table first, the new ones join it batch by batch.
// A pass cut short (a stop of the refreshing) ends after its first batch
// without sync_done, as the plot manager's does.
struct Pass {
  std::vector<plotting::PlotInfo> added;
  std::vector<std::string> removed;
  bool cut_short = false;
};

void run_pass(Sender& sender, FakePlotSource& source, const Pass& pass) {
  const auto count = static_cast<std::int64_t>(source.filenames().size() + pass.added.size() - pass.removed.size());
  sender.sync_start(count, source.initial_refresh());
  for (const auto& name : pass.removed) source.remove_plot(name);
  if (pass.added.empty()) sender.process_batch({}, 0);
  for (const auto& batch : util::to_batches(pass.added, source.refresh_batch_size())) {
    source.add_plots(batch.entries);
    sender.process_batch(batch.entries, batch.remaining);
    if (pass.cut_short) break;
  }
  if (!pass.cut_short) {
    std::vector<std::filesystem::path> removed(pass.removed.begin(), pass.removed.end());
    sender.sync_done(removed, 0.5);
  }
  source.set_initial(false);
}

// Runs the pass on a thread of its own and waits for it without holding the
// event loop: a pass that waited for the pool would never end here.
awaitable<bool> on_refresh_thread(Sender& sender, FakePlotSource& source, Pass pass) {
  std::atomic<bool> done{false};
  std::exception_ptr error;
  std::thread thread([&] {
    try {
      run_pass(sender, source, pass);
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
  });
  const bool ended = co_await eventually([&] { return done.load(); }, 5000ms, "the refresh pass to end");
  if (!ended) sender.stop();  // lets a waiting pass go, so the thread can be joined
  thread.join();
  if (error) std::rethrow_exception(error);
  co_return ended;
}

const std::vector<T> kWholeSync{T::plot_sync_start,    T::plot_sync_loaded,  T::plot_sync_loaded,
                                T::plot_sync_loaded,   T::plot_sync_removed, T::plot_sync_invalid,
                                T::plot_sync_keys_missing, T::plot_sync_duplicates, T::plot_sync_done};

class PoolLinkSync : public ::testing::Test {
 protected:
  static const quorvex::test::TlsFixture& tls() {
    static const quorvex::test::TlsFixture fixture;
    return fixture;
  }

  PoolLinkSync() : client_tls_(tls().client_context()), pool_(io_, tls(), PoolDouble::Options{}) {
    source_.set_batch_size(2);
    asio::co_spawn(io_, pool_.serve(), asio::detached);
  }

  // Answers are quick on loopback: a generous response limit keeps retries
  // out of the tests that count messages; the pauses stay short.
  static SenderOptions options(std::chrono::milliseconds response_timeout = 5000ms,
                               std::chrono::milliseconds failure_pause = 50ms) {
    SenderOptions options;
    options.poll_interval = 5ms;
    options.response_timeout = response_timeout;
    options.failure_pause = failure_pause;
    return options;
  }

  void make_sender(SenderOptions sender_options = options()) {
    sender_ = std::make_unique<Sender>(source_, plotting::HarvestingMode::CPU, std::move(sender_options));
    api_ = std::make_unique<LinkApi>(*sender_);
  }

  // Runs `body` on the loop, then stops and closes the sender and the link.
  void run(std::function<awaitable<void>()> body, std::chrono::seconds limit = 60s) {
    bool done = false;
    std::exception_ptr failure;
    auto whole = [&]() -> awaitable<void> {
      std::exception_ptr error;
      try {
        co_await body();
      } catch (...) {
        error = std::current_exception();
      }
      sender_->stop();
      co_await sender_->await_closed();
      if (link_ && !link_->closed()) co_await link_->close();
      pool_.stop();
      if (error) std::rethrow_exception(error);
    };
    asio::co_spawn(io_, whole(), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < end) io_.run_for(20ms);
    ASSERT_TRUE(done) << "the test did not finish in time";
    io_.run_for(50ms);  // lets the closes finish
    if (failure) std::rethrow_exception(failure);
  }

  // Opens the link and logs in; the pool's harvester_handshake then starts
  // the sender (awaited here).
  awaitable<bool> connect() {
    const int handshakes = api_->handshakes;
    const server::BeastWsOptions ws_options;
    auto transport =
        co_await server::open_client_websocket(client_tls_, "127.0.0.1", pool_.port(), "/ws", 5000ms, ws_options);
    WSRuvoConnection2::CreateArgs args;
    args.local_type = NodeType::HARVESTER;
    args.ws = transport;
    args.api = api_.get();
    args.server_port = 0;
    args.log = ruvo::get_logger("test.plot_sync.connection");
    args.is_outbound = true;
    args.close_callback = [this](WSRuvoConnection2&, std::int64_t, bool closed_connection) -> awaitable<void> {
      if (closed_connection) co_return;
      sender_->stop();
      auto executor = co_await asio::this_coro::executor;
      util::create_referenced_task(executor, sender_->await_closed(), std::string("sender close"), true);
    };
    args.peer_id = "127.0.0.1";
    args.local_capabilities_for_handshake = protocols::default_capabilities(NodeType::HARVESTER);
    args.class_for_type = {{NodeType::FARMER, &LinkApi::class_metadata()}};
    args.session = transport->session_closer();
    link_ = WSRuvoConnection2::create(std::move(args));
    co_await link_->perform_handshake("mainnet", 0, NodeType::HARVESTER, "member", "token");
    co_return co_await eventually([&] { return api_->handshakes > handshakes; }, 5000ms, "the harvester handshake");
  }

  awaitable<bool> pass(Pass refresh) { co_return co_await on_refresh_thread(*sender_, source_, std::move(refresh)); }

  awaitable<bool> synced(int syncs, std::chrono::milliseconds limit = 5000ms) {
    co_return co_await eventually([&] { return pool_.completed_syncs() >= syncs && !sender_->sync_active(); }, limit,
                                  "the pool to acknowledge the sync");
  }

  std::vector<std::string> pool_plots() const {
    std::vector<std::string> out;
    for (const auto& [name, plot] : pool_.synced_plots()) out.push_back(name);
    return out;
  }

  // The message types the pool received from position `from` on.
  std::vector<T> received_from(std::size_t from) const {
    const auto& all = pool_.plot_sync_messages();
    return std::vector<T>(all.begin() + std::ptrdiff_t(std::min(from, all.size())), all.end());
  }

  asio::io_context io_;
  asio::ssl::context client_tls_;
  PoolDouble pool_;
  FakePlotSource source_;
  std::unique_ptr<Sender> sender_;
  std::unique_ptr<LinkApi> api_;
  std::shared_ptr<WSRuvoConnection2> link_;
  const TestPlots& plots_ = TestPlots::shared();
};

TEST_F(PoolLinkSync, AnInitialSyncAndAChangeSyncLandInOrderAndThePoolListMatches) {
  make_sender();
  source_.set_lists({"/plots/broken.planet"}, {"/plots/nokey.planet"}, {"/copies/a0.planet"});
  run([&]() -> awaitable<void> {
    CO_ASSERT(co_await connect());
    EXPECT_FALSE(sender_->sync_active());  // the initial refresh reports every plot itself
    const Pass initial{plots_.infos("/plots/a", 5), {}};
    CO_ASSERT(co_await pass(initial));
    CO_ASSERT(co_await synced(1));
    EXPECT_EQ(pool_.plot_sync_messages(), kWholeSync);
    const auto& ids = pool_.plot_sync_identifiers();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(ids[i].sync_id, ids[0].sync_id) << i;
      EXPECT_EQ(ids[i].message_id.value(), i);
    }
    const auto first = pool_.plot_sync_starts().at(0);
    EXPECT_TRUE(first.initial);
    EXPECT_EQ(first.last_sync_id.value(), 0u);
    EXPECT_EQ(first.plot_file_count.value(), 5u);
    EXPECT_EQ(first.harvesting_mode.value(), 1);
    EXPECT_EQ(pool_plots(), source_.filenames());
    const auto& plot = pool_.synced_plots().at("/plots/a3.planet");
    EXPECT_EQ(plot.plot_public_key, plots_.plot_key());
    EXPECT_EQ(plot.pool_public_key, plots_.pool_key());
    EXPECT_EQ(plot.file_size.value(), 1000u);
    EXPECT_EQ(plot.time_modified.value(), 1'600'000'000u);
    EXPECT_EQ(plot.size.value(), 18);
    EXPECT_EQ(sender_->last_sync_id(), ids[0].sync_id);

    // The next pass reports only what changed, and names the sync before it.
    const std::size_t before = pool_.plot_sync_messages().size();
    const Pass change{plots_.infos("/plots/b", 1), {"/plots/a1.planet"}};
    CO_ASSERT(co_await pass(change));
    CO_ASSERT(co_await synced(2));
    EXPECT_EQ(received_from(before),
              (std::vector<T>{T::plot_sync_start, T::plot_sync_loaded, T::plot_sync_removed, T::plot_sync_invalid,
                              T::plot_sync_keys_missing, T::plot_sync_duplicates, T::plot_sync_done}));
    const auto second = pool_.plot_sync_starts().at(1);
    EXPECT_FALSE(second.initial);
    EXPECT_EQ(second.last_sync_id, ids[0].sync_id);
    EXPECT_NE(second.identifier.sync_id, ids[0].sync_id);
    EXPECT_EQ(pool_plots(), source_.filenames());
    EXPECT_EQ(pool_.synced_plots().count("/plots/a1.planet"), 0u);
  });
}

// Refusals that no recovery covers: the sender throws the sync away and
// sends the whole table again as a new initial sync.
struct Refusal {
  const char* name;
  // The pool's error for the refused message; `sync_id` is the refused one's.
  std::optional<pool::PlotSyncIdentifier> (*expected)(qvrx_rs::uint64 sync_id);
};
// Test names show the case, not a byte dump.
void PrintTo(const Refusal& value, std::ostream* os) { *os << value.name; }

class UnrecoverableRefusal : public PoolLinkSync, public ::testing::WithParamInterface<Refusal> {};

TEST_P(UnrecoverableRefusal, ThrowsTheSyncAwayAndSendsTheWholeTableAgain) {
  make_sender();
  std::optional<qvrx_rs::uint64> refused_sync;
  // The first sync's removed message (id 4) is refused once.
  pool_.options().plot_sync_check = [&](T type, const pool::PlotSyncIdentifier& identifier)
      -> std::optional<pool::PlotSyncError> {
    if (refused_sync || type != T::plot_sync_removed) return std::nullopt;
    refused_sync = identifier.sync_id;
    return pool::PlotSyncError{qvrx_rs::int16(2), "refused", GetParam().expected(identifier.sync_id)};
  };
  run([&]() -> awaitable<void> {
    CO_ASSERT(co_await connect());
    const Pass initial{plots_.infos("/plots/a", 5), {}};
    CO_ASSERT(co_await pass(initial));
    CO_ASSERT(co_await synced(1));
    CO_ASSERT(refused_sync.has_value());
    const auto& starts = pool_.plot_sync_starts();
    CO_ASSERT(starts.size() == 2u);
    EXPECT_EQ(starts[0].identifier.sync_id, *refused_sync);
    EXPECT_NE(starts[1].identifier.sync_id, *refused_sync);
    EXPECT_TRUE(starts[1].initial);
    EXPECT_EQ(starts[1].last_sync_id.value(), 0u);
    EXPECT_EQ(starts[1].plot_file_count.value(), 5u);
    // Start, three loaded and the refused removed; then the whole sync anew.
    EXPECT_EQ(received_from(5), kWholeSync);
    EXPECT_EQ(pool_plots(), source_.filenames());
  });
}

INSTANTIATE_TEST_SUITE_P(
    PoolLinkSync, UnrecoverableRefusal,
    ::testing::Values(
        Refusal{"NoExpectedIdentifier", [](qvrx_rs::uint64) { return std::optional<pool::PlotSyncIdentifier>(); }},
        Refusal{"ExpectsAMessageBeyondTheQueue",
                [](qvrx_rs::uint64 sync_id) {
                  return std::optional(pool::PlotSyncIdentifier{qvrx_rs::uint64(0), sync_id, qvrx_rs::uint64(9)});
                }},
        Refusal{"ExpectsAnotherSync",
                [](qvrx_rs::uint64 sync_id) {
                  return std::optional(pool::PlotSyncIdentifier{qvrx_rs::uint64(0),
                                                                qvrx_rs::uint64(sync_id.value() + 7),
                                                                qvrx_rs::uint64(1)});
                }}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(PoolLinkSync, APoolThatRefusesEverythingGetsFreshSyncsUntilItAnswersAgain) {
  make_sender();
  pool_.options().plot_sync = PlotSyncAnswer::error;
  run([&]() -> awaitable<void> {
    CO_ASSERT(co_await connect());
    const Pass initial{plots_.infos("/plots/a", 3), {}};
    CO_ASSERT(co_await pass(initial));
    CO_ASSERT(co_await eventually([&] { return pool_.plot_sync_starts().size() >= 3; }));
    const auto& starts = pool_.plot_sync_starts();
    for (std::size_t i = 0; i < starts.size(); ++i) {
      EXPECT_TRUE(starts[i].initial);
      EXPECT_EQ(starts[i].last_sync_id.value(), 0u);
      // Late answers for the sync just thrown away cannot pass for the new one's.
      if (i > 0) {
        EXPECT_NE(starts[i].identifier.sync_id, starts[i - 1].identifier.sync_id);
      }
    }
    EXPECT_EQ(pool_.completed_syncs(), 0);
    EXPECT_TRUE(pool_plots().empty());

    pool_.options().plot_sync = PlotSyncAnswer::accept;
    CO_ASSERT(co_await synced(1));
    EXPECT_EQ(pool_plots(), source_.filenames());
  });
}

TEST_F(PoolLinkSync, ErrorsNamingTheExpectedMessageAreRecoveredWithinTheSync) {
  make_sender();
  // The pool lost message 2 the first time message 3 arrives, and claims
  // to expect nothing more when the done message first arrives.
  bool rewound = false;
  bool done_refused = false;
  pool_.options().plot_sync_check = [&](T type, const pool::PlotSyncIdentifier& identifier)
      -> std::optional<pool::PlotSyncError> {
    if (!rewound && identifier.message_id.value() == 3) {
      rewound = true;
      return pool::PlotSyncError{qvrx_rs::int16(2), "lost one",
                                 pool::PlotSyncIdentifier{qvrx_rs::uint64(0), identifier.sync_id, qvrx_rs::uint64(2)}};
    }
    if (!done_refused && type == T::plot_sync_done) {
      done_refused = true;
      return pool::PlotSyncError{qvrx_rs::int16(0), "nothing more",
                                 pool::PlotSyncIdentifier{qvrx_rs::uint64(0), qvrx_rs::uint64(0), qvrx_rs::uint64(0)}};
    }
    return std::nullopt;
  };
  run([&]() -> awaitable<void> {
    CO_ASSERT(co_await connect());
    const Pass initial{plots_.infos("/plots/a", 5), {}};
    CO_ASSERT(co_await pass(initial));
    CO_ASSERT(co_await eventually([&] { return done_refused && !sender_->sync_active(); }));
    EXPECT_EQ(pool_.plot_sync_starts().size(), 1u);  // no reset
    std::vector<std::uint64_t> message_ids;
    for (const auto& identifier : pool_.plot_sync_identifiers()) {
      EXPECT_EQ(identifier.sync_id, pool_.plot_sync_starts()[0].identifier.sync_id);
      message_ids.push_back(identifier.message_id.value());
    }
    EXPECT_EQ(message_ids, (std::vector<std::uint64_t>{0, 1, 2, 3, 2, 3, 4, 5, 6, 7, 8}));
    // The refused done still ended the sync on our side: the next one names it.
    EXPECT_EQ(sender_->last_sync_id(), pool_.plot_sync_starts()[0].identifier.sync_id);
    const Pass change{plots_.infos("/plots/b", 1), {}};
    CO_ASSERT(co_await pass(change));
    CO_ASSERT(co_await synced(1));
    const auto next = pool_.plot_sync_starts().back();
    EXPECT_FALSE(next.initial);
    EXPECT_EQ(next.last_sync_id, pool_.plot_sync_starts()[0].identifier.sync_id);
    EXPECT_EQ(pool_plots(), source_.filenames());
  });
}

TEST_F(PoolLinkSync, ASilentPoolNeverHoldsUpRefreshesAndGetsTheSameMessageUntilItAnswers) {
  make_sender(options(200ms));
  pool_.options().plot_sync = PlotSyncAnswer::silent;
  run([&]() -> awaitable<void> {
    CO_ASSERT(co_await connect());
    const Pass initial{plots_.infos("/plots/a", 3), {}};
    CO_ASSERT(co_await pass(initial));
    CO_ASSERT(co_await eventually([&] { return pool_.plot_sync_messages().size() >= 3; }));
    for (const auto& identifier : pool_.plot_sync_identifiers()) {
      EXPECT_EQ(identifier.sync_id, pool_.plot_sync_identifiers()[0].sync_id);
      EXPECT_EQ(identifier.message_id.value(), 0u);
    }
    for (const auto type : pool_.plot_sync_messages()) EXPECT_EQ(type, T::plot_sync_start);
    // Further passes while the pool is silent end at once, and queue no pile.
    const Pass change{plots_.infos("/plots/b", 2), {"/plots/a0.planet"}};
    CO_ASSERT(co_await pass(change));
    const Pass another_change{plots_.infos("/plots/c", 1), {}};
    CO_ASSERT(co_await pass(another_change));
    EXPECT_TRUE(sender_->sync_active());
    EXPECT_LE(sender_->message_count(), kWholeSync.size());

    const std::size_t before = pool_.plot_sync_messages().size();
    pool_.options().plot_sync = PlotSyncAnswer::accept;
    CO_ASSERT(co_await synced(1));
    EXPECT_EQ(pool_plots(), source_.filenames());
    const auto last = pool_.plot_sync_starts().back();
    EXPECT_TRUE(last.initial);
    EXPECT_EQ(last.plot_file_count.value(), 5u);
    EXPECT_GT(pool_.plot_sync_messages().size(), before);
  });
}

// Late answers. Within the response limit an answer acknowledges its
// message and nothing goes out twice. An answer that comes after the wait
// gave up, while the loop pauses before sending the message again, still
// acknowledges it: a pool whose answers always land in that pause must not
// get the same message for ever.
struct Lateness {
  const char* name;
  std::chrono::milliseconds delay;
  std::chrono::milliseconds response_timeout;
  std::chrono::milliseconds failure_pause;
  bool within_limit;
};
// Test names show the case, not a byte dump.
void PrintTo(const Lateness& value, std::ostream* os) { *os << value.name; }

class LateAnswers : public PoolLinkSync, public ::testing::WithParamInterface<Lateness> {};

TEST_P(LateAnswers, AcknowledgeTheirMessage) {
  make_sender(options(GetParam().response_timeout, GetParam().failure_pause));
  pool_.options().plot_sync = PlotSyncAnswer::delay;
  pool_.options().plot_sync_delay = GetParam().delay;
  run([&]() -> awaitable<void> {
    CO_ASSERT(co_await connect());
    const Pass initial{plots_.infos("/plots/a", 5), {}};
    CO_ASSERT(co_await pass(initial));
    CO_ASSERT(co_await synced(1, 20000ms));
    EXPECT_EQ(pool_plots(), source_.filenames());
    if (GetParam().within_limit) {
      EXPECT_EQ(pool_.plot_sync_messages(), kWholeSync);
    }
    for (const auto& start : pool_.plot_sync_starts())
      EXPECT_EQ(start.identifier.sync_id, pool_.plot_sync_starts()[0].identifier.sync_id);  // never reset
  });
}

INSTANTIATE_TEST_SUITE_P(PoolLinkSync, LateAnswers,
                         ::testing::Values(Lateness{"WithinTheLimit", 150ms, 5000ms, 50ms, true},
                                           Lateness{"InThePauseBeforeTheResend", 250ms, 150ms, 200ms, false}),
                         [](const ::testing::TestParamInfo<Lateness>& info) { return std::string(info.param.name); });

TEST_F(PoolLinkSync, AClosedLinkStopsTheSyncUntilTheNextHandshake) {
  make_sender();
  run([&]() -> awaitable<void> {
    CO_ASSERT(co_await connect());
    const Pass initial{plots_.infos("/plots/a", 3), {}};
    CO_ASSERT(co_await pass(initial));
    CO_ASSERT(co_await synced(1));

    co_await pool_.drop_link();
    CO_ASSERT(co_await eventually([&] { return !sender_->has_task() && !sender_->stop_requested(); }, 5000ms,
                                  "the sender to close"));
    EXPECT_TRUE(link_->closed());
    // A pass while no link is up sends nothing.
    const std::size_t before = pool_.plot_sync_messages().size();
    const Pass while_down{plots_.infos("/plots/b", 2), {"/plots/a2.planet"}};
    CO_ASSERT(co_await pass(while_down));
    co_await sleep_for(100ms);
    EXPECT_EQ(pool_.plot_sync_messages().size(), before);

    // The next handshake sends the whole table as an initial sync.
    CO_ASSERT(co_await connect());
    CO_ASSERT(co_await synced(2));
    EXPECT_EQ(pool_.links_served(), 2);
    const auto start = pool_.plot_sync_starts().back();
    EXPECT_TRUE(start.initial);
    EXPECT_EQ(start.last_sync_id.value(), 0u);
    EXPECT_EQ(start.plot_file_count.value(), 4u);
    EXPECT_EQ(pool_plots(), source_.filenames());
  });
}

TEST_F(PoolLinkSync, AfterAPassCutShortByTheCloseTheNextHandshakeStillSendsTheTable) {
  make_sender();
  pool_.options().plot_sync = PlotSyncAnswer::silent;
  run([&]() -> awaitable<void> {
    CO_ASSERT(co_await connect());
    // The refreshing stops with the link: the pass never reports its end.
    const Pass cut_short{plots_.infos("/plots/a", 3), {}, true};
    CO_ASSERT(co_await pass(cut_short));
    CO_ASSERT(co_await eventually([&] { return !pool_.plot_sync_messages().empty(); }));
    co_await pool_.drop_link();
    CO_ASSERT(co_await eventually([&] { return !sender_->has_task() && !sender_->stop_requested(); }, 5000ms,
                                  "the sender to close"));

    pool_.options().plot_sync = PlotSyncAnswer::accept;
    CO_ASSERT(co_await connect());
    // No refresh pass comes before the plot manager's next interval: the
    // handshake alone must bring the pool the table.
    CO_ASSERT(co_await synced(1));
    const auto start = pool_.plot_sync_starts().back();
    EXPECT_TRUE(start.initial);
    EXPECT_EQ(start.plot_file_count.value(), 2u);
    EXPECT_EQ(pool_plots(), source_.filenames());
  });
}

}  // namespace
}  // namespace ruvo::plot_sync::test
