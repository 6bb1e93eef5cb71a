#pragma once
// HarvesterAPI: the handlers of the pool's messages on the pool connection.
// It holds no farming state of its own and reaches everything through the
// harvester node. One object serves every pool connection of the service;
// its class registry (class_metadata) is the API of the harvester node type.
//
// Handlers (message type = handler name):
//   harvester_handshake          keys to the plot manager, starts the
//                                plot-list sender and the plot refresh
//   new_signage_point_harvester  plot filter, lookups on the lookup pool,
//                                one new_proof_of_space per proof as soon as
//                                its plot is done, then one farming_info
//   request_signatures           respond_signatures, or nothing for a plot
//                                that is not in the plot table
//   request_plots                respond_plots
//   plot_sync_response           handed to the plot-list sender
// A failure that leaves a handler reaches the pool connection, which logs it
// and closes itself with a ban; failures of one plot's lookup (including bad
// values from the pool that the formulas refuse) only cost that plot's
// proofs.
//
// Threads: every handler runs on the event loop, which never takes the plot
// lock and does nothing whose time grows with the plot table. The plot
// filter, the plot listing with its encoding and a signature request's memo
// reading, key derivation and signing run on the node's lookup pool (the
// plot lock taken there, only for the filter, the listing and the memo),
// and so do the lookups, without the lock, with the proofs' identifiers
// and messages; results come back to the event loop in batches, which the
// signage-point handler works through in slices, letting the loop's other
// work in between.
//
// Lifetime: the node must outlive the API object; the API object must
// outlive every connection that uses it and every signage point in progress.
// Nothing here logs a secret.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "base/logger.hpp"
#include "ruvo/pool/harvester_protocol.hpp"
#include "ruvo/protocols/outbound_message.hpp"
#include "ruvo/server/api_protocol.hpp"

namespace ruvo::server {
class WSRuvoConnection2;
}

namespace ruvo::pool {

class Harvester;

// The clocks a signage point is timed and stamped with (seconds); tests
// inject their own.
struct HarvesterApiClocks {
  std::function<double()> monotonic;  // durations; default: steady clock
  std::function<double()> wall;       // farming_info timestamps; default: system clock
};

// Where the answers of one signage point go: queues one message on the pool
// connection; false when the connection is closed (the message is dropped).
using MessageSink = std::function<boost::asio::awaitable<bool>(protocols::Message message)>;

// A lookup that completes later than this many seconds after its signage
// point arrived is logged as a warning.
inline constexpr double kLookupWarningSeconds = 8.0;

class HarvesterAPI final : public server::ApiProtocol {
 public:
  // `harvester` is not owned.
  explicit HarvesterAPI(Harvester& harvester, HarvesterApiClocks clocks = {});

  // ---- ApiProtocol ----------------------------------------------------------
  const Logger& log() const override { return log_; }
  const server::ApiMetadata& metadata() const override { return class_metadata(); }
  // Always true.
  bool ready() const override { return true; }
  // The handler table of the class (built on first use).
  static const server::ApiMetadata& class_metadata();

  // ---- Handlers -------------------------------------------------------------
  // Fails with the sender's InvalidConnectionTypeError (the peer is no
  // farmer) or AlreadyStartedError (a second handshake on a live sender),
  // after the keys were already replaced.
  boost::asio::awaitable<void> harvester_handshake(HarvesterHandshake harvester_handshake,
                                                   server::WSRuvoConnection2& peer);
  // Sends on `peer`; see new_signage_point.
  boost::asio::awaitable<void> new_signage_point_harvester(NewSignagePointHarvester new_challenge,
                                                           server::WSRuvoConnection2& peer);
  boost::asio::awaitable<std::optional<protocols::Message>> request_signatures(RequestSignatures request);
  boost::asio::awaitable<protocols::Message> request_plots(RequestPlots request);
  boost::asio::awaitable<void> plot_sync_response(PlotSyncResponse response);

  // The signage-point handler with its answers going to `send`. Returns at
  // once, sending nothing, while either key list of the plot manager is
  // empty. Otherwise: every plot passes the filter or not under the plot
  // lock (plots of the contract form never do); the lock is released; each
  // passing plot is looked up on the lookup pool; results are taken in the
  // order they complete and each proof is sent as soon as its plot is done;
  // then farming_info (counts and lookup time) is sent, the "Found ..." line
  // logged and "farming_info" reported as a state change. A closed
  // connection only drops what is still to be sent.
  // `send` must stay alive until the returned operation has completed.
  boost::asio::awaitable<void> new_signage_point(const NewSignagePointHarvester& new_challenge,
                                                 const MessageSink& send);

  Harvester& harvester() noexcept { return harvester_; }

 private:
  // Remembers which table key a proof's identifier path names, for a plot
  // reached through a link (its identifier names the link's target).
  void remember_plot_path(const std::string& path_text, const std::filesystem::path& filename);

  Logger log_;
  Harvester& harvester_;
  HarvesterApiClocks clocks_;
  // Identifier path text -> plot table key, where they differ (event loop only).
  std::unordered_map<std::string, std::filesystem::path> plot_links_;
};

}  // namespace ruvo::pool
