// The harvester's handlers against real k=18 plots and a pool link whose
// WebSocket is played by the test: handshake, signage points (filter,
// difficulty choice, bad values from the pool, timing), signature requests
// and the plot list.

#include "ruvo/pool/harvester_api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <future>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "qvrx_rs/bls/scalar.hpp"
#include "qvrxpos/disk_prover.hpp"
#include "qvrxpos/verifier.hpp"
#include "ruvo/consensus/default_constants.hpp"
#include "ruvo/plot_sync/exceptions.hpp"
#include "ruvo/plot_sync/sender.hpp"
#include "ruvo/plotting/manager.hpp"
#include "ruvo/pool/harvester.hpp"
#include "ruvo/pool/harvester_test_support.hpp"
#include "ruvo/protocols/farmer_protocol.hpp"

namespace ruvo::pool {
namespace {

namespace fs = std::filesystem;
using namespace test;

constexpr std::uint64_t kEveryQualityPasses = std::uint64_t{1} << 63;  // sub-slot iterations, a multiple of 64

NewSignagePointHarvester signage_point(std::uint8_t seed, std::uint8_t prefix_bits = 0, std::uint64_t difficulty = 1,
                                       std::uint64_t sub_slot_iters = kEveryQualityPasses,
                                       std::optional<PoolDifficulty> pool = std::nullopt) {
  return NewSignagePointHarvester{qvrx_rs::bytes32(ruvo::Bytes(32, seed)),
                                  qvrx_rs::uint64(difficulty),
                                  qvrx_rs::uint64(sub_slot_iters),
                                  qvrx_rs::uint8(3),
                                  qvrx_rs::bytes32(ruvo::Bytes(32, static_cast<std::uint8_t>(seed + 100))),
                                  pool,
                                  qvrx_rs::uint8(prefix_bits)};
}

// How many qualities the test plots hold for a signage point, asked of the
// provers directly.
std::size_t qualities_of(const NewSignagePointHarvester& sp, const TestPlot& plot) {
  const qvrxpos::DiskProver prover(plot.path.string());
  const auto challenge = types::blockchain_format::calculate_pos_challenge(plot.plot_id, sp.challenge_hash, sp.sp_hash);
  return prover.get_qualities_for_challenge(challenge.array()).size();
}

std::size_t qualities_of(const NewSignagePointHarvester& sp) {
  std::size_t n = 0;
  for (const auto& plot : shared_plots().plots) n += qualities_of(sp, plot);
  return n;
}

// A signage point seed at which both test plots have at least one quality.
std::uint8_t productive_seed() {
  static const std::uint8_t seed = [] {
    for (int s = 1; s < 250; ++s) {
      const auto sp = signage_point(static_cast<std::uint8_t>(s));
      bool all = true;
      for (const auto& plot : shared_plots().plots) all = all && qualities_of(sp, plot) > 0;
      if (all) return static_cast<std::uint8_t>(s);
    }
    ADD_FAILURE() << "no signage point with qualities on both plots";
    return std::uint8_t{1};
  }();
  return seed;
}

nlohmann::json harvester_config() {
  return {{"plots_refresh_parameter",
           {{"interval_seconds", 120}, {"retry_invalid_seconds", 1200}, {"batch_size", 300},
            {"batch_sleep_milliseconds", 1}}},
          {"num_threads", 4},
          {"parallel_read", true}};
}

// The messages one signage point sent, by kind.
struct Answers {
  std::vector<NewProofOfSpace> proofs;
  std::vector<protocols::FarmingInfo> farming_infos;
};

Answers decode(const std::vector<Message>& messages) {
  Answers answers;
  for (const auto& m : messages) {
    if (m.type.value() == protocols::message_type_value(T::new_proof_of_space))
      answers.proofs.push_back(util::from_bytes<NewProofOfSpace>(m.data));
    if (m.type.value() == protocols::message_type_value(T::farming_info))
      answers.farming_infos.push_back(util::from_bytes<protocols::FarmingInfo>(m.data));
  }
  return answers;
}

class HarvesterApiTest : public ::testing::Test {
 protected:
  HarvesterApiTest() {
    // This test's own plot folder: hard links of the shared plots.
    for (const auto& plot : shared_plots().plots) {
      fs::create_hard_link(plot.path, plot_folder_.path() / plot.path.filename());
      plots_.push_back(plot);
      plots_.back().path = fs::canonical(plot_folder_.path() / plot.path.filename());
    }
    write_config(root_.path(), plot_folder_.path());
  }

