#pragma once
// A faithful stand-in for the pool server that a harvester farms for: a real
// TLS WebSocket server on loopback (its own test CA; the WebSocket at "/ws")
// that, for one harvester at a time,
// - answers the login as a FARMER node (PoolServerDouble's pool side),
// - sends harvester_handshake with the farmer and pool keys of the test plots,
// - answers every plot-sync message (or, as configured, answers with errors,
//   stays silent or answers late) and keeps the pool's view of the plot list,
// - sends signage points on request and checks every proof of space that
//   comes back with the proof-of-space formulas and the Verifier,
// - asks for plots and signatures and checks that each harvester signature
//   plus the farmer's share is the plot key's signature,
// - can drop the link.
// Everything it sees is kept for tests and reported line by line through
// `report` (the pool double program prints these lines).
//
// Threads: runs on the given io_context, one thread; every call is made on
// that thread. Lifetime: `serve` runs until stop(); the object must outlive
// it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "qvrx_rs/bls/g1_element.hpp"
#include "qvrx_rs/bls/private_key.hpp"
#include "ruvo/pool/harvester_protocol.hpp"
#include "ruvo/protocols/farmer_protocol.hpp"
#include "ruvo/protocols/outbound_message.hpp"
#include "ruvo/protocols/protocol_message_types.hpp"
#include "ruvo/protocols/pool_shared_protocol.hpp"
#include "support/tls_fixture.hpp"

namespace quorvex::test {

// How the pool answers plot-sync messages.
enum class PlotSyncAnswer {
  accept,  // a response without error, at once
  error,   // a response with an error (no expected identifier)
  silent,  // no response
  delay,   // a response without error after plot_sync_delay
};

struct PoolDoubleOptions {
  std::string bind_address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  std::vector<qvrx_rs::G1Element> farmer_public_keys;
  std::vector<qvrx_rs::G1Element> pool_public_keys;
  // The farmer's key, for the farmer share of signatures.
  std::optional<qvrx_rs::PrivateKey> farmer_secret_key;
  // Master secret keys the plots may have been made with (for checking the
  // harvester's signature share).
  std::vector<qvrx_rs::PrivateKey> plot_master_keys;
  PlotSyncAnswer plot_sync = PlotSyncAnswer::accept;
  std::chrono::milliseconds plot_sync_delay{0};
  // Asked for every plot-sync message while the pool answers (accept or
  // delay): an error it gives is sent at once instead of the acknowledgement,
  // and the message is then not applied to the pool's view of the plot list.
  // Tests use it to name the identifier the pool wants next.
  std::function<std::optional<ruvo::pool::PlotSyncError>(ruvo::protocols::ProtocolMessageTypes type,
                                                         const ruvo::pool::PlotSyncIdentifier& identifier)>
      plot_sync_check;
  bool send_harvester_handshake = true;
  // Called with each line of what the pool sees and does.
  std::function<void(const std::string& line)> report;
};

// One proof of space as received and judged.
struct ReceivedProof {
  ruvo::pool::NewProofOfSpace proof;
  bool verified = false;  // challenge, filter and Verifier all agree
  std::string failure;    // why not, when not verified
};

// One signage point the pool sent and what came back for it.
struct SignagePointRecord {
  ruvo::pool::NewSignagePointHarvester signage_point;
  std::vector<ReceivedProof> proofs;
  std::optional<ruvo::protocols::FarmingInfo> farming_info;
};

// A signature answer and its check.
struct SignatureCheck {
  ruvo::pool::RespondSignatures response;
  bool local_key_known = false;     // local_pk belongs to one of plot_master_keys
  bool shares_add_up = false;       // every harvester share + farmer share = plot key's signature
  bool plot_key_matches = false;    // local_pk + farmer_pk is the proof's plot public key
};

class PoolDouble {
 public:
  using Options = PoolDoubleOptions;

  PoolDouble(boost::asio::io_context& io, const TlsFixture& tls, Options options);
  ~PoolDouble();
  PoolDouble(const PoolDouble&) = delete;
  PoolDouble& operator=(const PoolDouble&) = delete;

  std::uint16_t port() const;
  Options& options() { return options_; }

  // Serves harvesters one after the other until stop().
  boost::asio::awaitable<void> serve();
  void stop();

