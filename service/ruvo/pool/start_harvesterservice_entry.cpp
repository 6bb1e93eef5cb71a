/*
 * Turns the program's arguments into either a running harvester or one finished plot, and into an
 * exit code. Control starts in `daemon_main`, which copies the arguments, finds the root folder
 * and runs `async_main` on the event loop; that picks a mode by argument count. Harvester mode
 * decodes its arguments, configures logging, builds node, API and `Service` together, and awaits
 * the service inside the signal-handler scope. The service reaches the node only through the
 * `HarvesterServiceNode` adapter. The parsing helpers report bad input by throwing, and
 * `daemon_main` turns what escapes into an exit code.
 */
#include "ruvo/pool/start_harvesterservice_entry.hpp"

#include <cctype>
#include <csignal>
#include <exception>
#include <iostream>
#include <istream>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/error_kinds.hpp"
#include "base/logger.hpp"
#include "ruvo/consensus/constants.hpp"
#include "ruvo/consensus/default_constants.hpp"
#include "ruvo/plotting/create_plots.hpp"
#include "ruvo/plotting/plot_keys_resolver.hpp"
#include "ruvo/plotting/plot_mode.hpp"
#include "ruvo/pool/apis_harvester.hpp"
#include "ruvo/pool/harvester.hpp"
#include "ruvo/pool/harvester_api.hpp"
#include "ruvo/protocols/node_type.hpp"
#include "ruvo/server/signal_handlers.hpp"
#include "ruvo/util/command_line.hpp"
#include "ruvo/util/default_root.hpp"
#include "ruvo/util/log_exceptions.hpp"
#include "ruvo/util/logging.hpp"
#include "base/path_text.hpp"
#include "ruvo/util/setproctitle.hpp"
#include "ruvo/util/streamable_binary.hpp"
#include "ruvo/util/task_timing.hpp"

namespace ruvo::pool {

namespace asio = boost::asio;

namespace {

// The node's hooks as the service object uses them.
class HarvesterServiceNode final : public ServiceNode {
 public:
  explicit HarvesterServiceNode(std::shared_ptr<Harvester> harvester) : harvester_(std::move(harvester)) {}

  asio::awaitable<void> manage(std::function<asio::awaitable<void>()> body) override {
    co_await harvester_->manage(std::move(body));
  }
  void clear_shut_down() override { harvester_->set_shut_down(false); }
  // Returning true tells `Service` that the node took the client, so its "No set_server method"
  // warning stays out of the log.
  bool set_server(const std::shared_ptr<server::HarvesterServer>& server) override {
    harvester_->set_server(server);
    return true;
  }
  server::OnDisconnect on_disconnect() override {
    // Weak: the pool client belongs to the node, which must not be kept
    // alive by its own client.
    return [weak = std::weak_ptr<Harvester>(harvester_)](std::shared_ptr<server::WSRuvoConnection2> connection) {
      return forward_disconnect(weak, std::move(connection));
    };
  }

 private:
  // A static coroutine with by-value parameters keeps the weak pointer and the connection in its
  // own frame, so it does not depend on the closure that started it. The lock is taken when the
  // coroutine runs: a harvester already gone makes this a no-op, and one still alive is held until
  // its `on_disconnect` has finished.
  static asio::awaitable<void> forward_disconnect(std::weak_ptr<Harvester> weak,
                                                  std::shared_ptr<server::WSRuvoConnection2> connection) {
    if (auto harvester = weak.lock()) co_await harvester->on_disconnect(std::move(connection));
  }