  ~HarvesterApiTest() override {
    if (harvester_) run_on(io_, [this]() -> asio::awaitable<void> {
      if (link_) co_await link_->close();
      co_await harvester_->manage_exit();
    }());
  }

  // Node, API and a logged-in pool link; the node's scope is entered.
  void make(HarvesterApiClocks clocks = {}) {
    harvester_ = std::make_unique<Harvester>(root_.path(), harvester_config(), consensus::DEFAULT_CONSTANTS());
    api_ = std::make_unique<HarvesterAPI>(*harvester_, std::move(clocks));
    socket_ = std::make_shared<FakePoolSocket>(io_.get_executor());
    run_on(io_, [this]() -> asio::awaitable<void> {
      co_await harvester_->manage_enter();
      link_ = co_await open_pool_link(socket_, *api_);
    }());
  }

  // The pool's handshake; waits until the plot table holds `plot_count` plots.
  void handshake(std::size_t plot_count) {
    socket_->push(protocols::make_msg(T::harvester_handshake, HarvesterHandshake{{keys().farmer_pk}, {keys().pool_pk}}));
    run_on(io_, [this, plot_count]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await eventually([&] { return harvester_->plot_manager().plot_count() == plot_count; }));
    }());
  }

  // The answers of one signage point, collected straight from the handler.
  Answers answer(const NewSignagePointHarvester& sp) {
    std::vector<Message> sent;
    const MessageSink sink = [&](Message m) -> asio::awaitable<bool> {
      sent.push_back(std::move(m));
      co_return true;
    };
    run_on(io_, api_->new_signage_point(sp, sink));
    return decode(sent);
  }

  // Sends `request` with a request id over the link and returns the reply.
  template <class Record>
  std::optional<Message> request(T type, const Record& record, std::uint16_t id,
                                 std::chrono::milliseconds wait = 10s) {
    Message message = protocols::make_msg(type, record);
    message.id = qvrx_rs::uint16(id);
    const std::size_t before = socket_->sent().size();
    socket_->push(message);
    std::optional<Message> reply;
    run_on(io_, [&]() -> asio::awaitable<void> {
      (void)co_await eventually(
          [&] {
            for (std::size_t i = before; i < socket_->sent().size(); ++i)
              if (socket_->sent()[i].id && socket_->sent()[i].id->value() == id) {
                reply = socket_->sent()[i];
                return true;
              }
            return false;
          },
          wait);
    }());
    return reply;
  }

  asio::io_context io_;
  quorvex::test::TempDir root_;
  quorvex::test::TempDir plot_folder_;
  std::vector<TestPlot> plots_;
  std::unique_ptr<Harvester> harvester_;
  std::unique_ptr<HarvesterAPI> api_;
  std::shared_ptr<FakePoolSocket> socket_;
  std::shared_ptr<server::WSRuvoConnection2> link_;
};

// ---- Handshake and the road of one signage point --------------------------------------

