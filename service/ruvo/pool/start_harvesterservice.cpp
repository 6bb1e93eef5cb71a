#include "ruvo/pool/start_harvesterservice.hpp"

#include <algorithm>
#include <csignal>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error_kinds.hpp"
#include "ruvo/pool/daemon_server.hpp"
#include "ruvo/protocols/shared_protocol.hpp"
#include "ruvo/server/async_queue.hpp"
#include "ruvo/server/ruvo_policy.hpp"
#include "ruvo/server/signal_handlers.hpp"
#include "ruvo/util/errors.hpp"
#include "ruvo/util/lock.hpp"
#include "ruvo/util/log_exceptions.hpp"
#include "ruvo/util/network.hpp"
#include "ruvo/util/setproctitle.hpp"
#include "ruvo/util/task_timing.hpp"

namespace ruvo::pool {

namespace asio = boost::asio;
using types::PeerInfo;
using types::UnresolvedPeerInfo;

class Service::StopEvent : public server::AsyncEvent {
 public:
  using server::AsyncEvent::AsyncEvent;
};

namespace {

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Hands an ordinary failure held in `error` to `report`; a cancellation and
// an exit request (anything that is no std::exception) go on up, since they
// must end the connect task.
void report_or_rethrow(const std::exception_ptr& error, const std::function<void(const std::exception&)>& report) {
  if (util::is_cancellation(error)) std::rethrow_exception(error);
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    report(failure);
  }
}

// While task timing is on, SIGINT and SIGTERM call `stop` (which cancels the
// program's work) instead of ending the process at once; the exit status is
// then 128 + the signal, as after a signal's default action.
class TimedRunStop {
 public:
  TimedRunStop(asio::io_context& context, std::function<void()> stop) : signals_(context), stop_(std::move(stop)) {
    if (!util::task_timing::hook_installed()) return;
    signals_.add(SIGINT);
    signals_.add(SIGTERM);
    signals_.async_wait([this](const boost::system::error_code& ec, int number) {
      if (ec) return;
      stopped_by_ = number;
      stop_();
    });
  }
  std::optional<int> stopped_by() const { return stopped_by_; }
  // The signals get their default action back.
  void release() {
    boost::system::error_code ignored;
    signals_.clear(ignored);
  }

 private:
  asio::signal_set signals_;
  std::function<void()> stop_;
  std::optional<int> stopped_by_;
};

}  // namespace

Service::Service(ServiceArgs args)
    : executor_(std::move(args.executor)),
      root_path_(std::move(args.root_path)),
      self_hostname_(SELF_HOSTNAME),
      node_type_(args.node_type),
      service_name_(std::move(args.service_name)),
      network_id_(std::move(args.network_id)),
      reconnect_retry_(args.reconnect_retry),
      lock_timeout_(args.lock_timeout),
      log_(get_logger(service_name_)),
      // Fixed now: the working folder may change later.
      pool_ca_file_(args.pool_ca_file ? std::filesystem::absolute(*args.pool_ca_file) : server::pool_ca_file_path()),
      api_(std::move(args.peer_api)),
      node_(std::move(args.node)),
      advertised_port_(args.advertised_port),
      stop_requested_(std::make_unique<StopEvent>(executor_)),
      resolver_(std::move(args.resolver)) {
  for (auto& peer : args.connect_peers) add_peer(std::move(peer));
  if (!resolver_) resolver_ = [](std::string host) { return util::resolve(std::move(host), false); };

  server::HarvesterServerArgs server_args;
  server_args.executor = executor_;
  server_args.port = advertised_port_;
  server_args.on_disconnect = node_ ? node_->on_disconnect() : server::OnDisconnect{};
  server_args.api = api_.get();
  server_args.local_type = node_type_;
  server_args.ping_interval = PING_INTERVAL;
  server_args.network_id = network_id_;
  server_args.inbound_rate_limit_percent = INBOUND_RATE_LIMIT_PERCENT;
  server_args.outbound_rate_limit_percent = OUTBOUND_RATE_LIMIT_PERCENT;
  server_args.capabilities =
      args.override_capabilities ? *args.override_capabilities : protocols::default_capabilities(node_type_);
  server_args.private_ca_crt_key = pool_ca_file_;
  server_args.class_for_type = std::move(args.class_for_type);
  server_args.username = std::move(args.username);
  server_args.token = std::move(args.token);
  server_args.name = service_name_ + "_server";
  server_args.timings = args.server_timings;
  server_ = server::HarvesterServer::create(std::move(server_args));

  if (!node_ || !node_->set_server(server_)) log_->warn("No set_server method for {}", service_name_);
}

