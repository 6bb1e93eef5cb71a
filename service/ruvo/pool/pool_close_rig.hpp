#pragma once
// For this package's tests and the harvester's benchmarks only: the service
// with its real harvester node and API, farming two small plots for the TLS
// pool double on loopback, and the means to close the pool link while one of
// the pool's requests is being answered. The work that the request's handler
// hands to the lookup pool is held at its start (a gate in the node's lookup
// hook) until the close has gone through; then it is let go and finishes
// after the close, as it would when a close races a large plot table.
//
// Everything runs on the caller's io_context, on the caller's thread; the
// gate is waited on by one lookup thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "ruvo/consensus/default_constants.hpp"
#include "ruvo/pool/apis_harvester.hpp"
#include "ruvo/pool/harvester.hpp"
#include "ruvo/pool/harvester_api.hpp"
#include "ruvo/pool/harvester_test_support.hpp"
#include "ruvo/pool/start_harvesterservice.hpp"
#include "ruvo/pool/start_harvesterservice_entry.hpp"
#include "ruvo/protocols/outbound_message.hpp"
#include "support/io_test_loop.hpp"
#include "support/pool_double/pool_double.hpp"
#include "support/test_paths.hpp"
#include "support/tls_fixture.hpp"

namespace ruvo::pool::test {

// Holds the next piece of lookup work, once armed, until released. The wait
// gives up after `safety_limit`, so that a broken run cannot hang.
class LookupGate {
 public:
  explicit LookupGate(std::chrono::milliseconds safety_limit = std::chrono::seconds(60)) : limit_(safety_limit) {}

  // The node's lookup hook (lookup thread).
  void pass() {
    std::unique_lock lock(mutex_);
    if (!armed_) return;
    armed_ = false;
    entered_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, limit_, [this] { return released_; });
  }

  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
    entered_ = false;
    released_ = false;
  }
  bool entered() const {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    armed_ = false;
    released_ = true;
    changed_.notify_all();
  }

 private:
  const std::chrono::milliseconds limit_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool entered_ = false;
  bool released_ = false;
};

// The handler that is held when the link closes.
enum class HeldRequest { signage_point, signatures, plot_list };
// How the link closes: the pool closes its WebSocket, or sends a frame that
// is no message (a signage point cut short), which makes the harvester close.
enum class PoolClose { drop, bad_frame };

inline const char* name_of(HeldRequest request) {
  switch (request) {
    case HeldRequest::signage_point: return "signage point";
    case HeldRequest::signatures: return "signature request";
    case HeldRequest::plot_list: return "plot list request";
  }
  return "?";
}
// Awaits `operation` and drops its result (the pool's requests whose answer
// a close cuts off).
template <class T>
boost::asio::awaitable<void> discard_result(boost::asio::awaitable<T> operation) {
  (void)co_await std::move(operation);
}

inline const char* name_of(PoolClose close) { return close == PoolClose::drop ? "pool closes" : "bad frame"; }

class PoolCloseRig {
 public:
  // What went wrong in a step, or nothing.
  using Failure = std::optional<std::string>;

  explicit PoolCloseRig(boost::asio::io_context& io, std::chrono::milliseconds limit = std::chrono::seconds(60))
      : io_(io), limit_(limit) {
    tls_.write_files(work_.path());
    std::filesystem::create_directories(root_.path());
    for (const auto& plot : shared_plots().plots)
      std::filesystem::create_hard_link(plot.path, plot_folder_.path() / plot.path.filename());
    write_config(root_.path(), plot_folder_.path());

    quorvex::test::PoolDoubleOptions pool_options;
    pool_options.farmer_public_keys = {keys().farmer_pk};
    pool_options.pool_public_keys = {keys().pool_pk};
    pool_options.farmer_secret_key = keys().farmer_sk;
    for (const auto& plot : shared_plots().plots) pool_options.plot_master_keys.push_back(plot.plot_master_sk);
    pool_ = std::make_unique<quorvex::test::PoolDouble>(io_, tls_, std::move(pool_options));

    const nlohmann::json config = {
        {"plots_refresh_parameter",
         {{"interval_seconds", 120}, {"retry_invalid_seconds", 1200}, {"batch_size", 300},
          {"batch_sleep_milliseconds", 1}}},
        {"num_threads", 4},
        {"parallel_read", true}};
    harvester_ = std::make_shared<Harvester>(root_.path(), config, harvester_constants(consensus::DEFAULT_CONSTANTS()));
    harvester_->set_lookup_work_hook([gate = gate_] { gate->pass(); });
    harvester_->_set_state_changed_callback(
        [this](const std::string& change, const std::optional<nlohmann::ordered_json>&) {
          if (change == "close_connection") ++disconnects_;
        });
    api_ = std::make_shared<HarvesterAPI>(*harvester_);

    ServiceArgs args;
    args.executor = io_.get_executor();
    args.root_path = root_.path();
    args.node = harvester_service_node(harvester_);
    args.peer_api = api_;
    args.service_name = "Quorvex";
    args.network_id = "mainnet";
    args.username = "member";
    args.token = "api-key-of-member";
    args.class_for_type = ApiProtocolRegistry();
    args.connect_peers = {types::UnresolvedPeerInfo{"localhost", qvrx_rs::uint16(pool_->port())}};
    args.pool_ca_file = work_.path() / "ca.crt";
    args.reconnect_retry = reconnect_retry;
    service_ = std::make_unique<Service>(std::move(args));
  }

  PoolCloseRig(const PoolCloseRig&) = delete;
  PoolCloseRig& operator=(const PoolCloseRig&) = delete;