TEST_F(HarvesterApiTest, SignagePointsWaitForTheHandshakeWhichStartsRefreshAndSync) {
  make();
  const auto sp = signage_point(productive_seed());

  // No keys yet: no answer at all.
  socket_->push(protocols::make_msg(T::new_signage_point_harvester, sp));
  run_on(io_, sleep_for(300ms));
  EXPECT_TRUE(socket_->sent_of(T::farming_info).empty());
  EXPECT_TRUE(socket_->sent_of(T::new_proof_of_space).empty());
  EXPECT_FALSE(harvester_->plot_manager().public_keys_available());

  handshake(2);
  EXPECT_TRUE(harvester_->plot_manager().public_keys_available());
  run_on(io_, [this]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return !socket_->sent_of(T::plot_sync_done).empty(); }));
  }());
  EXPECT_EQ(socket_->sent_of(T::plot_sync_start).size(), 1u);
  ASSERT_FALSE(socket_->sent_of(T::plot_sync_loaded).empty());
  const auto loaded = util::from_bytes<PlotSyncPlotList>(socket_->sent_of(T::plot_sync_loaded).front().data);
  EXPECT_EQ(loaded.data.size(), 2u);

  // Through the connection's dispatch this time.
  socket_->push(protocols::make_msg(T::new_signage_point_harvester, sp));
  run_on(io_, [this]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return !socket_->sent_of(T::farming_info).empty(); }));
  }());
  const Answers answers = decode(socket_->sent());
  ASSERT_EQ(answers.farming_infos.size(), 1u);
  const auto& info = answers.farming_infos.front();
  EXPECT_EQ(info.challenge_hash, sp.challenge_hash);
  EXPECT_EQ(info.sp_hash, sp.sp_hash);
  EXPECT_EQ(info.passed.value(), 2u);
  EXPECT_EQ(info.total_plots.value(), 2u);
  EXPECT_EQ(info.proofs.value(), qualities_of(sp));
  ASSERT_EQ(answers.proofs.size(), qualities_of(sp));

  // Every proof verifies and names its plot; the farming report comes last.
  EXPECT_EQ(socket_->sent().back().type.value(), protocols::message_type_value(T::farming_info));
  for (const auto& proof : answers.proofs) {
    const std::string path_text = proof.plot_identifier.substr(64);
    const auto plot = std::find_if(plots_.begin(), plots_.end(), [&](const auto& p) { return p.path.string() == path_text; });
    ASSERT_NE(plot, plots_.end()) << path_text;
    EXPECT_EQ(proof.challenge_hash, sp.challenge_hash);
    EXPECT_EQ(proof.signage_point_index, sp.signage_point_index);
    EXPECT_EQ(proof.proof.challenge, types::blockchain_format::calculate_pos_challenge(plot->plot_id, sp.challenge_hash, sp.sp_hash));
    EXPECT_EQ(proof.proof.pool_public_key, keys().pool_pk);
    EXPECT_FALSE(proof.proof.pool_contract_puzzle_hash.has_value());
    EXPECT_EQ(proof.proof.plot_public_key, plot->plot_public_key);
    EXPECT_EQ(proof.proof.size.value(), 18);
    const ruvo::Bytes quality = qvrxpos::Verifier().validate_proof(plot->plot_id.array(), plot->k,
                                                                   proof.proof.challenge.array(), proof.proof.proof);
    EXPECT_EQ(qvrx_rs::bytes32(quality).hex(), proof.plot_identifier.substr(0, 64));
    EXPECT_FALSE(proof.include_source_signature_data);
    EXPECT_FALSE(proof.farmer_reward_address_override.has_value());
    EXPECT_FALSE(proof.fee_info.has_value());
  }
}

TEST_F(HarvesterApiTest, SignagePointOutcomes) {
  make();
  handshake(2);
  const std::uint8_t seed = productive_seed();
  const std::size_t qualities = qualities_of(signage_point(seed));
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    NewSignagePointHarvester sp;
    std::size_t passed;
    std::size_t proofs;
    std::size_t unknown_errors;  // plots lost to a value the formulas refuse
  };
  const std::vector<Case> cases = {
      {"every plot and quality passes", signage_point(seed), 2, qualities, 0},
      {"prefix bits that filter everything", signage_point(seed, 255), 0, 0, 0},
      {"an interval of one iteration", signage_point(seed, 0, 1, 64), 2, 0, 0},
      {"sub-slot iterations no multiple of 64", signage_point(seed, 0, 1, kEveryQualityPasses + 1), 2, 0, 2},
      {"required iterations beyond uint64", signage_point(seed, 0, max, kEveryQualityPasses), 2, 0, 2},
      {"the pool's lower difficulty is used", signage_point(seed, 0, max, 64, PoolDifficulty{qvrx_rs::uint64(1), qvrx_rs::uint64(kEveryQualityPasses)}), 2, qualities, 0},
      {"the pool's higher difficulty is not", signage_point(seed, 0, 1, kEveryQualityPasses, PoolDifficulty{qvrx_rs::uint64(max), qvrx_rs::uint64(64)}), 2, qualities, 0},
      {"equal difficulties keep the signage point's pair", signage_point(seed, 0, 1, kEveryQualityPasses, PoolDifficulty{qvrx_rs::uint64(1), qvrx_rs::uint64(64)}), 2, qualities, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log("ruvo.pool.harvester");
    const Answers answers = answer(c.sp);
    ASSERT_EQ(answers.farming_infos.size(), 1u);
    EXPECT_EQ(answers.farming_infos[0].passed.value(), c.passed);
    EXPECT_EQ(answers.farming_infos[0].total_plots.value(), 2u);
    EXPECT_EQ(answers.farming_infos[0].proofs.value(), c.proofs);
    EXPECT_EQ(answers.proofs.size(), c.proofs);
    EXPECT_EQ(log.count(spdlog::level::err, "Unknown error: "), c.unknown_errors);
    EXPECT_EQ(log.count(spdlog::level::info, "Found " + std::to_string(c.proofs) + " of " +
                                                  c.sp.challenge_hash.hex().substr(0, 10) + "_ " +
                                                  std::to_string(c.passed) + "/2 Time "),
              1u);
  }
}