Service::~Service() = default;

bool Service::stop_requested() const noexcept { return stop_requested_->is_set(); }

void Service::request_stop() { stop_requested_->set(); }

void Service::add_peer(UnresolvedPeerInfo peer) {
  if (std::find(connect_peers_.begin(), connect_peers_.end(), peer) == connect_peers_.end())
    connect_peers_.push_back(std::move(peer));
}

asio::awaitable<void> Service::setup_process_global_state(server::SignalHandlers& signal_handlers) {
  // The service installs no signal handler: the user interface ends the
  // harvester by ending its process.
  (void)signal_handlers;
  util::setproctitle(service_name_);
  co_return;
}

asio::awaitable<void> Service::run() {
  try {
    auto lock = util::Lockfile::create(service_launch_lock_path(root_path_, service_name_),
                                       util::Seconds(lock_timeout_), util::Seconds(0.05));
    auto held = lock.scope();
    // Named: a lambda made inside the co_await would be destroyed twice.
    const std::function<asio::awaitable<void>()> wait_for_stop = [this]() -> asio::awaitable<void> {
      return stop_requested_->wait();
    };
    co_await manage(wait_for_stop);
  } catch (const util::LockfileError&) {
    const std::string text = service_name_ + ": already running";
    log_->error("{}", text);
    std::throw_with_nested(ruvo::ValueError(text));
  }
}

asio::awaitable<void> Service::manage(std::function<asio::awaitable<void>()> block, bool start) {
  if (!start) {
    co_await run_then_stop_pool_client(block);
    co_return;
  }
  // run waits on the event made here, not on the constructor's.
  stop_requested_ = std::make_unique<StopEvent>(executor_);
  if (self_hostname_.empty()) throw ruvo::AssertionFailure();
  const std::function<asio::awaitable<void>()> in_node_scope = [this, &block]() { return run_in_node_scope(block); };
  co_await node_->manage(in_node_scope);
}

asio::awaitable<void> Service::run_in_node_scope(std::function<asio::awaitable<void>()>& block) {
  // Named: a lambda made inside the co_await would be destroyed twice.
  const std::function<asio::awaitable<void>()> scope = [this, &block]() -> asio::awaitable<void> {
    node_->clear_shut_down();
    co_await server_->start();
    try {
      advertised_port_ = server_->get_port().value();
    } catch (const ruvo::ValueError&) {
      // No port of our own: the service only connects out.
    }
    connect_peers_task_ = util::create_referenced_task(executor_, connect_peers_task_handler(),
                                                       std::string("connect_peers"));
    co_await block();
  };
  co_await run_then_stop_pool_client(scope);
}

asio::awaitable<void> Service::run_then_stop_pool_client(const std::function<asio::awaitable<void>()>& work) {
  std::exception_ptr error;
  try {
    co_await work();
  } catch (...) {
    error = std::current_exception();
  }
  // The stop sequence runs also after a failure or a cancellation of the work.
  co_await asio::this_coro::reset_cancellation_state();
  co_await stop_pool_client();
  if (error) std::rethrow_exception(error);
}

asio::awaitable<void> Service::stop_pool_client() {
  if (connect_peers_task_) connect_peers_task_.cancel();
  server_->close_all();
  co_await server_->await_closed();
}

asio::awaitable<void> Service::connect_peers_task_handler() {
  util::task_timing::TimedCoroutineFrame timed;  // a node of its own when task timing is on
  std::unordered_map<UnresolvedPeerInfo, PeerInfo> resolved_peers;
  for (;;) {
    co_await connect_pass(resolved_peers);
    co_await sleep_for(reconnect_retry_);
  }
}

