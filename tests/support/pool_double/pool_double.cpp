/*
 * Plays the farmer's side of the harvester protocol for tests and keeps what the harvester sends.
 * serve() takes one client at a time: after its login a Session is made, and run_session() starts
 * a writer that drains the outgoing queue while its own loop reads frames and passes them to
 * on_message(). Requests register an entry under their id and wait until on_message() fills it or
 * the link ends. Signage points must go out through send_signage_point(), since proofs and farming
 * info are matched against its records. Nothing is locked, so calls must not run in parallel with
 * the coroutines.
 */
#include "support/pool_double/pool_double.hpp"

#include <sstream>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qvrx_rs/bls/aug_scheme_mpl.hpp"
#include "qvrx_rs/bls/scalar.hpp"
#include "ruvo/protocols/outbound_message.hpp"
#include "ruvo/server/async_queue.hpp"
#include "ruvo/server/beast_ws_transport.hpp"
#include "ruvo/server/time_limit.hpp"
#include "ruvo/types/blockchain_format/proof_of_space.hpp"
#include "ruvo/util/hash.hpp"
#include "ruvo/wallet/derive_keys.hpp"
#include "support/pool_server_double.hpp"

namespace quorvex::test {

namespace asio = boost::asio;
using ruvo::protocols::Message;
using ruvo::protocols::ProtocolMessageTypes;
namespace pool = ruvo::pool;
namespace pos = ruvo::types::blockchain_format;

namespace {

// Sub-slot iterations that make every quality of a small plot good enough
// at difficulty 1 (the signage-point interval is 2^54 iterations).
constexpr std::uint64_t kGenerousSubSlotIters = std::uint64_t(1) << 60;

// Ten hex digits, five bytes, are enough to recognise a value in a report line; comparisons use
// the full hash.
std::string short_hex(const qvrx_rs::bytes32& value) { return value.hex().substr(0, 10); }

// The id is what ties a reply to its request: on_message() looks it up in Session::pending.
Message request_message(ProtocolMessageTypes type, ruvo::Bytes data, std::uint16_t id) {
  Message message = ruvo::protocols::make_msg(type, std::move(data));
  message.id = qvrx_rs::uint16(id);
  return message;
}

// The identifier every plot-sync message starts with.
pool::PlotSyncIdentifier identifier_of(ProtocolMessageTypes type, const ruvo::Bytes& data) {
  using ruvo::util::from_bytes;
  // Each message has to be decoded as its own type to reach the identifier. The default reads a
  // path list, which also covers plot_sync_removed. Call it just for types that is_plot_sync()
  // accepts.
  switch (type) {
    case ProtocolMessageTypes::plot_sync_start: return from_bytes<pool::PlotSyncStart>(data).identifier;
    case ProtocolMessageTypes::plot_sync_loaded: return from_bytes<pool::PlotSyncPlotList>(data).identifier;
    case ProtocolMessageTypes::plot_sync_done: return from_bytes<pool::PlotSyncDone>(data).identifier;
    default: return from_bytes<pool::PlotSyncPathList>(data).identifier;
  }
}

// Relies on the plot-sync types having consecutive codes, both ends included. A type outside 78 to
// 84 would end up reported as unexpected.
bool is_plot_sync(ProtocolMessageTypes type) {
  const auto code = ruvo::protocols::message_type_value(type);
  return code >= 78 && code <= 84;
}

}  // namespace

// Defined in this source file, so code that uses PoolDouble does not need the definition of
// PoolServerDouble.
struct PoolDouble::Acceptor {
  PoolServerDouble server;
  Acceptor(asio::io_context& io, const TlsFixture& tls, PoolServerDoubleOptions options)
      : server(io, tls, std::move(options)) {}
};

// One harvester's link: the transport, the queue of what we send and the
// requests that wait for their replies.
class PoolDouble::Session {
 public:
  // In the initialisers, "link" and "executor" mean the parameters. This matters for outgoing,
  // which is built before the executor member.
  Session(std::shared_ptr<ruvo::server::BeastWsTransport> link, const asio::any_io_executor& executor)
      : link(std::move(link)), outgoing(executor), executor(executor) {}