  std::shared_ptr<Harvester> harvester_;
};

// Maps a character to its six-bit value, or -1 outside the alphabet. "=" also yields -1, so
// `decode_username` has to handle padding itself.
int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The process title is set before `run`, which normally does not return until the service stops.
asio::awaitable<void> run_service(Service& service, server::SignalHandlers& signal_handlers) {
  co_await service.setup_process_global_state(signal_handlers);
  co_await service.run();
}

asio::awaitable<int> run_harvester_mode(const std::filesystem::path& root_path, const std::vector<std::string>& args,
                                        std::istream& standard_input) {
  util::task_timing::TimedCoroutineFrame timed;  // a node of its own when task timing is on
  // Indexes 1 to 4 exist because `async_main` comes here only with more than four entries, the
  // program's name being entry 0.
  const std::string farmer_host = args[1];
  const std::int64_t farmer_port = parse_decimal(args[2]);
  std::string username = decode_username(args[3]);
  // Read after the port and user name have been parsed, so a mistake in those throws without
  // waiting for input. The read blocks the event-loop thread, which is tolerable only because the
  // service has not been started yet.
  std::string token = args[4] == "-" ? read_token_line(standard_input) : args[4];
  const std::int64_t is_log = args.size() > 5 ? parse_decimal(args[5]) : 0;

  // Must precede building the service, whose construction may already log. Errors in the arguments
  // above are thrown before this configuration exists.
  util::initialize_logging(SERVICE_NAME, util::harvester_logging_config(is_log), root_path);

  std::vector<types::UnresolvedPeerInfo> farmer_peers{
      types::UnresolvedPeerInfo{farmer_host, qvrx_rs::uint16(farmer_port)}};
  HarvesterService harvester =
      create_harvester_service(co_await asio::this_coro::executor, root_path, consensus::DEFAULT_CONSTANTS(),
                               std::move(farmer_peers), std::move(username), std::move(token));
  // Refers into `harvester`, a local of this coroutine's frame. It has to stay there until
  // `manage` below has returned, since the body captures this reference.
  Service& service = *harvester.service;
  // Named: a lambda made inside the co_await would be destroyed twice.
  const std::function<asio::awaitable<void>(server::SignalHandlers&)> body =
      [&service](server::SignalHandlers& signal_handlers) { return run_service(service, signal_handlers); };
  co_await server::SignalHandlers::manage(body);
  co_return 0;
}

asio::awaitable<int> run_plot_mode(const std::filesystem::path& root_path, const std::vector<std::string>& args) {
  util::task_timing::TimedCoroutineFrame timed;  // a node of its own when task timing is on
  util::setproctitle(PLOT_MODE_TITLE);
  const Logger log = get_logger("__main__");
  const std::filesystem::path tmp_dir = util::path_from_utf8(args[1]);
  const std::filesystem::path final_dir = util::path_from_utf8(args[2]);
  plotting::Params params = plotting::plot_mode_params(tmp_dir, final_dir);
  const plotting::PlotKeys plot_keys = co_await plotting::resolve_plot_keys(
      std::string(plotting::PLOT_MODE_FARMER_PUBLIC_KEY), std::nullopt,
      std::string(plotting::PLOT_MODE_POOL_PUBLIC_KEY), std::nullopt, root_path, log, false);
  (void)plotting::create_plots(params, plot_keys);
  co_return 0;
}

}  // namespace

nlohmann::json harvester_node_config() {
  return nlohmann::json{
      {"plots_refresh_parameter",
       {{"interval_seconds", 120}, {"retry_invalid_seconds", 1200}, {"batch_size", 300}, {"batch_sleep_milliseconds", 1}}},
      {"num_threads", 30},
      {"parallel_read", true},
  };
}

// Works on a copy with a single override. The challenge goes in as hex text and
// `replace_str_to_bytes` converts it to the bytes the constants hold.
types::ConsensusConstants harvester_constants(const types::ConsensusConstants& constants) {
  consensus::ConstantOverrides overrides;
  overrides.insert_or_assign("GENESIS_CHALLENGE", consensus::ConstantInput(std::string(MAINNET_GENESIS_CHALLENGE)));
  return consensus::replace_str_to_bytes(constants, overrides);
}

std::shared_ptr<ServiceNode> harvester_service_node(std::shared_ptr<Harvester> harvester) {
  return std::make_shared<HarvesterServiceNode>(std::move(harvester));
}

HarvesterService create_harvester_service(const asio::any_io_executor& executor, const std::filesystem::path& root_path,
                                          const types::ConsensusConstants& consensus_constants,
                                          std::vector<types::UnresolvedPeerInfo> farmer_peers, std::string username,
                                          std::string token) {
  // The node comes first because the API is built from a reference to it. Members are destroyed in
  // reverse order, so the service goes before the API and the node.
  HarvesterService parts;
  parts.node = std::make_shared<Harvester>(root_path, harvester_node_config(), harvester_constants(consensus_constants));
  parts.api = std::make_shared<HarvesterAPI>(*parts.node);
  ServiceArgs args;
  args.executor = executor;
  args.root_path = root_path;
  args.node = harvester_service_node(parts.node);
  args.peer_api = parts.api;
  args.node_type = protocols::NodeType::HARVESTER;
  args.advertised_port = std::nullopt;
  args.service_name = SERVICE_NAME;
  args.connect_peers = std::move(farmer_peers);
  args.network_id = "mainnet";
  args.class_for_type = ApiProtocolRegistry();
  args.username = std::move(username);
  args.token = std::move(token);
  // This step reads the CA file and throws when it is missing, so harvester mode fails here before
  // the launch lock is taken.
  parts.service = std::make_unique<Service>(std::move(args));
  return parts;
}

// Trims blanks at both ends, takes at most one sign, then needs at least one digit and nothing
// else. " -1 " becomes "-1", then the digits "1" with `negative` set; "-" leaves no digits and is
// refused.
std::int64_t parse_decimal(std::string_view text) {
  const auto invalid = [&] {
    return ruvo::ValueError("invalid literal for int() with base 10: '" + std::string(text) + "'");
  };
  std::size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  std::string_view digits = text.substr(begin, end - begin);
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) throw invalid();
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') throw invalid();
    // Tests for overflow before it can happen. With `value` at 922337203685477580, a digit 7 gives
    // exactly INT64_MAX and passes, while 8 lowers the bound to 922337203685477579 and throws. As
    // the magnitude never exceeds INT64_MAX, negating it at the end cannot overflow.
    if (value > (INT64_MAX - (c - '0')) / 10) throw invalid();
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

std::string decode_username(std::string_view text) {
  // Non-alphabet characters are dropped, as a lenient decoder does; the
  // first "=" ends the data.
  std::string data;
  std::size_t padding = 0;
  bool in_padding = false;
  for (char c : text) {
    if (c == '=') {
      in_padding = true;
      ++padding;
    } else if (base64_digit(c) >= 0 && !in_padding) {
      data.push_back(c);
    }
  }
  // Four characters carry three bytes, so a remainder of 2 or 3 carries one or two more. A
  // remainder of 1 holds only six bits, too few for a byte. "YWxpY2U" has seven characters,
  // remainder 3, and so needs one "=".
  const std::size_t rest = data.size() % 4;
  if (rest == 1) throw ruvo::ValueError("Invalid base64-encoded string: number of data characters cannot be 1 more than a multiple of 4");
  if ((rest == 2 && padding < 2) || (rest == 3 && padding < 1)) throw ruvo::ValueError("Incorrect padding");
  ruvo::Bytes bytes;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : data) {
    // `bits` holds the `count` bits not yet written. For "YW", 24 and 22 combine to 1558 with
    // count 12; shifting right by 4 gives 97, "a", and the low four bits, 6, stay for the next
    // character. Bits left after the last character are dropped.
    bits = (bits << 6) | static_cast<std::uint32_t>(base64_digit(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<std::uint8_t>(bits >> count));
      bits &= (1u << count) - 1;
    }
  }
  util::check_utf8(bytes);
  return std::string(bytes.begin(), bytes.end());
}