TEST_F(HarvesterApiTest, LookupTimesAndTheEightSecondWarning) {
  // The monotonic clock: the start, the end of the filter pass, then one
  // reading per completed lookup.
  auto readings = std::make_shared<std::deque<double>>();
  make({[readings] {
          const double v = readings->front();
          if (readings->size() > 1) readings->pop_front();
          return v;
        },
        [] { return 1700000000.9; }});
  handshake(2);
  struct Case {
    double lookup_end;
    std::uint64_t lookup_time;
    std::size_t warnings;
  };
  for (const Case& c : {Case{0.0005, 500, 0}, Case{8.0, 8000000, 0}, Case{8.0312, 8031200, 2}}) {
    SCOPED_TRACE(c.lookup_end);
    *readings = {0.0, 0.0, c.lookup_end};
    LogCapture log("ruvo.pool.harvester");
    const Answers answers = answer(signage_point(productive_seed()));
    ASSERT_EQ(answers.farming_infos.size(), 1u);
    EXPECT_NEAR(static_cast<double>(answers.farming_infos[0].lookup_time.value()), static_cast<double>(c.lookup_time), 1.0);
    EXPECT_EQ(answers.farming_infos[0].timestamp.value(), 1700000000u);
    EXPECT_EQ(log.count(spdlog::level::warn, "This should be below 8 seconds to minimize risk of losing rewards."),
              c.warnings);
    if (c.warnings > 0) {
      EXPECT_EQ(log.count("Looking up qualities on " + plots_[0].path.string() + " took: 8.0312. "), 1u);
    }
  }
}

TEST_F(HarvesterApiTest, ASecondHandshakeFailsAndALostLinkStopsTheSyncUntilTheNextHandshake) {
  make();
  handshake(2);

  // The sender is running: the keys are replaced, then the handshake fails.
  const qvrx_rs::G1Element other_farmer = key_from_seed(9).get_g1();
  const HarvesterHandshake again{{other_farmer}, {keys().pool_pk}};
  run_on(io_, [&]() -> asio::awaitable<void> {
    try {
      co_await api_->harvester_handshake(again, *link_);
      ADD_FAILURE() << "a second handshake on a running sender was accepted";
    } catch (const plot_sync::AlreadyStartedError& error) {
      EXPECT_STREQ(error.what(), "Already started!");
    }
  }());
  EXPECT_EQ(harvester_->plot_manager().farmer_public_keys(), std::vector<qvrx_rs::G1Element>{other_farmer});

  // The link is lost: the sender stops and closes on its own task.
  run_on(io_, [&]() -> asio::awaitable<void> {
    co_await link_->close();
    co_await harvester_->on_disconnect(link_);
    EXPECT_TRUE(harvester_->plot_sync_sender().stop_requested());
    EXPECT_TRUE(co_await eventually([&] { return !harvester_->plot_sync_sender().has_task(); }));
  }());

  // A new link and its handshake start the sync again, with the plots kept.
  socket_ = std::make_shared<FakePoolSocket>(io_.get_executor());
  run_on(io_, [&]() -> asio::awaitable<void> { link_ = co_await open_pool_link(socket_, *api_); }());
  handshake(2);
  run_on(io_, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return !socket_->sent_of(T::plot_sync_start).empty(); }));
  }());
  EXPECT_TRUE(harvester_->plot_sync_sender().has_task());
}