  ~PoolCloseRig() { gate_->release(); }

  // The connect task's wait between passes.
  static constexpr std::chrono::milliseconds reconnect_retry{200};

  // Starts the pool double and the service.
  void start() {
    boost::asio::co_spawn(io_, pool_->serve(), boost::asio::detached);
    running_ = util::create_referenced_task(io_.get_executor(), service_->run());
  }

  // Stops the service and the pool double and waits for the service's end.
  boost::asio::awaitable<void> stop() {
    gate_->release();
    service_->request_stop();
    if (running_) co_await running_.wait();
    pool_->stop();
  }

  // Waits for login `logins` and plot-list sync `syncs` (1, 2, ...), then
  // farms a signage point: its farming report must come with both plots.
  boost::asio::awaitable<Failure> farming(std::size_t logins, int syncs) {
    if (!co_await wait([&] { return pool_->logins().size() >= logins; })) co_return "no login " + std::to_string(logins);
    if (!co_await wait([&] { return pool_->completed_syncs() >= syncs && pool_->synced_plots().size() == 2; }))
      co_return "no plot-list sync " + std::to_string(syncs);
    for (int attempt = 0; attempt < 20; ++attempt) {
      const std::size_t before = pool_->signage_points().size();
      const auto signage_point = pool_->make_signage_point();
      if (!co_await pool_->send_signage_point(signage_point))
        co_return std::string("the link closed before a signage point");
      if (!co_await wait([&] { return pool_->signage_points()[before].farming_info.has_value(); }))
        co_return std::string("no farming report");
      const auto& info = *pool_->signage_points()[before].farming_info;
      if (info.passed.value() != 2 || info.total_plots.value() != 2)
        co_return "a farming report of " + std::to_string(info.passed.value()) + "/" +
            std::to_string(info.total_plots.value()) + " plots";
      // A proof is kept for signature requests.
      if (proof_ || first_verified_proof()) co_return std::nullopt;
    }
    co_return std::string("no verified proof in 20 signage points");
  }

  // Sends `request`, waits until its handler's lookup work is held, closes
  // the link as `close` says, waits until the harvester has seen the close,
  // then lets the work go. Needs a farming link (and, for signatures, a
  // proof found by `farming`).
  boost::asio::awaitable<Failure> close_while_answering(HeldRequest request, PoolClose close) {
    if (!pool_->connected()) co_return std::string("no link");
    const int disconnects_before = disconnects_;
    gate_->arm();
    const std::chrono::milliseconds answer_wait = limit_;
    switch (request) {
      case HeldRequest::signage_point: {
        const auto signage_point = pool_->make_signage_point();
        (void)co_await pool_->send_signage_point(signage_point);
        break;
      }
      case HeldRequest::signatures: {
        if (!proof_) co_return std::string("no proof to ask signatures for");
        auto asking = pool_->request_signatures(*proof_, {qvrx_rs::bytes32(ruvo::Bytes(32, 0x51))}, answer_wait);
        boost::asio::co_spawn(io_, discard_result(std::move(asking)), boost::asio::detached);
        break;
      }
      case HeldRequest::plot_list: {
        auto asking = pool_->request_plots(answer_wait);
        boost::asio::co_spawn(io_, discard_result(std::move(asking)), boost::asio::detached);
        break;
      }
    }
    if (!co_await wait([&] { return gate_->entered(); })) co_return std::string("the handler's work never started");

    switch (close) {
      case PoolClose::drop:
        co_await pool_->drop_link();
        break;
      case PoolClose::bad_frame: {
        // A signage point whose payload is one byte shorter than its head says.
        ruvo::Bytes frame = util::to_bytes(protocols::make_msg(protocols::ProtocolMessageTypes::new_signage_point_harvester,
                                                               pool_->make_signage_point()));
        frame.pop_back();
        pool_->send_frame(std::move(frame));
        break;
      }
    }
    // The close has cancelled the handler once the node has been told.
    const bool seen = co_await wait([&] { return disconnects_ > disconnects_before; });
    gate_->release();
    if (!seen) co_return std::string("the harvester never saw the close");
    co_return std::nullopt;
  }

  quorvex::test::PoolDouble& pool() { return *pool_; }
  Service& service() { return *service_; }
  Harvester& harvester() { return *harvester_; }
  const util::Task<void>& running() const { return running_; }
  int disconnects() const { return disconnects_; }

 private:
  template <class Predicate>
  boost::asio::awaitable<bool> wait(Predicate predicate) {
    return quorvex::test::eventually(std::move(predicate), limit_);
  }

  bool first_verified_proof() {
    for (const auto& record : pool_->signage_points())
      for (const auto& proof : record.proofs)
        if (proof.verified) {
          proof_ = proof;
          return true;
        }
    return false;
  }

  boost::asio::io_context& io_;
  const std::chrono::milliseconds limit_;
  quorvex::test::TlsFixture tls_;
  quorvex::test::TempDir work_;
  quorvex::test::TempDir root_;
  quorvex::test::TempDir plot_folder_;
  std::shared_ptr<LookupGate> gate_ = std::make_shared<LookupGate>();
  int disconnects_ = 0;
  std::optional<quorvex::test::ReceivedProof> proof_;
  std::unique_ptr<quorvex::test::PoolDouble> pool_;
  std::shared_ptr<Harvester> harvester_;
  std::shared_ptr<HarvesterAPI> api_;
  std::unique_ptr<Service> service_;
  util::Task<void> running_;
};

}  // namespace ruvo::pool::test