asio::awaitable<void> Service::connect_pass(std::unordered_map<UnresolvedPeerInfo, PeerInfo>& resolved_peers) {
  util::task_timing::TimedCoroutineFrame timed;  // a node of its own when task timing is on
  // A copy: add_peer may run while a pass is under way.
  const std::vector<UnresolvedPeerInfo> peers = connect_peers_;
  for (const auto& unresolved : peers) {
    // One peer's failure must not end the task: the harvester would never
    // reconnect again.
    std::exception_ptr error;
    try {
      co_await connect_one(unresolved, resolved_peers);
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      report_or_rethrow(error, [&](const std::exception& failure) {
        util::log_guarded_error(log_, failure, {.consume = true, .message = "Failed to connect to " + unresolved.host});
      });
    }
  }
}

asio::awaitable<std::optional<PeerInfo>> Service::resolve_peer(const UnresolvedPeerInfo& unresolved,
                                                               std::string_view failure_text) {
  std::exception_ptr error;
  try {
    co_return PeerInfo(co_await resolver_(unresolved.host), unresolved.port.value());
  } catch (...) {
    error = std::current_exception();
  }
  // A failed look-up waits for the next pass; it is no failure of the task.
  report_or_rethrow(error, [&](const std::exception& failure) {
    log_->warn("{} {}: {}", failure_text, unresolved.host, failure.what());
  });
  co_return std::nullopt;
}

asio::awaitable<void> Service::connect_one(const UnresolvedPeerInfo& unresolved,
                                           std::unordered_map<UnresolvedPeerInfo, PeerInfo>& resolved_peers) {
  util::task_timing::TimedCoroutineFrame timed;  // a node of its own when task timing is on
  auto cached = resolved_peers.find(unresolved);
  if (cached == resolved_peers.end()) {
    const std::optional<PeerInfo> resolved = co_await resolve_peer(unresolved, "Failed to resolve");
    if (!resolved) co_return;
    log_->info("Add resolved {}", resolved->repr());
    cached = resolved_peers.emplace(unresolved, *resolved).first;
  }
  const PeerInfo target = cached->second;
  if (already_connected(target)) co_return;

  if (co_await server_->start_client(target)) co_return;

  log_->info("Failed to connect to {}", target.repr());
  const std::optional<PeerInfo> fresh = co_await resolve_peer(unresolved, "Failed to resolve after connection failure");
  if (fresh && !(*fresh == target)) {
    log_->info("Host {} changed from {} to {}", unresolved.host, target.repr(), fresh->repr());
    resolved_peers.insert_or_assign(unresolved, *fresh);
  }
}

bool Service::already_connected(const PeerInfo& target) const {
  for (const auto& connection : server_->get_connections()) {
    const PeerInfo& peer = connection->peer_info();
    if (peer == target) return true;
    const auto server_port = connection->peer_server_port();
    if (peer.host() == target.host() && server_port && *server_port == target.port()) return true;
  }
  return false;
}

int async_run(std::function<asio::awaitable<int>()> main, std::optional<std::int64_t> connection_limit) {
  const Logger log = get_logger(kStartServiceLoggerName);
  std::exception_ptr error;
  std::optional<int> result;
  try {
    if (connection_limit) server::set_ruvo_policy(*connection_limit);
    auto policy = server::installed_ruvo_policy();
    auto loop = policy ? policy->new_event_loop() : std::make_unique<server::RuvoEventLoop>();
    auto& context = loop->context();
    // The program's work is a registry task like all others, so that task
    // timing sees its coroutines (plot mode runs nowhere else).
    auto main_task = util::create_referenced_task(context.get_executor(), main());
    // With task timing on, Ctrl+C or a termination request cancels the work,
    // so that its stop sequence and the writing of the call graphs still run.
    TimedRunStop timed_stop(context, [&main_task] { main_task.cancel(); });
    asio::co_spawn(context, main_task.wait(), [&](std::exception_ptr failure, int value) {
      if (failure && timed_stop.stopped_by() && util::is_cancellation(failure))
        result = 128 + *timed_stop.stopped_by();
      else if (failure)
        error = failure;
      else
        result = value;
      timed_stop.release();
      context.stop();
    });
    context.run();
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    util::handle_guarded_error(log, error, {.message = "fatal uncaught exception"});
  }
  if (!result) throw ruvo::RuntimeError("the event loop stopped before the program's work ended");
  return *result;
}

}  // namespace ruvo::pool
