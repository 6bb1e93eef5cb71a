#pragma once
// The service program's entry: reads the command line the user interface
// passes, fixes the root folder, sets up logging (harvester mode only) and
// either runs the harvester until the process is ended or makes one plot.
//
//   quorvex_daemon <pool host> <pool port> <user name, Base64 of UTF-8> <token | -> [log mode]
//   quorvex_daemon <temporary folder> <destination folder>
//
// Four or more arguments choose harvester mode, two or three plot mode;
// fewer print "Missing parameters" (exit code 1). A token of "-" is read from
// the first line of standard input, so that it does not show in the process
// list. The log mode 30, 20 or 10 selects DEBUG into "info.log", WARNING into
// "info.log" or DEBUG on the console; anything else leaves CRITICAL into
// "info.log". Exit code 0 after a made plot (or when the harvester's run
// ends), 1 after any failure, which is also written to standard error.
//
// Everything here runs on the main thread and its one event loop.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ruvo/pool/start_harvesterservice.hpp"
#include "ruvo/types/consensus_constants.hpp"
#include "ruvo/types/peer_info.hpp"

namespace ruvo::pool {

class Harvester;
class HarvesterAPI;

// The service name: logging, process title, launch lock, task-timing switch.
inline constexpr const char* SERVICE_NAME = "Quorvex";
// The process title in plot mode.
inline constexpr const char* PLOT_MODE_TITLE = "Quorvex_Exploring";
// The main network's genesis challenge, given to the harvester.
inline constexpr const char* MAINNET_GENESIS_CHALLENGE =
    "ccd5bb71183532bff220ba46c268991a3ff07eb358e8255a65c30a2dce0e5fbb";

// The harvester node's fixed settings (a new value each call):
// plots_refresh_parameter {interval_seconds 120, retry_invalid_seconds 1200,
// batch_size 300, batch_sleep_milliseconds 1}, num_threads 30,
// parallel_read true.
nlohmann::json harvester_node_config();

// `constants` with the main network's genesis challenge; nothing else differs.
types::ConsensusConstants harvester_constants(const types::ConsensusConstants& constants);

// The harvester's parts as the entry builds them. The service holds the node
// and API; they live as long as this value.
struct HarvesterService {
  std::shared_ptr<Harvester> node;
  std::shared_ptr<HarvesterAPI> api;
  std::unique_ptr<Service> service;
};

// The harvester node as the service drives it (its scope, shut-down flag,
// pool client and disconnect hook); the hook holds the node weakly.
std::shared_ptr<ServiceNode> harvester_service_node(std::shared_ptr<Harvester> harvester);

// Builds the node (root folder, harvester_node_config(), the constants with
// the main network's genesis challenge), its API and the Service named
// SERVICE_NAME on network "mainnet" with no port of its own, connecting to
// `farmer_peers` with `username` and `token`. The pool's CA file is "ca.crt"
// in the working folder (construction fails without it).
HarvesterService create_harvester_service(const boost::asio::any_io_executor& executor,
                                          const std::filesystem::path& root_path,
                                          const types::ConsensusConstants& consensus_constants,
                                          std::vector<types::UnresolvedPeerInfo> farmer_peers, std::string username,
                                          std::string token);

// A decimal integer with optional blanks around it and an optional sign
// ("8444", " -1 "). Anything else: ruvo::ValueError
// "invalid literal for int() with base 10: '<text>'".
std::int64_t parse_decimal(std::string_view text);

// The user name: `text` decoded as standard Base64 (characters outside the
// alphabet are skipped; wrong padding: ruvo::ValueError "Incorrect padding"),
// the bytes then read as UTF-8 (ruvo::DecodeError when they are not).
std::string decode_username(std::string_view text);

// The first line of `input` without its line break (and a "\r" before it).
// No line at all: ruvo::ValueError "no token on standard input". The text is
// a secret: it is returned, never logged.
std::string read_token_line(std::istream& input);

// Chooses the mode by the argument count (`args` includes the program's
// name) and runs it; returns the exit code. `standard_input` serves the "-"
// token.
boost::asio::awaitable<int> async_main(std::filesystem::path root_path, std::vector<std::string> args,
                                       std::istream& standard_input);

// The program: root folder, optional task timing, async_run(async_main).
// Failures end in exit code 1 with their description on standard error.
int daemon_main(int argc, char** argv);

}  // namespace ruvo::pool