// ---- Signature requests -----------------------------------------------------------------

TEST_F(HarvesterApiTest, SignatureRequestsSignWithThePlotsLocalKey) {
  make();
  handshake(2);
  const Answers answers = answer(signage_point(productive_seed()));
  ASSERT_FALSE(answers.proofs.empty());
  const NewProofOfSpace& proof = answers.proofs.front();
  const auto plot = std::find_if(plots_.begin(), plots_.end(),
                                 [&](const auto& p) { return p.path.string() == proof.plot_identifier.substr(64); });
  ASSERT_NE(plot, plots_.end());

  const qvrx_rs::bytes32 m1(ruvo::Bytes(32, 0xaa)), m2(ruvo::Bytes(32, 0xbb));
  const RequestSignatures request{proof.plot_identifier, qvrx_rs::bytes32(ruvo::Bytes(32, 7)),
                                  qvrx_rs::bytes32(ruvo::Bytes(32, 8)), {m1, m2, m1}, std::nullopt, std::nullopt};
  const auto reply = this->request(T::request_signatures, request, 41);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->type.value(), protocols::message_type_value(T::respond_signatures));
  const auto response = util::from_bytes<RespondSignatures>(reply->data);
  EXPECT_EQ(response.plot_identifier, request.plot_identifier);
  EXPECT_EQ(response.challenge_hash, request.challenge_hash);
  EXPECT_EQ(response.sp_hash, request.sp_hash);
  EXPECT_EQ(response.local_pk, plot->local_sk.get_g1());
  EXPECT_EQ(response.farmer_pk, keys().farmer_pk);
  EXPECT_FALSE(response.include_source_signature_data);
  ASSERT_EQ(response.message_signatures.size(), 3u);

  // The local share plus the farmer's share is the plot key's own signature.
  const qvrx_rs::PrivateKey plot_sk(qvrx_rs::bls::scalar_add(plot->local_sk.scalar(), keys().farmer_sk.scalar()));
  ASSERT_EQ(plot_sk.get_g1(), plot->plot_public_key);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& [message, signature] = response.message_signatures[i];
    EXPECT_EQ(message, request.messages[i]);
    EXPECT_EQ(signature, qvrx_rs::AugSchemeMPL::sign(plot->local_sk, message.view(), plot->plot_public_key));
    const auto farmer_share = qvrx_rs::AugSchemeMPL::sign(keys().farmer_sk, message.view(), plot->plot_public_key);
    EXPECT_EQ(signature + farmer_share, qvrx_rs::AugSchemeMPL::sign(plot_sk, message.view()));
  }

  // No messages: an empty answer; the same request twice: the same answer.
  RequestSignatures empty = request;
  empty.messages.clear();
  run_on(io_, [&]() -> asio::awaitable<void> {
    const auto none = co_await api_->request_signatures(empty);
    EXPECT_TRUE(none.has_value() && util::from_bytes<RespondSignatures>(none->data).message_signatures.empty());
    const auto again = co_await api_->request_signatures(request);
    EXPECT_TRUE(again.has_value() && again->data == reply->data);
  }());
}

TEST_F(HarvesterApiTest, SignatureRequestsForPlotsOutsideTheTableGetNoAnswer) {
  make();
  handshake(2);
  const std::string quality(64, 'a');
  const std::vector<std::pair<const char*, std::string>> identifiers = {
      {"a file that is no plot of the table", quality + (root_.path() / "config.yaml").string()},
      {"no path at all", quality},
      {"shorter than a quality", "abc"},
      {"a relative path of a plot's name", quality + plots_[0].path.filename().string()},
  };
  for (const auto& [name, identifier] : identifiers) {
    SCOPED_TRACE(name);
    LogCapture log("ruvo.pool.harvester");
    const RequestSignatures request{identifier, qvrx_rs::bytes32(), qvrx_rs::bytes32(), {qvrx_rs::bytes32()},
                                    std::nullopt, std::nullopt};
    run_on(io_, [&]() -> asio::awaitable<void> {
      EXPECT_FALSE((co_await api_->request_signatures(request)).has_value());
    }());
    EXPECT_EQ(log.count(spdlog::level::warn, "KeyError plot "), 1u);
  }
}

