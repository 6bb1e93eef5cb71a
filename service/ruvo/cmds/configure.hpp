#pragma once
// The configure command: edits config.yaml of a root folder (its folder
// "config") under the configuration lock. Each given option changes one
// group of settings and prints one line; the file is saved once at the end,
// and only when something changed.
//
// Every value is checked before anything is changed: a number that cannot
// be read or lies outside its range (ports 1-65535, peer counts, the
// connect time-out and the crawler's minimum version count 0 or more) or a uPnP value that is no yes/no word stops
// the run with its message before any change. A peer address without
// "host:port", an unknown log level or network choice, a farmer peer with no
// entry to write and seeder options without a seeder section are refused
// with their message while the other options still apply. A peer address is
// "host:port" split at the last colon; an IPv6 host stands in brackets
// ("[::1]:8444"). Missing sections that a step writes into stop the run with
// ruvo::KeyError; nothing is saved. A missing config.yaml prints its path
// and the hint to run init, and ends the run with ruvo::SystemExit(-1);
// nothing is made under the root.
//
// Output goes to standard output once the run is over: a run that fails
// (a missing section, a failed save) prints only its refusals.
// Blocks the calling thread (lock, file I/O).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace CLI {
class App;
}  // namespace CLI

namespace ruvo::util {
class Lockfile;
}  // namespace ruvo::util

namespace ruvo::cmds {

// The options of one run; absent (or, for the first ten, empty) leaves the
// setting alone. The seeder's texts are written even when empty.
struct ConfigureOptions {
  std::optional<std::string> set_farmer_peer;
  std::optional<std::string> set_node_introducer;
  std::optional<std::string> set_fullnode_port;
  std::optional<std::string> set_harvester_port;
  std::optional<std::string> set_log_level;
  std::optional<std::string> enable_upnp;
  std::optional<std::string> set_outbound_peer_count;
  std::optional<std::string> set_peer_count;
  std::optional<std::string> testnet;
  std::optional<std::string> peer_connect_timeout;
  std::optional<std::string> crawler_db_path;
  std::optional<std::int64_t> crawler_minimum_version_count;
  std::optional<std::string> seeder_domain_name;
  std::optional<std::string> seeder_nameserver;
};

struct ConfigureResult {
  bool changed = false;  // the file was saved
  bool refused = false;  // at least one option was refused
};

ConfigureResult configure(const std::filesystem::path& root_path, const ConfigureOptions& options);
// The same as one step of a longer job that holds config.yaml's lock through
// `held` (util::lock_config's value for this root): the lock is not taken
// again.
ConfigureResult configure(const std::filesystem::path& root_path, const ConfigureOptions& options,
                          const util::Lockfile& held);

// The command "configure" (help "Modify configuration"), declared once; it
// takes its root folder from the shared RuvoCliContext. No group registers
// it. A run with a refused option ends with status 1 (ruvo::SystemExit).
const std::shared_ptr<CLI::App>& configure_cmd();

}  // namespace ruvo::cmds
