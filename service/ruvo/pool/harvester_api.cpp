#include "ruvo/pool/harvester_api.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qvrx_rs/bls/aug_scheme_mpl.hpp"
#include "ruvo/types/blockchain_format/proof_of_space.hpp"
#include "ruvo/plot_sync/pool_sync_connection.hpp"
#include "ruvo/plot_sync/sender.hpp"
#include "ruvo/plotting/manager.hpp"
#include "ruvo/plotting/plot_memo.hpp"
#include "ruvo/pool/harvester.hpp"
#include "ruvo/pool/harvester_lookup.hpp"
#include "ruvo/protocols/farmer_protocol.hpp"
#include "ruvo/server/async_queue.hpp"
#include "ruvo/server/pool_ws_connection.hpp"
#include "base/path_text.hpp"
#include "ruvo/util/pyrepr.hpp"
#include "ruvo/util/task_timing.hpp"
#include "ruvo/wallet/derive_keys.hpp"

// g++ 12 reports Asio's coroutine frames as freed by a mismatched operator
// delete when it inlines one coroutine into another; Asio allocates and frees
// them with its own matching pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace ruvo::pool {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using protocols::Message;
using protocols::ProtocolMessageTypes;

namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Log lines show the pool's texts with control characters replaced, so a
// text cannot forge lines of its own.
std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

asio::awaitable<bool> send_on(std::shared_ptr<server::WSRuvoConnection2> connection, Message message) {
  co_return co_await connection->send_message(std::move(message));
}

// One plot that passed the filter, copied out of the plot table.
struct Candidate {
  fs::path filename;
  plotting::PlotInfo plot_info;
};

// One proof as the lookup made it ready for sending: its message and the
// path part of its plot identifier.
struct ReadyProof {
  std::string path_text;
  Message message;
};

// What one lookup hands back to the event loop.
struct LookupResult {
  std::size_t index = 0;
  std::vector<ReadyProof> proofs;
  std::exception_ptr error;  // only an error outside the ordinary kind
};

// The state of one signage point shared with its lookups. The lookups only
// read the challenge and the candidates; each writes its result into its own
// slot and then names the slot in the next place of the finishing order, so
// the event loop takes results in batches without a lock: a lookup thread
// that loses its processor while holding a lock the loop needs (thirty busy
// lookups on fewer cores) would keep the loop waiting until it runs again,
// for milliseconds. For the same reason the slots are made before the
// lookups start, and the loop frees none of the lookups' memory.
//
// Waking the loop takes the loop's own scheduler lock, and makes a system
// call under it. So a lookup wakes the loop only when the loop waits with
// nothing at hand, or when its result is the last one; while the loop works
// through a batch and pauses after it, results just gather.
//
// The handover's state (atomic):
//   busy      the loop works through a batch or pauses after it, and looks
//             again by itself; results gather, except that the last one
//             wakes the loop (-> notified) to cut the pause short.
//   waiting   the loop found nothing and waits for a wake; the next result
//             wakes it (-> notified).
//   notified  a wake is on its way to the loop; results gather.
// take() (loop), finding nothing: busy -> waiting, then it looks once more
// (a result that came in between sees busy and does not wake the loop) and
// takes that back (-> busy) when it finds one. The wake (loop): -> busy, and
// it ends the loop's pause.
struct SignagePointRun : std::enable_shared_from_this<SignagePointRun> {
  SignagePointRun(const asio::any_io_executor& loop, NewSignagePointHarvester challenge)
      : new_challenge(std::move(challenge)), loop(loop), pause_timer_(loop) {}
  const NewSignagePointHarvester new_challenge;
  std::vector<Candidate> candidates;  // filled before prepare_results()
  const asio::any_io_executor loop;

  // Before the first lookup starts: one slot per candidate.
  void prepare_results() {
    results_.resize(candidates.size());
    order_ = std::make_unique<std::atomic<std::size_t>[]>(candidates.size());
  }