std::string read_token_line(std::istream& input) {
  std::string line;
  // Fails only when nothing at all could be read. A blank line succeeds and returns an empty
  // token, and a last line without a line break is accepted.
  if (!std::getline(input, line)) throw ruvo::ValueError("no token on standard input");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Root folder and arguments are taken by value because the coroutine's body starts later than the
// call; its frame then owns them while the mode coroutines hold references.
asio::awaitable<int> async_main(std::filesystem::path root_path, std::vector<std::string> args,
                                std::istream& standard_input) {
  // The larger count is tested first, since it would also satisfy the next test. Three arguments
  // after the program's name give size 4 and land in plot mode, which reads only the first two.
  if (args.size() > 4) co_return co_await run_harvester_mode(root_path, args, standard_input);
  if (args.size() > 2) co_return co_await run_plot_mode(root_path, args);
  std::cout << "Missing parameters" << std::endl;
  co_return 1;
}

int daemon_main(int argc, char** argv) {
  // Copied before the title facility takes over the argument area; UTF-8
  // on Windows too, where argv holds only what the ANSI code page can.
  const std::vector<std::string> args = util::utf8_arguments(argc, argv);
  util::init_proctitle(argc, argv);
  // A parent that started us with SIGINT or SIGTERM ignored (a background
  // job of a script) must still be able to end us with them.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  try {
    const std::filesystem::path root_path = util::resolve_path(util::app_data_root());
    const bool timing = util::task_timing::task_instrumentation_requested(SERVICE_NAME);
    return util::task_timing::maybe_manage_task_instrumentation(timing, [&] {
      return async_run([&]() { return async_main(root_path, args, std::cin); });
    });
  } catch (const ruvo::SystemExit& exit) {
    // An exit request keeps its own status instead of becoming 1, and prints nothing here.
    return exit.status();
  } catch (const std::exception& error) {
    std::cerr << util::exception_record_text("quorvex_daemon: fatal error", error, true) << std::flush;
    return 1;
  } catch (...) {
    std::cerr << "quorvex_daemon: fatal error of an unknown kind" << std::endl;
    return 1;
  }
}

}  // namespace ruvo::pool
