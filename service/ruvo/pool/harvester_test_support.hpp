#pragma once
// For this package's tests only: fixed keys, real small plots bound to them
// (made once per test program), a root folder whose config.yaml lists a plot
// folder, log capture, and an in-memory pool link: a WebSocket double under a
// real pool connection that records every message the harvester sends and
// answers the plot-list sync like a pool that accepts everything.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/logger.hpp"
#include "qvrx_rs/bls/bls.hpp"
#include "qvrxpos/disk_plotter.hpp"
#include "ruvo/types/blockchain_format/proof_of_space.hpp"
#include "ruvo/plotting/plot_memo.hpp"
#include "ruvo/pool/harvester_protocol.hpp"
#include "ruvo/protocols/capabilities.hpp"
#include "ruvo/protocols/outbound_message.hpp"
#include "ruvo/protocols/pool_shared_protocol.hpp"
#include "ruvo/protocols/shared_protocol.hpp"
#include "ruvo/server/async_queue.hpp"
#include "ruvo/server/pool_ws_connection.hpp"
#include "ruvo/server/ws_transport.hpp"
#include "ruvo/wallet/derive_keys.hpp"
#include "support/io_test_loop.hpp"
#include "support/log_capture.hpp"
#include "support/test_paths.hpp"

namespace ruvo::pool::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using protocols::Message;
using T = protocols::ProtocolMessageTypes;

inline qvrx_rs::PrivateKey key_from_seed(std::uint8_t seed) {
  return qvrx_rs::AugSchemeMPL::key_gen(ruvo::Bytes(32, seed));
}

// The member's keys and those of the test plots.
struct TestKeys {
  qvrx_rs::PrivateKey master_sk = key_from_seed(1);
  qvrx_rs::PrivateKey farmer_sk = wallet::master_sk_to_farmer_sk(master_sk);
  qvrx_rs::PrivateKey pool_sk = wallet::master_sk_to_pool_sk(master_sk);
  qvrx_rs::G1Element farmer_pk = farmer_sk.get_g1();
  qvrx_rs::G1Element pool_pk = pool_sk.get_g1();
};

inline const TestKeys& keys() {
  static const TestKeys k;
  return k;
}

// One real plot file bound to keys().
struct TestPlot {
  std::filesystem::path path;
  qvrx_rs::bytes32 plot_id;
  int k = 18;
  qvrx_rs::PrivateKey plot_master_sk;
  qvrx_rs::PrivateKey local_sk;
  qvrx_rs::G1Element plot_public_key;
};

// A k=18 plot made with the plotter into `folder`.
inline TestPlot make_plot(const std::filesystem::path& folder, std::uint8_t seed) {
  TestPlot plot;
  plot.plot_master_sk = key_from_seed(seed);
  plot.local_sk = wallet::master_sk_to_local_sk(plot.plot_master_sk);
  plot.plot_public_key = types::blockchain_format::generate_plot_public_key(plot.local_sk.get_g1(), keys().farmer_pk);
  plot.plot_id = types::blockchain_format::calculate_plot_id_pk(keys().pool_pk, plot.plot_public_key);
  const ruvo::Bytes memo = plotting::stream_plot_info_pk(keys().pool_pk, keys().farmer_pk, plot.plot_master_sk);
  const std::string name = "quorvex-" + plot.plot_id.hex() + ".planet";
  quorvex::test::TempDir tmp;
  std::ostringstream output;
  qvrxpos::PlotterOptions options;
  options.output = &output;
  qvrxpos::DiskPlotter().create_plot_disk(tmp.path().string(), tmp.path().string(), folder.string(), name, plot.k,
                                          memo, plot.plot_id.array(), 64, 16, 4096, 2, false, options);
  plot.path = folder / name;
  return plot;
}

// Two plots shared by every test of the program (read only).
struct SharedPlots {
  quorvex::test::TempDir folder;
  std::vector<TestPlot> plots;
};

inline const SharedPlots& shared_plots() {
  static const std::unique_ptr<SharedPlots> shared = [] {
    auto s = std::make_unique<SharedPlots>();
    s->plots.push_back(make_plot(s->folder.path(), 21));
    s->plots.push_back(make_plot(s->folder.path(), 22));
    return s;
  }();
  return *shared;
}

// A root folder whose config.yaml lists one plot folder.
inline void write_config(const std::filesystem::path& root, const std::filesystem::path& plot_folder) {
  std::ofstream out(root / "config.yaml");
  out << "directories:\n- " << plot_folder.string() << "\nrecursive_scan: false\n";
}

using quorvex::test::LogCapture;