  // ---- On the current link (false / nothing when there is none) -------------
  bool connected() const;
  // A signage point with a fresh challenge and signage-point hash; every
  // plot passes the filter with `filter_prefix_bits` 0, and with difficulty 1
  // and these sub-slot iterations every quality is good enough for a proof.
  ruvo::pool::NewSignagePointHarvester make_signage_point(std::uint8_t filter_prefix_bits = 0);
  boost::asio::awaitable<bool> send_signage_point(ruvo::pool::NewSignagePointHarvester signage_point);
  boost::asio::awaitable<std::optional<ruvo::pool::RespondPlots>> request_plots(std::chrono::milliseconds timeout);
  // Asks for signatures of `messages` with the plot of `proof` and checks
  // the answer.
  boost::asio::awaitable<std::optional<SignatureCheck>> request_signatures(const ReceivedProof& proof,
                                                                          std::vector<qvrx_rs::bytes32> messages,
                                                                          std::chrono::milliseconds timeout);
  // Queues `frame` as one binary frame, sent as it is after what is queued
  // before it (a malformed message, say).
  bool send_frame(ruvo::Bytes frame);
  // Closes the WebSocket from the pool's side.
  boost::asio::awaitable<void> drop_link();

  // ---- What the pool has seen ---------------------------------------------------
  const std::vector<ruvo::protocols::HandshakeRequest>& logins() const { return logins_; }
  // The plot list as synced: file name -> plot (loaded minus removed).
  const std::map<std::string, ruvo::pool::Plot>& synced_plots() const { return synced_plots_; }
  // Sync runs that ended with plot_sync_done.
  int completed_syncs() const { return completed_syncs_; }
  // Plot-sync message types received, in order, and their identifiers (the
  // same positions).
  const std::vector<ruvo::protocols::ProtocolMessageTypes>& plot_sync_messages() const { return plot_sync_messages_; }
  const std::vector<ruvo::pool::PlotSyncIdentifier>& plot_sync_identifiers() const { return plot_sync_identifiers_; }
  // Every plot_sync_start received, in order.
  const std::vector<ruvo::pool::PlotSyncStart>& plot_sync_starts() const { return plot_sync_starts_; }
  const std::vector<SignagePointRecord>& signage_points() const { return signage_points_; }
  // Every path of the path-list messages (plot_sync_invalid,
  // plot_sync_keys_missing, plot_sync_duplicates) received, by type.
  const std::map<ruvo::protocols::ProtocolMessageTypes, std::vector<std::string>>& path_lists() const {
    return path_lists_;
  }
  int verified_proofs() const;
  int links_served() const { return links_served_; }
  int links_closed() const { return links_closed_; }

 private:
  class Session;
  boost::asio::awaitable<void> run_session(std::shared_ptr<Session> session);
  boost::asio::awaitable<void> on_message(Session& session, ruvo::protocols::Message message);
  // The error the pool answers `identifier` with, if it refuses the message.
  std::optional<ruvo::pool::PlotSyncError> plot_sync_refusal(ruvo::protocols::ProtocolMessageTypes type,
                                                             const ruvo::pool::PlotSyncIdentifier& identifier) const;
  void apply_plot_sync(ruvo::protocols::ProtocolMessageTypes type, const ruvo::Bytes& data);
  boost::asio::awaitable<void> on_plot_sync(Session& session, ruvo::protocols::ProtocolMessageTypes type,
                                            const ruvo::pool::PlotSyncIdentifier& identifier,
                                            std::optional<ruvo::pool::PlotSyncError> refusal);
  void on_proof(ruvo::pool::NewProofOfSpace proof);
  void say(const std::string& line) const;

  boost::asio::io_context& io_;
  const TlsFixture& tls_;
  Options options_;
  struct Acceptor;
  std::unique_ptr<Acceptor> acceptor_;
  std::shared_ptr<Session> session_;
  bool stopped_ = false;
  std::uint16_t next_request_id_ = 1;
  std::uint64_t signage_point_counter_ = 0;

  std::vector<ruvo::protocols::HandshakeRequest> logins_;
  std::map<std::string, ruvo::pool::Plot> synced_plots_;
  std::map<std::string, ruvo::pool::Plot> pending_loaded_;
  std::vector<std::string> pending_removed_;
  int completed_syncs_ = 0;
  std::vector<ruvo::protocols::ProtocolMessageTypes> plot_sync_messages_;
  std::vector<ruvo::pool::PlotSyncIdentifier> plot_sync_identifiers_;
  std::vector<ruvo::pool::PlotSyncStart> plot_sync_starts_;
  std::vector<SignagePointRecord> signage_points_;
  std::map<ruvo::protocols::ProtocolMessageTypes, std::vector<std::string>> path_lists_;
  int links_served_ = 0;
  int links_closed_ = 0;
};

}  // namespace quorvex::test