TEST_F(HarvesterApiTest, APlotReachedThroughALinkIsFoundAgainByItsTarget) {
  // The table holds the link's path, the identifier names the file behind it.
  quorvex::test::TempDir linked_folder;
  std::error_code link_error;
  fs::create_symlink(plots_[0].path, linked_folder.path() / "linked.planet", link_error);
  // mingw's std::filesystem (the Windows build) makes no symbolic links.
  if (link_error) GTEST_SKIP() << "no symbolic links here: " << link_error.message();
  write_config(root_.path(), linked_folder.path());
  make();
  handshake(1);
  const Answers answers = answer(signage_point(productive_seed()));
  ASSERT_FALSE(answers.proofs.empty());
  EXPECT_EQ(answers.proofs[0].plot_identifier.substr(64), plots_[0].path.string());
  const RequestSignatures request{answers.proofs[0].plot_identifier, qvrx_rs::bytes32(), qvrx_rs::bytes32(),
                                  {qvrx_rs::bytes32()}, std::nullopt, std::nullopt};
  run_on(io_, [&]() -> asio::awaitable<void> {
    const auto reply = co_await api_->request_signatures(request);
    EXPECT_TRUE(reply.has_value());
  }());
}

// ---- The event loop and the plot lock ------------------------------------------------

// Holds the plot manager's lock on a thread of its own until released; a
// safety limit of 5 s lets it give up, so that a handler that does wait on
// the loop cannot hang the test.
class PlotLockHolder {
 public:
  explicit PlotLockHolder(plotting::PlotManager& manager)
      : thread_([this, &manager] {
          std::lock_guard guard(manager);
          locked_.set_value();
          for (int i = 0; i < 500 && !release_.load(); ++i) std::this_thread::sleep_for(10ms);
          gave_up_ = !release_.load();
        }) {
    locked_.get_future().wait();
  }
  ~PlotLockHolder() {
    release();
    if (thread_.joinable()) thread_.join();
  }
  PlotLockHolder(const PlotLockHolder&) = delete;
  PlotLockHolder& operator=(const PlotLockHolder&) = delete;

  void release() { release_ = true; }
  bool gave_up() const { return gave_up_.load(); }
  void join() { thread_.join(); }

 private:
  std::promise<void> locked_;
  std::atomic<bool> release_{false};
  std::atomic<bool> gave_up_{false};
  std::thread thread_;  // last: it starts once the members it uses exist
};

