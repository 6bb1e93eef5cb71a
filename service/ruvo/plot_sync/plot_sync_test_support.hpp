#pragma once
// For this package's tests only: a settable clock, a fake plot manager, a
// fake pool link that records what it is sent and answers as told, provers of
// one real small plot under many file names, log capture and helpers to run
// coroutines on a test's io_context.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/logger.hpp"
#include "qvrx_rs/bls/bls.hpp"
#include "qvrxpos/disk_plotter.hpp"
#include "qvrxpos/disk_prover.hpp"
#include "ruvo/plot_sync/plot_source.hpp"
#include "ruvo/plot_sync/sender.hpp"
#include "ruvo/plot_sync/sync_connection.hpp"
#include "ruvo/pool/harvester_protocol.hpp"
#include "ruvo/util/streamable.hpp"
#include "support/log_capture.hpp"
#include "support/test_paths.hpp"

namespace ruvo::plot_sync::test {

using namespace std::chrono_literals;
using protocols::ProtocolMessageTypes;

// ---- Time -----------------------------------------------------------------------

// A wall clock the test sets; safe to read from any thread.
class FakeClock {
 public:
  explicit FakeClock(double start = 1'700'000'000.25) : now_(start) {}
  double now() const { return now_.load(); }
  void set(double value) { now_.store(value); }
  void advance(double seconds) { now_.store(now_.load() + seconds); }
  WallClock function() {
    return [this] { return now(); };
  }

 private:
  std::atomic<double> now_;
};

inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Polls `condition` every millisecond; a test failure when it does not hold
// within `limit`. Gives whether it held.
inline boost::asio::awaitable<bool> eventually(std::function<bool()> condition,
                                               std::chrono::milliseconds limit = 3000ms,
                                               std::string_view what = "condition") {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) {
      ADD_FAILURE() << "timed out waiting for " << what;
      co_return false;
    }
    co_await sleep_for(1ms);
  }
  co_return true;
}