  // Any thread, once per candidate.
  void complete(LookupResult result) {
    const std::size_t index = result.index;
    results_[index] = std::move(result);
    const std::size_t place = finished_.fetch_add(1);
    order_[place].store(index + 1);
    const bool last = place + 1 == candidates.size();
    Handover expected = Handover::waiting;
    bool wake = handover_.compare_exchange_strong(expected, Handover::notified);
    if (!wake && last) {
      expected = Handover::busy;
      wake = handover_.compare_exchange_strong(expected, Handover::notified);
    }
    // A wake that arrives after the handler has ended finds nothing to do.
    if (wake)
      asio::post(loop, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->wake_up();
      });
  }

  // Loop thread: how many results are ready past the first `taken` of the
  // finishing order (0: none; then the loop waits for a wake).
  std::size_t take(std::size_t taken) {
    std::size_t ready = count_ready(taken);
    if (ready > 0) return ready;
    Handover expected = Handover::busy;
    if (!handover_.compare_exchange_strong(expected, Handover::waiting)) return 0;  // a wake is coming
    ready = count_ready(taken);
    if (ready > 0) {
      expected = Handover::waiting;
      handover_.compare_exchange_strong(expected, Handover::busy);
    }
    return ready;
  }

  // Loop thread: the result at `place` of the finishing order, once take()
  // has counted it.
  LookupResult& result_at(std::size_t place) { return results_[order_[place].load() - 1]; }

  // Loop thread: waits for a wake, at most `longest` (none: no limit). A
  // cancelled caller sees operation_aborted.
  asio::awaitable<void> pause(std::optional<std::chrono::steady_clock::duration> longest) {
    if (!woken_) {
      if (longest)
        pause_timer_.expires_after(*longest);
      else
        pause_timer_.expires_at(asio::steady_timer::time_point::max());
      (void)co_await pause_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    woken_ = false;
    co_await server::detail::throw_if_cancelled();
  }

 private:
  enum class Handover { busy, waiting, notified };

  std::size_t count_ready(std::size_t taken) const {
    std::size_t end = taken;
    while (end < candidates.size() && order_[end].load() != 0) ++end;
    return end - taken;
  }

  void wake_up() {
    handover_.store(Handover::busy);
    woken_ = true;
    pause_timer_.cancel();
  }

  std::vector<LookupResult> results_;                 // slot i: candidate i's, written once by its lookup
  std::unique_ptr<std::atomic<std::size_t>[]> order_;  // place -> slot + 1 (0: not yet)
  std::atomic<std::size_t> finished_{0};
  std::atomic<Handover> handover_{Handover::busy};  // the loop looks first
  asio::steady_timer pause_timer_;                  // loop thread
  bool woken_ = false;                              // loop thread
};

// Hands every candidate of `run` to the lookup pool (a lookup thread: a
// large table makes this loop long). After shutdown a lookup yields
// nothing, at once.
void start_lookups(Harvester& harvester, const std::shared_ptr<SignagePointRun>& run) {
  Harvester* node = &harvester;
  run->prepare_results();
  for (std::size_t index = 0; index < run->candidates.size(); ++index) {
    const bool handed_over = !node->shut_down() && node->post_lookup([run, index, node] {
      LookupResult result;
      result.index = index;
      if (!node->shut_down()) {
        try {
          const NewSignagePointHarvester& challenge = run->new_challenge;
          const LookupContext context{challenge, node->constants(), node->parallel_read(), node->log()};
          const auto& candidate = run->candidates[index];
          // The identifiers (which ask the file system) and the messages are
          // made here too, off the event loop.
          for (const auto& [quality_string, proof] : blocking_lookup(candidate.filename, candidate.plot_info, context)) {
            std::string identifier = plot_identifier(quality_string, candidate.filename);
            std::string path_text = plot_identifier_path_text(identifier);
            result.proofs.push_back(ReadyProof{
                std::move(path_text), protocols::make_msg(ProtocolMessageTypes::new_proof_of_space,
                                                          make_new_proof_of_space(challenge, identifier, proof))});
          }
        } catch (...) {
          result.error = std::current_exception();
        }
      }
      run->complete(std::move(result));
      // Between two lookups, the processor goes to a waiting thread first:
      // the event loop's, whose wake-up the scheduler may not let preempt a
      // busy lookup.
      std::this_thread::yield();
    });
    if (!handed_over) run->complete(LookupResult{index, {}, {}});
  }
}

// The longest the signage-point handler keeps the event loop before it lets
// other work in.
constexpr std::chrono::microseconds kLoopSlice{500};

// How long the handler lets lookup results gather after a batch before it
// looks again (the last result ends the pause at once).
constexpr std::chrono::milliseconds kGatherTime{1};

bool slice_used_up(std::chrono::steady_clock::time_point slice_start) {
  return std::chrono::steady_clock::now() - slice_start >= kLoopSlice;
}