// The plot lock is held over the whole table by a signage point's filter and
// by the plot listing, and the refresh takes it for every merge; with 10^5
// plots that is tens of milliseconds. A handler that took it on the event
// loop would hold up every connection for that long, so none does: with the
// lock held by another thread, the loop goes on and the handler finishes once
// the lock is free.
TEST_F(HarvesterApiTest, HandlersNeverHoldUpTheEventLoopForThePlotLock) {
  make();
  handshake(2);
  const Answers found = answer(signage_point(productive_seed()));
  ASSERT_FALSE(found.proofs.empty());
  const RequestSignatures signature_request{found.proofs[0].plot_identifier, qvrx_rs::bytes32(), qvrx_rs::bytes32(),
                                            {qvrx_rs::bytes32()}, std::nullopt, std::nullopt};

  struct Case {
    const char* name;
    std::function<asio::awaitable<bool>()> handler;  // true: the expected answer came
  };
  const std::vector<Case> cases = {
      {"signage point",
       [&]() -> asio::awaitable<bool> {
         std::vector<Message> sent;
         const MessageSink sink = [&](Message m) -> asio::awaitable<bool> {
           sent.push_back(std::move(m));
           co_return true;
         };
         const auto sp = signage_point(productive_seed());
         co_await api_->new_signage_point(sp, sink);
         co_return decode(sent).farming_infos.size() == 1;
       }},
      {"plot list",
       [&]() -> asio::awaitable<bool> {
         const RequestPlots request{};
         const Message reply = co_await api_->request_plots(request);
         co_return util::from_bytes<RespondPlots>(reply.data).plots.size() == 2;
       }},
      {"signature request",
       [&]() -> asio::awaitable<bool> {
         const auto reply = co_await api_->request_signatures(signature_request);
         co_return reply.has_value();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlotLockHolder holder(harvester_->plot_manager());
    bool loop_ran_while_locked = false;
    bool answered = false;
    run_on(io_, [&]() -> asio::awaitable<void> {
      const auto ticker = [&]() -> asio::awaitable<void> {
        co_await sleep_for(20ms);
        loop_ran_while_locked = !holder.gave_up();
        holder.release();
      };
      asio::co_spawn(co_await asio::this_coro::executor, ticker, asio::detached);
      answered = co_await c.handler();
    }());
    holder.join();
    EXPECT_TRUE(loop_ran_while_locked) << "the event loop waited for the plot lock";
    EXPECT_TRUE(answered);
  }
}

// A lost link stops the refresh and waits for its thread, which may be in
// the middle of a pass (the batch merge waits for the plot lock, the pass
// then saves the cache): the wait must not hold up the event loop.
TEST_F(HarvesterApiTest, ALostLinkWaitsForTheRefreshThreadOffTheEventLoop) {
  LogCapture pass_log("ruvo.plotting.manager");
  make();
  handshake(2);
  // The first pass must be over before the lock is taken: after its last
  // event it still cleans the cache under the plot lock and then notes its
  // end time, which would swallow the refresh triggered below.
  run_on(io_, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return pass_log.count("_refresh_task: total_result.loaded") > 0; }));
  }());
  LogCapture log("ruvo.pool.harvester");
  PlotLockHolder holder(harvester_->plot_manager());
  // A pass starts; after its "started" event it reads the table under the
  // plot lock, so it cannot end before the lock is free.
  harvester_->plot_manager().trigger_refresh();
  run_on(io_, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return log.count("_plot_refresh_callback: event started") > 0; }));
  }());
  bool loop_ran_while_waiting = false;
  run_on(io_, [&]() -> asio::awaitable<void> {
    const auto ticker = [&]() -> asio::awaitable<void> {
      co_await sleep_for(20ms);
      loop_ran_while_waiting = !holder.gave_up();
      holder.release();
    };
    asio::co_spawn(co_await asio::this_coro::executor, ticker, asio::detached);
    co_await link_->close();
    co_await harvester_->on_disconnect(link_);
  }());
  holder.join();
  EXPECT_TRUE(loop_ran_while_waiting) << "the event loop waited for the refresh thread";
}

// ---- Plot list ---------------------------------------------------------------------------

TEST_F(HarvesterApiTest, RequestPlotsListsTheTableAndTheFailedFiles) {
  { std::ofstream(plot_folder_.path() / "broken.planet") << "not a plot"; }
  make();
  handshake(2);
  const auto reply = request(T::request_plots, RequestPlots{}, 7);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->type.value(), protocols::message_type_value(T::respond_plots));
  const auto response = util::from_bytes<RespondPlots>(reply->data);
  ASSERT_EQ(response.plots.size(), 2u);
  for (const auto& listed : response.plots) {
    const auto plot = std::find_if(plots_.begin(), plots_.end(), [&](const auto& p) { return p.path.string() == listed.filename; });
    ASSERT_NE(plot, plots_.end()) << listed.filename;
    EXPECT_EQ(listed.size.value(), 18);
    EXPECT_EQ(listed.plot_id, plot->plot_id);
    EXPECT_EQ(listed.pool_public_key, keys().pool_pk);
    EXPECT_EQ(listed.plot_public_key, plot->plot_public_key);
    EXPECT_EQ(listed.file_size.value(), fs::file_size(plot->path));
    EXPECT_EQ(listed.compression_level, std::optional<qvrx_rs::uint8>(qvrx_rs::uint8(0)));
  }
  EXPECT_THAT(response.failed_to_open_filenames,
              ::testing::ElementsAre(fs::canonical(plot_folder_.path() / "broken.planet").string()));
  EXPECT_TRUE(response.no_key_filenames.empty());
  // Unchanged table, unchanged answer.
  const auto again = request(T::request_plots, RequestPlots{}, 8);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->data, reply->data);
}

}  // namespace
}  // namespace ruvo::pool