// The WebSocket under the pool connection, played by the test: it answers
// the login as a farmer-type pool, records every message sent, acknowledges
// every plot-sync message, and delivers what the test pushes.
class FakePoolSocket final : public server::WsTransport {
 public:
  explicit FakePoolSocket(asio::any_io_executor executor) : executor_(executor), incoming_(executor) {
    protocols::HandshakeResponse response{"testnet",
                                          "0.0.36",
                                          "pool-fake 1.0",
                                          qvrx_rs::uint16(8444),
                                          qvrx_rs::uint8(protocols::node_type_value(protocols::NodeType::FARMER)),
                                          protocols::default_capabilities(protocols::NodeType::FARMER),
                                          true};
    push(protocols::make_msg(T::handshake, response));
  }

  asio::any_io_executor get_executor() override { return executor_; }
  asio::awaitable<server::WsItem> receive() override {
    if (closed_) co_return server::WsItem{server::WsItemKind::closed};
    co_return co_await incoming_.pop();
  }
  asio::awaitable<void> send_binary(ruvo::Bytes payload) override {
    Message message = util::from_bytes<Message>(payload);
    const auto type = message.type.value();
    sent_.push_back(message);
    if (acknowledge_sync && type >= 78 && type <= 84) {
      // The identifier is the first field of every plot-sync payload.
      qvrx_rs::ByteReader reader{ruvo::ByteView(message.data)};
      const auto identifier = util::parse<PlotSyncIdentifier>(reader);
      PlotSyncResponse response{identifier, qvrx_rs::int16(static_cast<std::int64_t>(type)), std::nullopt};
      push(protocols::make_msg(T::plot_sync_response, response));
    }
    co_return;
  }
  asio::awaitable<void> close(std::uint16_t, std::string) override {
    if (!closed_) {
      closed_ = true;
      incoming_.push(server::WsItem{server::WsItemKind::closed});
    }
    co_return;
  }
  bool closed() const override { return closed_; }
  std::optional<server::PeerAddress> peer_address() const override {
    return server::PeerAddress{"127.0.0.1", 8444};
  }
  std::optional<std::string> tls_version() const override { return std::nullopt; }

  // Delivers `message` to the harvester as if the pool had sent it.
  void push(const Message& message) {
    incoming_.push(server::WsItem{server::WsItemKind::binary, util::to_bytes(message)});
  }

  // The messages the harvester sent (the login request first).
  const std::vector<Message>& sent() const { return sent_; }
  std::vector<Message> sent_of(T type) const {
    std::vector<Message> out;
    for (const auto& m : sent_)
      if (m.type.value() == protocols::message_type_value(type)) out.push_back(m);
    return out;
  }

  bool acknowledge_sync = true;

 private:
  asio::any_io_executor executor_;
  server::AsyncQueue<server::WsItem> incoming_;
  std::vector<Message> sent_;
  bool closed_ = false;
};

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) { return quorvex::test::pause(duration); }

// Waits until `done` holds, looking every 10 ms; false after `limit`.
inline asio::awaitable<bool> eventually(std::function<bool()> done, std::chrono::milliseconds limit = 30s) {
  return quorvex::test::eventually(std::move(done), limit);
}

// Runs `body` on `io` to its end; fails the test after `limit`.
inline void run_on(asio::io_context& io, asio::awaitable<void> body, std::chrono::seconds limit = 120s) {
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < end) io.run_for(50ms);
  io.restart();
  ASSERT_TRUE(done) << "the test did not finish in time";
  if (failure) std::rethrow_exception(failure);
}

// A logged-in pool connection over a FakePoolSocket, answering through `api`.
inline asio::awaitable<std::shared_ptr<server::WSRuvoConnection2>> open_pool_link(
    const std::shared_ptr<FakePoolSocket>& socket, server::ApiProtocol& api) {
  server::WSRuvoConnection2::CreateArgs args;
  args.ws = socket;
  args.api = &api;
  args.server_port = 0;
  args.peer_id = "127.0.0.1";
  args.inbound_rate_limit_percent = 100;
  args.outbound_rate_limit_percent = 100;
  args.local_capabilities_for_handshake = protocols::default_capabilities(protocols::NodeType::HARVESTER);
  args.class_for_type = {{protocols::NodeType::HARVESTER, &api.metadata()},
                         {protocols::NodeType::FARMER, &api.metadata()}};
  args.timings.close_grace = 50ms;
  args.timings.retry_delay = 50ms;
  auto connection = server::WSRuvoConnection2::create(std::move(args));
  co_await connection->perform_handshake("testnet", 0, protocols::NodeType::HARVESTER, "member", "token");
  co_return connection;
}

}  // namespace ruvo::pool::test