// The positions of the plots that pass `passes`, in table order. A large
// table is split among helper threads (one hash per plot: about 1 us, so
// 10^5 plots take ~0.1 s on one core); the caller holds the plot lock
// throughout, which keeps the table still for the helpers too.
template <class Passes>
std::vector<std::size_t> indices_passing(const std::vector<const plotting::PlotInfo*>& plots,
                                         const Passes& passes) {
  constexpr std::size_t kPlotsPerThread = 8192;
  std::size_t threads = std::thread::hardware_concurrency();
  threads = std::clamp<std::size_t>(threads, 1, 16);
  threads = std::min(threads, (plots.size() + kPlotsPerThread - 1) / kPlotsPerThread);
  if (threads <= 1) {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < plots.size(); ++i)
      if (passes(*plots[i])) found.push_back(i);
    return found;
  }
  std::vector<std::vector<std::size_t>> found(threads);
  std::vector<std::exception_ptr> errors(threads);
  const auto work = [&](std::size_t part) {
    try {
      const std::size_t begin = plots.size() * part / threads, end = plots.size() * (part + 1) / threads;
      for (std::size_t i = begin; i < end; ++i)
        if (passes(*plots[i])) found[part].push_back(i);
    } catch (...) {
      errors[part] = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  std::size_t started = 1;
  for (; started < threads; ++started) {
    try {
      helpers.emplace_back(work, started);
    } catch (const std::system_error&) {
      break;  // no thread to spare: the caller does those parts itself
    }
  }
  work(0);
  for (std::size_t part = started; part < threads; ++part) work(part);
  for (std::thread& helper : helpers) helper.join();
  for (const std::exception_ptr& error : errors)
    if (error) std::rethrow_exception(error);
  std::vector<std::size_t> all;
  for (const auto& part : found) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The most links from proof identifiers back to plot table keys kept; the
// links are rebuilt with every proof sent.
constexpr std::size_t kMaxRememberedLinks = 65536;

}  // namespace

// ---- Registry ---------------------------------------------------------------------

HarvesterAPI::HarvesterAPI(Harvester& harvester, HarvesterApiClocks clocks)
    : log_(ruvo::get_logger("ruvo.pool.harvester_api")), harvester_(harvester), clocks_(std::move(clocks)) {
  if (!clocks_.monotonic) clocks_.monotonic = steady_seconds;
  if (!clocks_.wall) clocks_.wall = wall_seconds;
}

const server::ApiMetadata& HarvesterAPI::class_metadata() {
  static const server::ApiMetadata metadata = server::ApiMetadata::of<HarvesterAPI>({
      RUVO_API_HANDLER(HarvesterAPI, harvester_handshake),
      RUVO_API_HANDLER(HarvesterAPI, new_signage_point_harvester),
      RUVO_API_HANDLER(HarvesterAPI, request_signatures, {.reply_types = {ProtocolMessageTypes::respond_signatures}}),
      RUVO_API_HANDLER(HarvesterAPI, request_plots),
      RUVO_API_HANDLER(HarvesterAPI, plot_sync_response),
  });
  return metadata;
}

// ---- Handshake --------------------------------------------------------------------

asio::awaitable<void> HarvesterAPI::harvester_handshake(HarvesterHandshake harvester_handshake,
                                                        server::WSRuvoConnection2& peer) {
  util::task_timing::TimedCoroutineFrame timed;  // a node of its own when task timing is on
  auto& manager = harvester_.plot_manager();
  manager.set_public_keys(std::move(harvester_handshake.farmer_public_keys),
                          std::move(harvester_handshake.pool_public_keys));
  auto connection = std::static_pointer_cast<server::WSRuvoConnection2>(peer.shared_from_this());
  harvester_.plot_sync_sender().set_connection(plot_sync::pool_sync_connection(std::move(connection)));
  co_await harvester_.plot_sync_sender().start();
  manager.start_refreshing();
}

// ---- Signage points ---------------------------------------------------------------

asio::awaitable<void> HarvesterAPI::new_signage_point_harvester(NewSignagePointHarvester new_challenge,
                                                                server::WSRuvoConnection2& peer) {
  util::task_timing::TimedCoroutineFrame timed;  // a node of its own when task timing is on
  auto connection = std::static_pointer_cast<server::WSRuvoConnection2>(peer.shared_from_this());
  // The sink is a plain lambda around a coroutine function, whose frame owns
  // its copy of the connection.
  const MessageSink sink = [connection](Message message) { return send_on(connection, std::move(message)); };
  co_await new_signage_point(new_challenge, sink);
}

asio::awaitable<void> HarvesterAPI::new_signage_point(const NewSignagePointHarvester& new_challenge,
                                                      const MessageSink& send) {
  util::task_timing::TimedCoroutineFrame timed;  // a node of its own when task timing is on
  auto& manager = harvester_.plot_manager();
  if (!manager.public_keys_available()) co_return;
  const double start = clocks_.monotonic();
  const auto loop = co_await asio::this_coro::executor;
  auto run = std::make_shared<SignagePointRun>(loop, new_challenge);
  const auto& challenge = run->new_challenge;

  // The filter pass: only the filter under the lock; every plot file read
  // happens in the lookups after it is released. It runs on the lookup pool:
  // its time grows with the plot table, and the event loop must not wait for
  // it, nor for the plot lock.
  std::size_t total = 0;
  Harvester& harvester = harvester_;
  const std::function<void()> filter = [&manager, &harvester, &total, run] {
    const auto& challenge = run->new_challenge;
    const auto passes = [&](const plotting::PlotInfo& plot_info) {
      // Plots of the contract form are not farmed for this pool.
      return plot_info.pool_public_key &&
             types::blockchain_format::passes_plot_filter(challenge.filter_prefix_bits.value(),
                                                          qvrx_rs::bytes32(plot_info.prover.get_id()),
                                                          challenge.challenge_hash, challenge.sp_hash);
    };
    {
      std::lock_guard guard(manager);
      std::vector<const plotting::PlotInfo*> plots;
      plots.reserve(manager.plot_count());
      for (const plotting::PlotInfo& plot_info : manager.plots()) plots.push_back(&plot_info);
      total = plots.size();
      for (const std::size_t index : indices_passing(plots, passes))
        run->candidates.push_back(
            Candidate{util::path_from_utf8(plots[index]->prover.get_filename()), *plots[index]});
    }
    start_lookups(harvester, run);
  };
  co_await harvester_.run_on_lookup_pool(filter);
  const std::size_t passed = run->candidates.size();
  double time_taken = clocks_.monotonic() - start;
  std::size_t total_proofs_found = 0;

  auto slice_start = std::chrono::steady_clock::now();
  for (std::size_t completed = 0; completed < passed;) {
    const std::size_t ready = run->take(completed);
    if (ready == 0) {
      co_await run->pause(std::nullopt);
      continue;
    }
    slice_start = std::chrono::steady_clock::now();
    for (const std::size_t batch_end = completed + ready; completed < batch_end;) {
      LookupResult& result = run->result_at(completed);
      ++completed;
      if (result.error) std::rethrow_exception(result.error);
      time_taken = clocks_.monotonic() - start;
      const fs::path& filename = run->candidates[result.index].filename;
      if (time_taken > kLookupWarningSeconds)
        harvester_.log()->warn(
            "Looking up qualities on {} took: {}. This should be below 8 seconds to minimize risk of losing rewards.",
            filename.string(), util::py_float(time_taken));
      for (ReadyProof& proof : result.proofs) {
        remember_plot_path(proof.path_text, filename);
        ++total_proofs_found;
        co_await send(std::move(proof.message));
        if (slice_used_up(slice_start)) {
          co_await asio::post(loop, asio::use_awaitable);
          slice_start = std::chrono::steady_clock::now();
        }
      }
      if (slice_used_up(slice_start)) {
        co_await asio::post(loop, asio::use_awaitable);
        slice_start = std::chrono::steady_clock::now();
      }
    }
    // Quick lookups finish by the thousand: their results gather meanwhile
    // instead of each waking the loop.
    if (completed < passed) co_await run->pause(kGatherTime);
  }

  const double lookup_microseconds = time_taken > 0 ? time_taken * 1000000.0 : 0.0;
  const double now = clocks_.wall();
  const protocols::FarmingInfo farming_info{
      challenge.challenge_hash,
      challenge.sp_hash,
      qvrx_rs::uint64(static_cast<std::uint64_t>(now > 0 ? now : 0)),
      qvrx_rs::uint32(static_cast<std::uint64_t>(passed)),
      qvrx_rs::uint32(static_cast<std::uint64_t>(total_proofs_found)),
      qvrx_rs::uint32(static_cast<std::uint64_t>(total)),
      qvrx_rs::uint64(static_cast<std::uint64_t>(lookup_microseconds)),
  };
  co_await send(protocols::make_msg(ProtocolMessageTypes::farming_info, farming_info));

  harvester_.log()->info("Found {} of {}_ {}/{} Time {:.4f}s", total_proofs_found,
                         challenge.challenge_hash.hex().substr(0, 10), passed, manager.plot_count(), time_taken);
  nlohmann::ordered_json change_data;
  change_data["challenge_hash"] = challenge.challenge_hash.hex();
  change_data["total_plots"] = manager.plot_count();
  change_data["found_proofs"] = total_proofs_found;
  change_data["eligible_plots"] = passed;
  change_data["time"] = time_taken;
  harvester_.state_changed("farming_info", change_data);
  // The copies of the passing plots' records are released on a lookup
  // thread: for a large table that takes milliseconds.
  if (!harvester_.post_lookup([run = std::move(run)]() mutable { run.reset(); })) run.reset();
}

void HarvesterAPI::remember_plot_path(const std::string& path_text, const fs::path& filename) {
  // Only a plot reached through a link has an identifier path other than its
  // table key.
  if (path_text == filename.string()) return;
  if (plot_links_.size() >= kMaxRememberedLinks && !plot_links_.contains(path_text)) plot_links_.clear();
  plot_links_[path_text] = filename;
}

// ---- Signatures -------------------------------------------------------------------

asio::awaitable<std::optional<Message>> HarvesterAPI::request_signatures(RequestSignatures request) {
  util::task_timing::TimedCoroutineFrame timed;  // a node of its own when task timing is on
  // The path part names a plot of the table: it is looked up as text and
  // never handed to the file system.
  const std::string path_text = plot_identifier_path_text(request.plot_identifier);
  std::optional<fs::path> link;
  if (const auto found = plot_links_.find(path_text); found != plot_links_.end()) link = found->second;

  // The plot lock, the key derivation and the signing run on the lookup
  // pool, so the event loop waits neither for the lock (held there by the
  // filter of a signage point over the whole table) nor for the arithmetic.
  std::optional<Message> answer;
  const std::function<void()> sign = [this, &request, &path_text, &link, &answer] {
    auto& manager = harvester_.plot_manager();
    std::optional<qvrx_rs::PrivateKey> local_sk;
    qvrx_rs::G1Element farmer_public_key;
    {
      std::lock_guard guard(manager);
      const auto& plots = manager.plots();
      auto entry = path_text.empty() ? plots.end() : plots.find(path_text);
      if (entry == plots.end() && link) entry = plots.find(link->string());
      if (entry == plots.end()) {
        harvester_.log()->warn("KeyError plot {} does not exist.", printable(path_text));
        return;
      }
      if (!entry->pool_public_key) {
        harvester_.log()->warn("Plot {} is of the pool contract form and not farmed; no signatures.",
                               entry->prover.get_filename());
        return;
      }
      const plotting::PlotMemoParts memo = plotting::parse_plot_info(entry->prover.get_memo());
      farmer_public_key = memo.farmer_public_key;
      local_sk = wallet::master_sk_to_local_sk(memo.local_master_sk);
    }

    const qvrx_rs::G1Element local_pk = local_sk->get_g1();
    // Only the local key's share is made here; the farmer key's share adds up
    // with it to a signature for the plot public key.
    const qvrx_rs::G1Element plot_public_key =
        types::blockchain_format::generate_plot_public_key(local_pk, farmer_public_key, false);
    std::vector<std::tuple<qvrx_rs::bytes32, qvrx_rs::G2Element>> message_signatures;
    message_signatures.reserve(request.messages.size());
    for (const auto& message : request.messages)
      message_signatures.emplace_back(message,
                                      qvrx_rs::AugSchemeMPL::sign(*local_sk, message.view(), plot_public_key));

    const RespondSignatures response{request.plot_identifier,
                                     request.challenge_hash,
                                     request.sp_hash,
                                     local_pk,
                                     farmer_public_key,
                                     std::move(message_signatures),
                                     false,
                                     std::nullopt};
    answer = protocols::make_msg(ProtocolMessageTypes::respond_signatures, response);
  };
  co_await harvester_.run_on_lookup_pool(sign);
  co_return answer;
}

// ---- Plot list and plot sync --------------------------------------------------------

asio::awaitable<Message> HarvesterAPI::request_plots(RequestPlots /*request*/) {
  util::task_timing::TimedCoroutineFrame timed;  // a node of its own when task timing is on
  // Listing and encoding grow with the plot table: both run on the lookup
  // pool, and the plot lock is taken there.
  Message answer;
  const std::function<void()> list = [this, &answer] {
    PlotListing listing = harvester_.get_plots();
    const RespondPlots response{std::move(listing.plots), std::move(listing.failed_to_open_filenames),
                                std::move(listing.no_key_filenames)};
    answer = protocols::make_msg(ProtocolMessageTypes::respond_plots, response);
  };
  co_await harvester_.run_on_lookup_pool(list);
  co_return answer;
}

asio::awaitable<void> HarvesterAPI::plot_sync_response(PlotSyncResponse response) {
  util::task_timing::TimedCoroutineFrame timed;  // a node of its own when task timing is on
  (void)harvester_.plot_sync_sender().set_response(response);
  co_return;
}

}  // namespace ruvo::pool