  // Shared by the waiting request and the reader. When answered is set and reply is still empty,
  // the link ended before a reply came.
  struct Pending {
    explicit Pending(const asio::any_io_executor& executor) : answered(executor) {}
    ruvo::server::AsyncEvent answered;
    std::optional<Message> reply;
  };

  void send(const Message& message) { send_frame(ruvo::util::to_bytes(message)); }
  // Frames for a closed link are dropped silently, so a late answer needs no check by its sender,
  // and nothing queues up behind the empty entry that stops the writer.
  void send_frame(ruvo::Bytes frame) {
    if (!closed) outgoing.push(std::move(frame));
  }

  std::shared_ptr<ruvo::server::BeastWsTransport> link;
  // Frames to send, in order; nothing ends the writer.
  ruvo::server::AsyncQueue<std::optional<ruvo::Bytes>> outgoing;
  asio::any_io_executor executor;
  // Keyed by request id. Shared pointers let a waiter keep its entry even after it is erased from
  // the map.
  std::map<std::uint16_t, std::shared_ptr<Pending>> pending;
  // Set by stop() or at the end of run_session() and not set back; a new client gets a new
  // Session.
  bool closed = false;
};

// The settings are read from options_ because the parameter has been moved from. The double logs
// in as a farmer, the kind of peer a harvester connects to.
PoolDouble::PoolDouble(asio::io_context& io, const TlsFixture& tls, Options options)
    : io_(io), tls_(tls), options_(std::move(options)) {
  PoolServerDoubleOptions server_options;
  server_options.bind_address = options_.bind_address;
  server_options.port = options_.port;
  server_options.target = "/ws";
  server_options.node_type = ruvo::protocols::NodeType::FARMER;
  acceptor_ = std::make_unique<Acceptor>(io_, tls_, std::move(server_options));
}

// Defined here because destroying the owned Acceptor needs its complete type.
PoolDouble::~PoolDouble() = default;

std::uint16_t PoolDouble::port() const { return acceptor_->server.port(); }

void PoolDouble::say(const std::string& line) const {
  if (options_.report) options_.report(line);
}

// The flag is set first so that serve() neither takes another client nor reports an error caused
// by the shutdown. Closing the socket makes the pending receive end, and run_session() then cleans
// up. Without a link just the flag changes, and serve() sees it once its current serve_login()
// finishes.
void PoolDouble::stop() {
  stopped_ = true;
  if (session_) {
    session_->closed = true;
    session_->link->close_socket();
  }
}

// A session can still be present after it was closed, until serve() resets it, so both conditions
// count.
bool PoolDouble::connected() const { return session_ && !session_->closed; }

int PoolDouble::verified_proofs() const {
  int count = 0;
  for (const auto& record : signage_points_)
    for (const auto& proof : record.proofs) count += proof.verified ? 1 : 0;
  return count;
}

// Awaiting run_session() inside the loop is what limits the double to one harvester at a time. A
// failed or missing login is reported and the loop goes on to the next client, so one bad client
// does not end the test server.
asio::awaitable<void> PoolDouble::serve() {
  auto executor = co_await asio::this_coro::executor;
  while (!stopped_) {
    try {
      co_await acceptor_->server.serve_login();
    } catch (const std::exception& error) {
      if (!stopped_) say(std::string("refused a client: ") + error.what());
      continue;
    }
    const auto& login = acceptor_->server.login_request();
    if (!login) {
      say("a client connected but sent no login");
      continue;
    }
    logins_.push_back(*login);
    ++links_served_;
    say("login: user '" + login->username + "', node type " + std::to_string(login->node_type.value()) +
        ", software " + login->software_version + ", network " + login->network_id);
    // Ownership is shared because the writer, a delayed answer or a waiting request may still hold
    // the session after the link has ended.
    auto session = std::make_shared<Session>(acceptor_->server.link(), executor);
    session_ = session;
    co_await run_session(session);
    if (session_ == session) session_.reset();
  }
}

// Runs until the link ends. The caller must have set session_ beforehand, since on_plot_sync()
// takes its shared pointer from there.
asio::awaitable<void> PoolDouble::run_session(std::shared_ptr<Session> session) {
  // The writer: one frame at a time, in order.
  asio::co_spawn(
      session->executor,
      [session]() -> asio::awaitable<void> {
        for (;;) {
          auto frame = co_await session->outgoing.pop();
          // An empty entry is the stop mark. Frames queued ahead of it are sent first, because the
          // queue keeps its order.
          if (!frame) break;
          co_await session->link->send_binary(std::move(*frame));
        }
      },
      asio::detached);

  // Queued before the first receive, so the harvester gets its keys without having to ask.
  if (options_.send_harvester_handshake) {
    pool::HarvesterHandshake handshake{options_.farmer_public_keys, options_.pool_public_keys};
    session->send(ruvo::protocols::make_msg(ProtocolMessageTypes::harvester_handshake, handshake));
    say("sent harvester_handshake with " + std::to_string(handshake.farmer_public_keys.size()) + " farmer and " +
        std::to_string(handshake.pool_public_keys.size()) + " pool keys");
  }

  for (;;) {
    std::optional<ruvo::server::WsItem> item;
    try {
      item = co_await session->link->receive();
    } catch (const std::exception&) {
      break;
    }
    // A missing item or a frame that is not binary ends the link, just as a failed receive does.
    if (!item || item->kind != ruvo::server::WsItemKind::binary) break;
    // An exception from decoding or handling is reported and costs that one message; the link
    // stays up. Awaiting on_message() keeps messages in order of arrival.
    try {
      co_await on_message(*session, ruvo::util::from_bytes<Message>(item->data));
    } catch (const std::exception& error) {
      say(std::string("bad message from the harvester: ") + error.what());
    }
  }
  // The order matters. closed is set first so that no more frames are accepted; the stop mark is
  // then pushed straight into the queue, since send_frame() would now refuse it. Waking the
  // pending requests without a reply makes them return nullopt at once and not at their time
  // limit.
  session->closed = true;
  session->outgoing.push(std::nullopt);
  for (auto& [id, pending] : session->pending) pending->answered.set();
  ++links_closed_;
  say("link closed");
}

// Replies are matched by id before the type is looked at. A message without an id, or with one
// nobody waits for, goes on to the dispatch by type. An unknown type value throws, which
// run_session() reports.
asio::awaitable<void> PoolDouble::on_message(Session& session, Message message) {
  const auto type = ruvo::protocols::message_type_from_value_or_throw(message.type.value());
  if (message.id) {
    auto it = session.pending.find(message.id->value());
    if (it != session.pending.end()) {
      // The reply is stored before the event is set, because the waiter checks it as soon as it
      // wakes.
      it->second->reply = std::move(message);
      it->second->answered.set();
      co_return;
    }
  }
  if (type == ProtocolMessageTypes::new_proof_of_space) {
    on_proof(ruvo::util::from_bytes<pool::NewProofOfSpace>(message.data));
    co_return;
  }
  if (type == ProtocolMessageTypes::farming_info) {
    const auto info = ruvo::util::from_bytes<ruvo::protocols::FarmingInfo>(message.data);
    // All records with this hash are updated, and newer info replaces older. Info for an unknown
    // hash is still reported but not stored.
    for (auto& record : signage_points_) {
      if (record.signage_point.sp_hash == info.sp_hash) record.farming_info = info;
    }
    say("farming_info for " + short_hex(info.sp_hash) + ": passed " + std::to_string(info.passed.value()) +
        ", proofs " + std::to_string(info.proofs.value()) + ", total plots " + std::to_string(info.total_plots.value()) +
        ", lookup " + std::to_string(info.lookup_time.value()) + " us");
    co_return;
  }
  if (is_plot_sync(type)) {
    // Recorded before the decision to accept or refuse, so tests can also inspect messages that
    // were refused.
    plot_sync_messages_.push_back(type);
    const auto identifier = identifier_of(type, message.data);
    plot_sync_identifiers_.push_back(identifier);
    if (type == ProtocolMessageTypes::plot_sync_start)
      plot_sync_starts_.push_back(ruvo::util::from_bytes<pool::PlotSyncStart>(message.data));
    // The refusal is decided before anything is applied, so a refused message leaves synced_plots_
    // and the sync count as they were.
    auto refusal = plot_sync_refusal(type, identifier);
    if (refusal) {
      say(ruvo::protocols::to_string(type) + " refused: " + refusal->message);
    } else {
      apply_plot_sync(type, message.data);
    }
    co_await on_plot_sync(session, type, identifier, std::move(refusal));
    co_return;
  }
  say("unexpected message " + ruvo::protocols::to_string(type));
}

// Decides whether a message is refused; nullopt means it is applied. The error mode refuses
// without asking plot_sync_check, and the silent mode accepts without asking it. The accept and
// delay modes do ask it, when one is set.
std::optional<pool::PlotSyncError> PoolDouble::plot_sync_refusal(ProtocolMessageTypes type,
                                                                const pool::PlotSyncIdentifier& identifier) const {
  switch (options_.plot_sync) {
    case PlotSyncAnswer::error:
      return pool::PlotSyncError{qvrx_rs::int16(1), "the pool double refuses this message", std::nullopt};
    case PlotSyncAnswer::silent:
      return std::nullopt;
    case PlotSyncAnswer::accept:
    case PlotSyncAnswer::delay:
      break;
  }
  if (options_.plot_sync_check) return options_.plot_sync_check(type, identifier);
  return std::nullopt;
}

// Mirrors the harvester's plot list from its messages. It runs just for messages that were not
// refused, the silent mode included, so the list can change even when no answer goes out.
void PoolDouble::apply_plot_sync(ProtocolMessageTypes type, const ruvo::Bytes& data) {
  switch (type) {
    case ProtocolMessageTypes::plot_sync_start: {
      const auto start = ruvo::util::from_bytes<pool::PlotSyncStart>(data);
      // An initial sync starts from nothing. Other syncs carry changes, so the plots known so far
      // must stay.
      if (start.initial) synced_plots_.clear();
      say("plot sync start: sync " + std::to_string(start.identifier.sync_id.value()) + ", initial " +
          (start.initial ? "true" : "false") + ", " + std::to_string(start.plot_file_count.value()) + " plot files");
      break;
    }
    case ProtocolMessageTypes::plot_sync_loaded: {
      const auto loaded = ruvo::util::from_bytes<pool::PlotSyncPlotList>(data);
      for (const auto& plot : loaded.data) {
        // Keyed by file name, so a plot reported twice replaces its entry and is counted once.
        synced_plots_.insert_or_assign(plot.filename, plot);
        say("plot loaded: " + plot.filename + " (k " + std::to_string(plot.size.value()) + ", id " +
            short_hex(plot.plot_id) + ")");
      }
      break;
    }
    case ProtocolMessageTypes::plot_sync_removed: {
      const auto removed = ruvo::util::from_bytes<pool::PlotSyncPathList>(data);
      for (const auto& path : removed.data) {
        // Erasing a path that is not in the map does nothing, but the removal is reported all the
        // same.
        synced_plots_.erase(path);
        say("plot removed: " + path);
      }
      break;
    }
    case ProtocolMessageTypes::plot_sync_done:
      ++completed_syncs_;
      say("plot sync done: the pool knows " + std::to_string(synced_plots_.size()) + " plots");
      break;
    default: {
      const auto list = ruvo::util::from_bytes<pool::PlotSyncPathList>(data);
      say(ruvo::protocols::to_string(type) + ": " + std::to_string(list.data.size()) + " paths");
      // Paths are appended per message type across syncs. A new initial sync does not clear them,
      // unlike synced_plots_.
      path_lists_[type].insert(path_lists_[type].end(), list.data.begin(), list.data.end());
      break;
    }
  }
}

asio::awaitable<void> PoolDouble::on_plot_sync(Session& session, ProtocolMessageTypes type,
                                               const pool::PlotSyncIdentifier& identifier,
                                               std::optional<pool::PlotSyncError> refusal) {
  // The answer repeats the identifier and the type code of the message, so the harvester can tell
  // which message it belongs to.
  pool::PlotSyncResponse response{identifier, qvrx_rs::int16(ruvo::protocols::message_type_value(type)), std::nullopt};
  // A refusal is sent at once whatever the mode, so one from plot_sync_check is not held back in
  // delay mode.
  if (refusal) {
    response.error = std::move(refusal);
    session.send(ruvo::protocols::make_msg(ProtocolMessageTypes::plot_sync_response, response));
    co_return;
  }
  switch (options_.plot_sync) {
    case PlotSyncAnswer::silent:
      co_return;
    case PlotSyncAnswer::error:  // refused above
      break;
    case PlotSyncAnswer::delay: {
      // Answered later, by a task of its own; the reader goes on.
      auto later = [](std::shared_ptr<Session> link, Message answer,
                      std::chrono::milliseconds delay) -> asio::awaitable<void> {
        // The coroutine works on its by-value parameters, which live in its own frame. Captures
        // would live in the lambda object, which is gone by the time the timer fires.
        asio::steady_timer timer(link->executor, delay);
        co_await timer.async_wait(asio::use_awaitable);
        // If the link closed during the wait, send_frame() drops the answer.
        link->send(std::move(answer));
      };
      // The task needs shared ownership, which the session reference cannot give, so it takes
      // session_. Each message has its own timer: with a delay of 100 ms, two messages arriving
      // together are both answered after about 100 ms, not 100 and 200.
      asio::co_spawn(session.executor,
                     later(session_, ruvo::protocols::make_msg(ProtocolMessageTypes::plot_sync_response, response),
                           options_.plot_sync_delay),
                     asio::detached);
      co_return;
    }
    case PlotSyncAnswer::accept:
      break;
  }
  session.send(ruvo::protocols::make_msg(ProtocolMessageTypes::plot_sync_response, response));
}

// Checks a proof against the signage point it names and keeps the outcome in that point's record.
// A failed check is noted as text and not thrown, so tests can read the reason.
void PoolDouble::on_proof(pool::NewProofOfSpace proof) {
  ReceivedProof received{proof, false, {}};
  SignagePointRecord* record = nullptr;
  // The search does not stop at the first match, so when the same point was sent twice the proof
  // goes to the latest record.
  for (auto& candidate : signage_points_) {
    if (candidate.signage_point.sp_hash == proof.sp_hash && candidate.signage_point.challenge_hash == proof.challenge_hash)
      record = &candidate;
  }
  // The identifier is 64 hex digits of the quality followed by the plot's file name. With 64
  // characters or fewer there is no name to show, hence the "?".
  const std::string plot_file = proof.plot_identifier.size() > 64 ? proof.plot_identifier.substr(64) : "?";
  if (record == nullptr) {
    received.failure = "for a signage point the pool never sent";
  } else {
    try {
      const auto plot_id = pos::get_plot_id(proof.proof);
      const auto challenge = pos::calculate_pos_challenge(plot_id, proof.challenge_hash, proof.sp_hash);
      const auto quality = pos::get_quality_string(proof.proof, plot_id);
      // The first check that fails gives the reason. The challenge is recomputed from the plot id
      // and the two hashes rather than taken from the proof. The test for a missing quality must
      // stay ahead of the last comparison, which dereferences it.
      if (!(challenge == proof.proof.challenge)) {
        received.failure = "the proof answers another challenge";
      } else if (!pos::passes_plot_filter(record->signage_point.filter_prefix_bits.value(), plot_id,
                                          proof.challenge_hash, proof.sp_hash)) {
        received.failure = "the plot does not pass the filter";
      } else if (!quality) {
        received.failure = "the Verifier rejects the proof";
      } else if (proof.plot_identifier.substr(0, 64) != quality->hex()) {
        received.failure = "the plot identifier does not start with the quality";
      } else {
        received.verified = true;
      }
    } catch (const std::exception& error) {
      received.failure = error.what();
    }
  }
  say("proof for signage point " + short_hex(proof.sp_hash) + " from " + plot_file + ": " +
      (received.verified ? "verified" : "REJECTED (" + received.failure + ")"));
  // Done after the report because it moves the result away. A proof without a record is reported
  // but not stored.
  if (record != nullptr) record->proofs.push_back(std::move(received));
}

// Builds a point without sending or recording it; pass the result to send_signage_point(). A test
// may change fields in between.
pool::NewSignagePointHarvester PoolDouble::make_signage_point(std::uint8_t filter_prefix_bits) {
  ++signage_point_counter_;
  // The counter makes the points of one double differ, and the port separates doubles running side
  // by side. The same counter and port give the same hashes again.
  const std::string seed = "pool double signage point " + std::to_string(signage_point_counter_) + " of port " +
                           std::to_string(port());
  // Returns a view into its argument. The temporary strings passed below live until the end of the
  // full expression, by which time std_hash has read them.
  const auto bytes = [](const std::string& text) {
    return ruvo::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  pool::NewSignagePointHarvester signage_point{ruvo::util::std_hash(bytes("challenge: " + seed)),
                                               qvrx_rs::uint64(1),
                                               qvrx_rs::uint64(kGenerousSubSlotIters),
                                               qvrx_rs::uint8(static_cast<std::uint8_t>(signage_point_counter_ % 64)),
                                               ruvo::util::std_hash(bytes("signage point: " + seed)),
                                               std::nullopt,
                                               qvrx_rs::uint8(filter_prefix_bits)};
  return signage_point;
}

// Returns false without a link, and then records nothing. True means the message was queued, not
// that the harvester has received it.
asio::awaitable<bool> PoolDouble::send_signage_point(pool::NewSignagePointHarvester signage_point) {
  if (!connected()) co_return false;
  // Recorded before it is sent, so a proof that comes back finds its record.
  signage_points_.push_back(SignagePointRecord{signage_point, {}, std::nullopt});
  session_->send(ruvo::protocols::make_msg(ProtocolMessageTypes::new_signage_point_harvester, signage_point));
  say("sent signage point " + short_hex(signage_point.sp_hash) + " (index " +
      std::to_string(signage_point.signage_point_index.value()) + ", filter bits " +
      std::to_string(signage_point.filter_prefix_bits.value()) + ")");
  co_return true;
}

// Returns nullopt without a link, at the time limit, or when the link ends first. A reply that
// cannot be decoded throws to the caller.
asio::awaitable<std::optional<pool::RespondPlots>> PoolDouble::request_plots(std::chrono::milliseconds timeout) {
  if (!connected()) co_return std::nullopt;
  // Kept locally because session_ may be reset or replaced while this coroutine waits.
  auto session = session_;
  const std::uint16_t id = next_request_id_++;
  auto pending = std::make_shared<Session::Pending>(session->executor);
  // Registered before the request goes out, so the reply cannot arrive ahead of its entry.
  session->pending[id] = pending;
  session->send(request_message(ProtocolMessageTypes::request_plots, ruvo::util::to_bytes(pool::RequestPlots{}), id));
  const bool answered = co_await ruvo::server::within_time_limit(pending->answered.wait(), timeout);
  // Erased whatever the outcome. A reply that comes after the time limit finds no entry and is
  // reported as an unexpected message.
  session->pending.erase(id);
  if (!answered || !pending->reply) co_return std::nullopt;
  auto plots = ruvo::util::from_bytes<pool::RespondPlots>(pending->reply->data);
  say("respond_plots: " + std::to_string(plots.plots.size()) + " plots, " +
      std::to_string(plots.failed_to_open_filenames.size()) + " failed, " +
      std::to_string(plots.no_key_filenames.size()) + " without keys");
  co_return plots;
}

// Asks for signature shares and checks them against the keys in the options. The proof is taken by
// reference and read again after the wait, so the caller must keep it valid until the coroutine
// finishes.
asio::awaitable<std::optional<SignatureCheck>> PoolDouble::request_signatures(const ReceivedProof& proof,
                                                                             std::vector<qvrx_rs::bytes32> messages,
                                                                             std::chrono::milliseconds timeout) {
  if (!connected()) co_return std::nullopt;
  auto session = session_;
  const std::uint16_t id = next_request_id_++;
  auto pending = std::make_shared<Session::Pending>(session->executor);
  session->pending[id] = pending;
  pool::RequestSignatures request{proof.proof.plot_identifier, proof.proof.challenge_hash, proof.proof.sp_hash,
                                  messages, std::nullopt, std::nullopt};
  session->send(request_message(ProtocolMessageTypes::request_signatures, ruvo::util::to_bytes(request), id));
  const bool answered = co_await ruvo::server::within_time_limit(pending->answered.wait(), timeout);
  session->pending.erase(id);
  if (!answered || !pending->reply) co_return std::nullopt;

  SignatureCheck check;
  check.response = ruvo::util::from_bytes<pool::RespondSignatures>(pending->reply->data);
  const auto& plot_public_key = proof.proof.proof.plot_public_key;
  // The plot key is the sum of the harvester's local key and the farmer's key, so this needs no
  // secret key.
  check.plot_key_matches = check.response.local_pk + check.response.farmer_pk == plot_public_key;
  std::optional<qvrx_rs::PrivateKey> local_sk;
  // The reply names just the public local key. Deriving the local key of each known master key and
  // comparing finds the matching secret; without a match the shares are not checked.
  for (const auto& master : options_.plot_master_keys) {
    const auto candidate = ruvo::wallet::master_sk_to_local_sk(master);
    if (candidate.get_g1() == check.response.local_pk) local_sk = candidate;
  }
  check.local_key_known = local_sk.has_value();
  if (local_sk && options_.farmer_secret_key) {
    // Linear shares: the harvester's signature plus the farmer's must be the
    // signature of the plot key, the sum of the two secret keys.
    const qvrx_rs::PrivateKey plot_sk(qvrx_rs::bls::scalar_add(local_sk->scalar(), options_.farmer_secret_key->scalar()));
    // The sizes must agree before the loop starts, which also keeps the index within the returned
    // list. The first mismatch sets the flag to false and ends the loop.
    bool all = plot_sk.get_g1() == plot_public_key && check.response.message_signatures.size() == messages.size();
    for (std::size_t i = 0; all && i < messages.size(); ++i) {
      const auto& [message, harvester_share] = check.response.message_signatures[i];
      // The augmented scheme puts a public key in front of the message. Passing the plot key makes
      // both shares sign the same bytes, without which they could not be added. With secret keys 3
      // and 5, the shares 3H and 5H add up to 8H, the signature of the plot key 8.
      const auto farmer_share = qvrx_rs::AugSchemeMPL::sign(*options_.farmer_secret_key, message.view(), plot_public_key);
      // The messages must also come back in the order they were asked for.
      all = message == messages[i] &&
            harvester_share + farmer_share == qvrx_rs::AugSchemeMPL::sign(plot_sk, message.view(), plot_public_key);
    }
    check.shares_add_up = all;
  }
  say("respond_signatures: " + std::to_string(check.response.message_signatures.size()) + " signatures, " +
      (check.shares_add_up ? "they add up with the farmer share" : "they do NOT add up with the farmer share"));
  co_return check;
}

// The bytes go out as given, without being wrapped in a Message, so a test can send malformed
// input. True means the frame was queued.
bool PoolDouble::send_frame(ruvo::Bytes frame) {
  if (!connected()) return false;
  say("sending a raw frame of " + std::to_string(frame.size()) + " bytes");
  session_->send_frame(std::move(frame));
  return true;
}

// Ends the current link but not serve(), which goes on to wait for the next client. The session is
// marked closed by run_session() when its receive ends, not here.
asio::awaitable<void> PoolDouble::drop_link() {
  if (!connected()) co_return;
  // Holds the session during the close, as serve() may reset session_ before the close returns.
  auto session = session_;
  say("dropping the link");
  try {
    co_await session->link->close(ruvo::server::kCloseNormal, "pool double drops the link");
  } catch (const std::exception&) {
    // If the closing handshake fails, the socket is closed directly, so the link ends either way.
    session->link->close_socket();
  }
}

}  // namespace quorvex::test