// Runs `body` on a fresh io_context until everything on it has ended;
// rethrows the body's error.
inline void run_on_loop(const std::function<boost::asio::awaitable<void>()>& body) {
  boost::asio::io_context io;
  std::exception_ptr error;
  boost::asio::co_spawn(io, body(), [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
}

// ---- Plots ------------------------------------------------------------------------

// One k=18 plot, made once per test program; provers of it under any file
// name come from its prover state with the name replaced (no file needed).
class TestPlots {
 public:
  static const TestPlots& shared() {
    static const TestPlots plots;
    return plots;
  }

  qvrxpos::DiskProver prover_named(const std::string& filename) const {
    const ruvo::Bytes state = prover_->to_bytes();
    // State: magic (8) | name length (2, little-endian) | name | header length (4) | header.
    const std::size_t old_name = std::size_t(state[8]) | (std::size_t(state[9]) << 8);
    ruvo::Bytes out(state.begin(), state.begin() + 8);
    out.push_back(std::uint8_t(filename.size()));
    out.push_back(std::uint8_t(filename.size() >> 8));
    out.insert(out.end(), filename.begin(), filename.end());
    out.insert(out.end(), state.begin() + std::ptrdiff_t(10 + old_name), state.end());
    return qvrxpos::DiskProver::from_bytes(out);
  }

  plotting::PlotInfo info(const std::string& filename, std::uint64_t file_size = 1000,
                          double time_modified = 1'600'000'000.75) const {
    return plotting::PlotInfo{prover_named(filename), pool_key_, std::nullopt, plot_key_, file_size,
                              time_modified};
  }

  std::vector<plotting::PlotInfo> infos(const std::string& prefix, std::size_t count) const {
    std::vector<plotting::PlotInfo> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(info(prefix + std::to_string(i) + ".planet"));
    return out;
  }

  const qvrx_rs::G1Element& pool_key() const { return pool_key_; }
  const qvrx_rs::G1Element& plot_key() const { return plot_key_; }
  const qvrxpos::DiskProver& prover() const { return *prover_; }

 private:
  TestPlots() {
    qvrxpos::PlotId id{};
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = std::uint8_t(i * 7 + 3);
    ruvo::Bytes memo(128, 0x11);
    std::ostringstream output;
    qvrxpos::PlotterOptions options;
    options.output = &output;
    qvrxpos::DiskPlotter().create_plot_disk(tmp_.path().string(), tmp_.path().string(), dir_.path().string(),
                                            "sync-test.planet", 18, memo, id, 64, 16, 4096, 2, false, options);
    prover_ = std::make_unique<qvrxpos::DiskProver>((dir_.path() / "sync-test.planet").string());
    const ruvo::Bytes seed_a(32, 1), seed_b(32, 2);
    pool_key_ = qvrx_rs::AugSchemeMPL::key_gen(seed_a).get_g1();
    plot_key_ = qvrx_rs::AugSchemeMPL::key_gen(seed_b).get_g1();
  }

  quorvex::test::TempDir tmp_, dir_;
  std::unique_ptr<qvrxpos::DiskProver> prover_;
  qvrx_rs::G1Element pool_key_, plot_key_;
};

// ---- The plot manager -----------------------------------------------------------

// A plot manager with a table the test (or a fake refresh thread) changes.
class FakePlotSource final : public PlotSource {
 public:
  std::vector<plotting::PlotInfo> plots() const override {
    std::lock_guard lock(mutex_);
    ++snapshots_;
    return plots_;
  }
  std::int64_t refresh_batch_size() const override { return batch_size_.load(); }
  bool initial_refresh() const override { return initial_.load(); }
  std::vector<std::filesystem::path> failed_to_open_filenames() const override {
    std::lock_guard lock(mutex_);
    return invalid_;
  }
  std::vector<std::filesystem::path> no_key_filenames() const override {
    std::lock_guard lock(mutex_);
    return keys_missing_;
  }
  std::vector<std::filesystem::path> get_duplicates() const override {
    std::lock_guard lock(mutex_);
    return duplicates_;
  }

  void set_plots(std::vector<plotting::PlotInfo> plots) {
    std::lock_guard lock(mutex_);
    plots_ = std::move(plots);
  }
  void add_plots(const std::vector<plotting::PlotInfo>& plots) {
    std::lock_guard lock(mutex_);
    plots_.insert(plots_.end(), plots.begin(), plots.end());
  }
  void remove_plot(const std::string& filename) {
    std::lock_guard lock(mutex_);
    std::erase_if(plots_, [&](const plotting::PlotInfo& p) { return p.prover.get_filename() == filename; });
  }
  std::vector<std::string> filenames() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& p : plots_) out.push_back(p.prover.get_filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  void set_lists(std::vector<std::filesystem::path> invalid, std::vector<std::filesystem::path> keys_missing,
                 std::vector<std::filesystem::path> duplicates) {
    std::lock_guard lock(mutex_);
    invalid_ = std::move(invalid);
    keys_missing_ = std::move(keys_missing);
    duplicates_ = std::move(duplicates);
  }
  void set_batch_size(std::int64_t size) { batch_size_ = size; }
  void set_initial(bool initial) { initial_ = initial; }
  int snapshots() const { return snapshots_.load(); }

 private:
  mutable std::mutex mutex_;
  std::vector<plotting::PlotInfo> plots_;
  std::vector<std::filesystem::path> invalid_, keys_missing_, duplicates_;
  std::atomic<std::int64_t> batch_size_{300};
  std::atomic<bool> initial_{true};
  mutable std::atomic<int> snapshots_{0};
};

// ---- The pool link ------------------------------------------------------------

// One message as the pool received it.
struct Sent {
  ProtocolMessageTypes type;
  pool::PlotSyncIdentifier identifier;
  ruvo::Bytes data;

  template <class Record>
  Record as() const {
    return util::from_bytes<Record>(data);
  }
};

inline pool::PlotSyncIdentifier identifier_of(ProtocolMessageTypes type, const ruvo::Bytes& data) {
  switch (type) {
    case ProtocolMessageTypes::plot_sync_start: return util::from_bytes<pool::PlotSyncStart>(data).identifier;
    case ProtocolMessageTypes::plot_sync_loaded:
      return util::from_bytes<pool::PlotSyncPlotList>(data).identifier;
    case ProtocolMessageTypes::plot_sync_done: return util::from_bytes<pool::PlotSyncDone>(data).identifier;
    default: return util::from_bytes<pool::PlotSyncPathList>(data).identifier;
  }
}

// The acknowledgement of `sent` (its identifier and type echoed).
inline pool::PlotSyncResponse ack(const Sent& sent) {
  return pool::PlotSyncResponse{sent.identifier, qvrx_rs::int16(protocols::message_type_value(sent.type)),
                                     std::nullopt};
}

// An error answer that names the identifier the pool wanted.
inline pool::PlotSyncResponse error_answer(const Sent& sent,
                                                std::optional<pool::PlotSyncIdentifier> expected) {
  return pool::PlotSyncResponse{
      sent.identifier, qvrx_rs::int16(protocols::message_type_value(sent.type)),
      pool::PlotSyncError{qvrx_rs::int16(2), "Invalid identifier", std::move(expected)}};
}

// The pool's side of the link, on the test's event loop. Records every
// message and, through `responder`, answers it (a posted set_response on the
// sender, after send_message has returned). No responder: silence.
class FakeConnection final : public SyncConnection {
 public:
  using Responder = std::function<std::optional<pool::PlotSyncResponse>(const Sent&)>;

  explicit FakeConnection(std::optional<protocols::NodeType> type = protocols::NodeType::FARMER) : type_(type) {}

  void attach(Sender& sender) { sender_ = &sender; }
  void set_responder(Responder responder) { responder_ = std::move(responder); }
  void answer_all() {
    responder_ = [](const Sent& sent) { return std::optional(ack(sent)); };
  }
  void go_silent() { responder_ = nullptr; }
  void set_closed(bool closed) { closed_ = closed; }

  std::optional<protocols::NodeType> connection_type() const override { return type_; }
  std::string peer_node_id() const override { return "pool"; }
  bool closed() const override { return closed_; }
  std::string text() const override { return "FakeConnection(pool)"; }

  boost::asio::awaitable<bool> send_message(protocols::Message message) override {
    if (closed_) co_return false;
    const auto type = static_cast<ProtocolMessageTypes>(message.type.value());
    Sent sent{type, identifier_of(type, message.data), message.data};
    sent_.push_back(sent);
    if (responder_ && sender_) {
      if (auto response = responder_(sent)) {
        auto executor = co_await boost::asio::this_coro::executor;
        boost::asio::post(executor, [sender = sender_, response = *response] { sender->set_response(response); });
      }
    }
    co_return true;
  }

  const std::vector<Sent>& sent() const { return sent_; }
  std::vector<ProtocolMessageTypes> sent_types() const {
    std::vector<ProtocolMessageTypes> out;
    for (const auto& s : sent_) out.push_back(s.type);
    return out;
  }
  void clear() { sent_.clear(); }

 private:
  std::optional<protocols::NodeType> type_;
  Sender* sender_ = nullptr;
  Responder responder_;
  bool closed_ = false;
  std::vector<Sent> sent_;
};

// ---- Logs ------------------------------------------------------------------------

// The sender's records by default; count(level, prefix) matches at the start
// of a record.
class LogCapture : public quorvex::test::LogCapture {
 public:
  explicit LogCapture(const std::string& name = "ruvo.plot_sync.sender") : quorvex::test::LogCapture(name) {}
  std::size_t count(spdlog::level::level_enum level, std::string_view prefix) const {
    return count_starting(level, prefix);
  }
};

}  // namespace ruvo::plot_sync::test
