/*
 * Turns the settings given to the configure command into edits of config.yaml, saved in one go.
 * The numeric options are checked first, and one bad number stops the run before any edit; the
 * remaining steps then change the loaded YAML tree in memory, each adding a line to a report. YAML
 * nodes are handles onto shared data, so helpers that receive a section edit the very tree that is
 * saved at the end. The report is printed only after the save has succeeded or failed. The
 * command-line struct at the end collects the options, calls the same entry point and exits with 1
 * if anything was refused.
 */
#include "ruvo/cmds/configure.hpp"

#include <array>
#include <iostream>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/describe/class.hpp>
#include <yaml-cpp/yaml.h>

#include "base/error_kinds.hpp"
#include "ruvo/cmds/cmd_classes.hpp"
#include "ruvo/cmds/whole_number.hpp"
#include "ruvo/protocols/node_type.hpp"
#include "ruvo/util/config.hpp"

namespace ruvo::cmds {

namespace {

using protocols::NodeType;
using util::config_text;

// Both the command line's choices and the check in `apply` use this list, so a level added here is
// accepted by both. The array size has to grow with it.
constexpr std::array<std::string_view, 6> kLevels{"CRITICAL", "ERROR", "WARNING", "INFO", "DEBUG", "NOTSET"};
constexpr std::int64_t kTestnetPort = 58444;
constexpr std::int64_t kMainnetPort = 8444;

// One network's settings for the network switch.
struct Network {
  // Queued as the first report line of a switch, ahead of the final "updated" line.
  std::string_view first_message;
  // Written to every `selected_network` entry and, for the test network, also used as the key
  // under `network_overrides`.
  std::string_view name;
  std::int64_t port;
  std::string_view peers_file_path;
  std::string_view wallet_peers_file_path;
  std::string_view introducer;
  std::string_view dns_introducer;
  std::string_view bootstrap_peer;
};

// The initialisers are positional and nearly all of one type, so they must keep the field order of
// `Network`: two swapped strings would still compile and end up under the wrong keys.
constexpr Network kTestnet{"Setting Testnet",
                           "testnet11",
                           kTestnetPort,
                           "db/peers-testnet11.dat",
                           "wallet/db/wallet_peers-testnet11.dat",
                           "testnet11-introducer.quorvex.invalid",
                           "dns-introducer-testnet11.quorvex.invalid",
                           "testnet11-node.quorvex.invalid"};
constexpr Network kMainnet{"Setting Mainnet",
                           "mainnet",
                           kMainnetPort,
                           "db/peers.dat",
                           "wallet/db/wallet_peers.dat",
                           "introducer.quorvex.invalid",
                           "dns-introducer.quorvex.invalid",
                           "node.quorvex.invalid"};

// An empty string counts as an option that was not given, so the steps guarded by this skip it
// without a refusal.
bool given(const std::optional<std::string>& value) { return value && !value->empty(); }

// The lines of one run, printed once its outcome is known, so that no
// "updated" line stands before a save that then fails.
class Report {
 public:
  void success(std::string line) { lines_.push_back({std::move(line), false}); }
  void refusal(std::string line) { lines_.push_back({std::move(line), true}); }

  // After the run: every line in order.
  void print_all() const {
    for (const auto& line : lines_) std::cout << line.text << '\n';
  }
  // After a failed run, which changed nothing: only the refusals stay true.
  void print_refusals() const {
    for (const auto& line : lines_)
      if (line.refusal) std::cout << line.text << '\n';
  }

 private:
  // The flag decides what survives an exception: a refusal describes the input and stays true,
  // while a success line describes an edit that may never have been saved.
  struct Line {
    std::string text;
    bool refusal;
  };
  std::vector<Line> lines_;
};

// The mapping under `key`; ruvo::KeyError when it is missing or no mapping
// (a step never creates a whole section).
YAML::Node section(YAML::Node parent, const std::string& key) {
  // Lookups go through a const reference because yaml-cpp's non-const `operator[]` can add an
  // entry for a missing key. `IsDefined` has to come before `IsMap`, as asking the type of a
  // missing node throws yaml-cpp's own exception instead of the KeyError below.
  const YAML::Node& view = parent;
  if (!view.IsMap() || !view[key].IsDefined() || !view[key].IsMap())
    throw ruvo::KeyError("the configuration has no section " + key);
  // The returned node shares its data with the parent, so assigning to its keys changes the
  // caller's tree.
  return parent[key];
}

YAML::Node number(std::int64_t value) { return YAML::Node(value); }

// A whole number in [low, high], or the reason it is refused.
std::variant<std::int64_t, std::string> whole_number_in(const std::string& text, std::int64_t low,
                                                         std::optional<std::int64_t> high) {
  // Only a ValueError from parsing becomes a reason text; other exceptions pass through. Both
  // bounds are inclusive, and an empty `high` means no upper limit. With 1 to 65535, "65535" gives
  // the number and "70000" gives "70000 is more than 65535".
  std::int64_t value = 0;
  try {
    value = parse_whole_number(text);
  } catch (const ruvo::ValueError& error) {
    return std::string(error.what());
  }
  if (value < low) return std::to_string(value) + " is less than " + std::to_string(low);
  if (high && value > *high) return std::to_string(value) + " is more than " + std::to_string(*high);
  return value;
}

struct HostPort {
  std::string host;
  std::int64_t port = 0;
};

// "host:port" split at the last colon; none when there is no colon, the
// host is empty or the port is no port number. An IPv6 host has colons of
// its own and must stand in brackets ("[::1]:8444"): unbracketed, its last
// group would be taken for the port. The host is given without them, as
// name resolution and address parsing take it.
std::optional<HostPort> host_port(const std::string& text) {
  // In "node:8444" the last colon is at index 4, giving host "node" and port 8444. In "[::1]:8444"
  // it is at index 5, after the closing bracket, so the colons inside the host are left alone.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string host = text.substr(0, colon);
  // A host with a colon or bracket must be a complete bracketed form whose inside has a colon and
  // no further brackets. "::1:8444" leaves "::1" without brackets and is rejected; "[node]:8444"
  // is rejected because "node" has no colon.
  if (host.find_first_of(":[]") != std::string::npos) {
    const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
    // The `substr` runs only when `bracketed` is true, which guarantees more than two characters,
    // so `size() - 2` cannot wrap around.
    const std::string_view inner = bracketed ? std::string_view(host).substr(1, host.size() - 2) : std::string_view();
    if (!bracketed || inner.find(':') == std::string_view::npos || inner.find_first_of("[]") != std::string_view::npos)
      return std::nullopt;
    // `inner` points into `host`, so a separate string is built before `host` is replaced.
    host = std::string(inner);
  }
  // The reason for a refused port is dropped here; callers only learn that the whole address was
  // not usable and print their own format message.
  const auto port = whole_number_in(text.substr(colon + 1), 1, 65535);
  if (!std::holds_alternative<std::int64_t>(port)) return std::nullopt;
  return HostPort{host, std::get<std::int64_t>(port)};
}

// The numbers of a run, read before anything changes.
struct Numbers {
  // In this struct an empty optional means the option was not given, and the matching step in
  // `apply` is skipped.
  std::optional<std::int64_t> fullnode_port;
  std::optional<std::int64_t> harvester_port;
  // Has three states: empty leaves uPnP alone, while true and false are both requests to write the
  // setting. Test for presence before reading the value.
  std::optional<bool> upnp;
  std::optional<std::int64_t> outbound_peer_count;
  std::optional<std::int64_t> peer_count;
  std::optional<std::int64_t> peer_connect_timeout;
};

// Reads every number; prints one line per refused value. False when any
// was refused.
bool read_numbers(const ConfigureOptions& options, Numbers& numbers, Report& report) {
  // A refusal clears this flag but does not stop the reading, so a run with several bad numbers
  // reports them all at once.
  bool ok = true;
  const auto read = [&](const std::optional<std::string>& text, std::string_view what, std::int64_t low,
                        std::optional<std::int64_t> high, std::optional<std::int64_t>& out) {
    if (!given(text)) return;
    const auto value = whole_number_in(*text, low, high);
    // The option's label and the reason are joined into one line, such as "Default harvester port
    // not updated: 0 is less than 1". `out` stays empty in that case.
    if (const auto* reason = std::get_if<std::string>(&value)) {
      report.refusal(std::string(what) + " not updated: " + *reason);
      ok = false;
    } else {
      out = std::get<std::int64_t>(value);
    }
  };
  read(options.set_fullnode_port, "Default full node port", 1, 65535, numbers.fullnode_port);
  read(options.set_harvester_port, "Default harvester port", 1, 65535, numbers.harvester_port);
  if (given(options.enable_upnp)) {
    try {
      numbers.upnp = util::str2bool(*options.enable_upnp);
    } catch (const util::ArgumentTypeError& error) {
      report.refusal(std::string("uPnP not updated: ") + error.what());
      ok = false;
    }
  }
  read(options.set_outbound_peer_count, "Target outbound peer count", 0, std::nullopt, numbers.outbound_peer_count);
  read(options.set_peer_count, "Target peer count", 0, std::nullopt, numbers.peer_count);
  read(options.peer_connect_timeout, "Peer connect timeout", 0, std::nullopt, numbers.peer_connect_timeout);
  // This option arrives as an integer already, so only its lower bound is left to check.
  if (options.crawler_minimum_version_count && *options.crawler_minimum_version_count < 0) {
    const std::string count = std::to_string(*options.crawler_minimum_version_count);
    report.refusal("Crawler minimum version count not updated: " + count + " is less than 0");
    ok = false;
  }
  return ok;
}

// True when the section has the entry `set_peer_info` would write into.
bool has_peer_entry(const YAML::Node& service, const std::string& key) {
  // The single form is looked up first, then the plural list: for "farmer_peer" that is
  // "farmer_peers". An empty list does not count, as it has no entry to write into.
  if (service[key].IsDefined()) return true;
  const YAML::Node list = service[key + "s"];
  return list.IsDefined() && list.IsSequence() && list.size() > 0;
}

// Rewrites all network-dependent settings in the caller's tree without saving. A missing section
// throws part of the way through, which leaves the file as it was because `apply` saves only after
// its last step.
void switch_network(YAML::Node config, const Network& network, Report& report) {
  report.success(std::string(network.first_message));
  // Only the test network needs entries under `network_overrides`; switching to mainnet neither
  // reads nor changes that section.
  if (network.name == kTestnet.name) {
    YAML::Node overrides = section(config, "network_overrides");
    YAML::Node constants = section(overrides, "constants");
    YAML::Node network_config = section(overrides, "config");
    const std::string name(network.name);
    // The const views let the presence tests below run without adding the key they look for.
    const YAML::Node& constants_view = constants;
    const YAML::Node& config_view = network_config;
    if (!constants_view[name].IsDefined() || !config_view[name].IsDefined()) {
      report.success("Testnet11 constants missing. Adding to config...");
      const YAML::Node packaged = YAML::Load(util::initial_config_file("config.yaml"));
      const YAML::Node packaged_overrides = packaged["network_overrides"];
      // The two entries are tested separately, so one that already exists, perhaps with local
      // edits, is kept and only the missing one is filled from the packaged file.
      if (!constants_view[name].IsDefined())
        constants[name] = util::copy_config_tree(packaged_overrides["constants"][name]);
      if (!config_view[name].IsDefined())
        network_config[name] = util::copy_config_tree(packaged_overrides["config"][name]);
    }
  }
  YAML::Node full_node = section(config, "full_node");
  YAML::Node wallet = section(config, "wallet");
  full_node["peers_file_path"] = config_text(network.peers_file_path);
  wallet["wallet_peers_file_path"] = config_text(network.wallet_peers_file_path);
  full_node["port"] = number(network.port);
  // `owner` is a copy of the handle, not of the mapping, so the assignment reaches `config`. An
  // absent or null `introducer_peer` becomes an empty map here; without this the `section` calls
  // below would throw KeyError.
  for (YAML::Node owner : {full_node, wallet}) {
    const YAML::Node& view = owner;
    if (!view["introducer_peer"].IsDefined() || view["introducer_peer"].IsNull())
      owner["introducer_peer"] = YAML::Node(YAML::NodeType::Map);
  }
  section(full_node, "introducer_peer")["port"] = number(network.port);
  // No host is passed, only the network's port, for the full node peer of each of these services.
  for (const char* name : {"farmer", "timelord", "wallet"})
    util::set_peer_info(section(config, name), NodeType::FULL_NODE, std::nullopt, network.port);
  section(wallet, "introducer_peer")["port"] = number(network.port);
  section(config, "introducer")["port"] = number(network.port);
  // Builds a fresh one-element list. Assigning it replaces the whole previous list, so extra
  // servers or bootstrap peers entered by hand do not survive a switch.
  const auto one_host = [](std::string_view host) {
    YAML::Node list(YAML::NodeType::Sequence);
    list.push_back(config_text(host));
    return list;
  };
  section(full_node, "introducer_peer")["host"] = config_text(network.introducer);
  full_node["dns_servers"] = one_host(network.dns_introducer);
  section(wallet, "introducer_peer")["host"] = config_text(network.introducer);
  wallet["dns_servers"] = one_host(network.dns_introducer);
  config["selected_network"] = config_text(network.name);
  // Each of these nine sections must exist, since `section` throws for a missing one. The seeder
  // section below is optional and is skipped when absent.
  for (const char* name : {"harvester", "pool", "farmer", "timelord", "full_node", "ui", "introducer", "wallet",
                           "data_layer"})
    section(config, name)["selected_network"] = config_text(network.name);
  const YAML::Node& view = config;
  if (view["seeder"].IsDefined()) {
    YAML::Node seeder = section(config, "seeder");
    seeder["port"] = number(network.port);
    seeder["other_peers_port"] = number(network.port);
    seeder["selected_network"] = config_text(network.name);
    seeder["bootstrap_peers"] = one_host(network.bootstrap_peer);
  }
  report.success("Default full node port, introducer and network setting updated");
}

// Formats the levels as a quoted list, "['CRITICAL', 'ERROR', ...]"; the separator is put before
// each item except the first.
std::string levels_text() {
  std::string out = "[";
  for (std::size_t i = 0; i < kLevels.size(); ++i) out += (i ? ", '" : "'") + std::string(kLevels[i]) + "'";
  return out + "]";
}

// The steps of one run under the configuration lock, taken here unless the
// caller holds it (`held`); the lines go to `report`.
ConfigureResult apply(const std::filesystem::path& root_path, const ConfigureOptions& options, Report& report,
                      const util::Lockfile* held) {
  ConfigureResult result;
  // Declared at function scope so that it lives until `apply` returns, which keeps the load, the
  // edits and the save under one lock.
  std::optional<util::LockedConfig> locked;
  if (held == nullptr)
    locked.emplace(util::lock_and_load_config(root_path, "config.yaml", util::OnMissingConfig::exit,
                                              /*fill_missing_services=*/true));
  // Both branches give a handle onto the loaded tree. With a held lock nothing is locked here, and
  // releasing it stays with the caller.
  YAML::Node config = locked ? locked->config
                             : util::load_held_config(*held, root_path, "config.yaml", util::OnMissingConfig::exit,
                                                      /*fill_missing_services=*/true);

  // This has to stay ahead of every edit: it is what makes the "Nothing was changed" line true.
  // Later refusals differ, as they skip only their own step and the other changes are still saved,
  // so a result can be both `refused` and `changed`.
  Numbers numbers;
  if (!read_numbers(options, numbers, report)) {
    report.refusal("Nothing was changed");
    result.refused = true;
    return result;
  }
  bool change_made = false;

  if (given(options.set_node_introducer)) {
    if (const auto address = host_port(*options.set_node_introducer)) {
      YAML::Node peer = section(section(config, "full_node"), "introducer_peer");
      peer["host"] = config_text(address->host);
      peer["port"] = number(address->port);
      // The introducer's own section gets the same port as the full node's entry for it, so that
      // the two agree.
      section(config, "introducer")["port"] = number(address->port);
      report.success("Node introducer updated");
      change_made = true;
    } else {
      report.refusal("Node introducer address must be in format [IP:Port]");
      result.refused = true;
    }
  }
  if (given(options.set_farmer_peer)) {
    if (const auto address = host_port(*options.set_farmer_peer)) {
      YAML::Node harvester = section(config, "harvester");
      // Checked first so that a harvester section without a place for the peer leads to a refusal
      // line and no success message.
      if (has_peer_entry(harvester, "farmer_peer")) {
        util::set_peer_info(harvester, NodeType::FARMER, address->host, address->port);
        report.success("Farmer peer updated, make sure your harvester has the proper cert installed");
        change_made = true;
      } else {
        report.refusal("Farmer peer not updated: the harvester section has no farmer_peer or farmer_peers entry");
        result.refused = true;
      }
    } else {
      report.refusal("Farmer address must be in format [IP:Port]");
      result.refused = true;
    }
  }
  // One port number is written to the full node, its introducer entry, the full node peers of
  // three services, the wallet's introducer entry and the introducer itself. A later `testnet`
  // step overwrites these: port 9000 together with "true" ends as 58444.
  if (numbers.fullnode_port) {
    const std::int64_t port = *numbers.fullnode_port;
    YAML::Node full_node = section(config, "full_node");
    full_node["port"] = number(port);
    section(full_node, "introducer_peer")["port"] = number(port);
    for (const char* name : {"farmer", "timelord", "wallet"})
      util::set_peer_info(section(config, name), NodeType::FULL_NODE, std::nullopt, port);
    section(section(config, "wallet"), "introducer_peer")["port"] = number(port);
    section(config, "introducer")["port"] = number(port);
    report.success("Default full node port updated");
    change_made = true;
  }
  if (numbers.harvester_port) {
    section(config, "harvester")["port"] = number(*numbers.harvester_port);
    report.success("Default harvester port updated");
    change_made = true;
  }
  if (given(options.set_log_level)) {
    const std::string& level = *options.set_log_level;
    // The comparison is exact and case-sensitive, so "INFO" is accepted and "info" is refused.
    if (std::find(kLevels.begin(), kLevels.end(), level) != kLevels.end()) {
      section(config, "logging")["log_level"] = config_text(level);
      report.success("Logging level updated. Check " + root_path.string() + "/log/debug.log");
      change_made = true;
    } else {
      report.refusal("Logging level not updated. Use one of: " + levels_text());
      result.refused = true;
    }
  }
  // Tests whether the option was given, not its value; "false" still enters this block and writes
  // false.
  if (numbers.upnp) {
    section(config, "full_node")["enable_upnp"] = YAML::Node(*numbers.upnp);
    report.success(*numbers.upnp ? "uPnP enabled" : "uPnP disabled");
    change_made = true;
  }
  if (numbers.outbound_peer_count) {
    section(config, "full_node")["target_outbound_peer_count"] = number(*numbers.outbound_peer_count);
    report.success("Target outbound peer count updated");
    change_made = true;
  }
  if (numbers.peer_count) {
    section(config, "full_node")["target_peer_count"] = number(*numbers.peer_count);
    report.success("Target peer count updated");
    change_made = true;
  }
  // Runs after the port and introducer steps, so the network's own port and introducer host win
  // when those options are combined with it.
  if (given(options.testnet)) {
    const std::string& choice = *options.testnet;
    if (choice == "true" || choice == "t") {
      switch_network(config, kTestnet, report);
      change_made = true;
    } else if (choice == "false" || choice == "f") {
      switch_network(config, kMainnet, report);
      change_made = true;
    } else {
      report.refusal("Please choose True or False");
      result.refused = true;
    }
  }
  // The one numeric setting that adds no line of its own to the report; the user sees just the
  // restart notice.
  if (numbers.peer_connect_timeout) {
    section(config, "full_node")["peer_connect_timeout"] = number(*numbers.peer_connect_timeout);
    change_made = true;
  }
  // These options are tested for presence alone, not with `given`, so an empty text is written to
  // the section instead of being ignored.
  const bool seeder_asked = options.crawler_db_path || options.crawler_minimum_version_count ||
                            options.seeder_domain_name || options.seeder_nameserver;
  if (seeder_asked) {
    const YAML::Node& view = config;
    // A configuration without a seeder section gets a refusal here, where calling `section`
    // directly would throw and discard the other changes of the run.
    if (view["seeder"].IsDefined()) {
      YAML::Node seeder = section(config, "seeder");
      if (options.crawler_db_path) seeder["crawler_db_path"] = config_text(*options.crawler_db_path);
      if (options.crawler_minimum_version_count)
        seeder["minimum_version_count"] = number(*options.crawler_minimum_version_count);
      if (options.seeder_domain_name) seeder["domain_name"] = config_text(*options.seeder_domain_name);
      if (options.seeder_nameserver) seeder["nameserver"] = config_text(*options.seeder_nameserver);
      change_made = true;
    } else {
      report.refusal("Seeder settings not changed: the configuration has no seeder section");
      result.refused = true;
    }
  }
  // The only save of the run, reached after all steps, so an exception in any of them leaves the
  // file untouched. With no change made the file is not rewritten. The restart line may be queued
  // before saving because a failed save drops success lines.
  if (change_made) {
    report.success("Restart any running ruvo services for changes to take effect");
    util::save_config(root_path, "config.yaml", config);
    result.changed = true;
  }
  return result;
}

}  // namespace

namespace {

// Shared by both public overloads; a null `held` means `apply` takes the lock itself.
ConfigureResult run(const std::filesystem::path& root_path, const ConfigureOptions& options,
                    const util::Lockfile* held) {
  Report report;
  ConfigureResult result;
  try {
    result = apply(root_path, options, report, held);
  } catch (...) {
    // If the log level was refused and the save then throws, the level's refusal is still printed
    // but no "updated" line is. The exception goes on to the caller unchanged.
    report.print_refusals();
    throw;
  }
  report.print_all();
  return result;
}

}  // namespace

// Takes the configuration lock itself. A caller that already holds it should use the overload
// below, which works under the caller's lock.
ConfigureResult configure(const std::filesystem::path& root_path, const ConfigureOptions& options) {
  return run(root_path, options, nullptr);
}

// `held` is used by address during the call only, so the lock must stay held until this returns.
ConfigureResult configure(const std::filesystem::path& root_path, const ConfigureOptions& options,
                          const util::Lockfile& held) {
  return run(root_path, options, &held);
}

namespace {

std::vector<std::string> yes_no() { return {"true", "t", "false", "f"}; }

// Number options stay as text here so that `read_numbers` can refuse them with its own messages;
// the crawler count is the exception and arrives as an integer. A new option needs a field, an
// entry in `options`, a place in the describe list and a place in the initialiser in `run`.
struct ConfigureCommand {
  std::optional<std::string> testnet;
  std::optional<std::string> set_node_introducer;
  std::optional<std::string> set_farmer_peer;
  std::optional<std::string> set_fullnode_port;
  std::optional<std::string> set_harvester_port;
  std::optional<std::string> set_log_level;
  std::optional<std::string> enable_upnp;
  std::optional<std::string> set_outbound_peer_count;
  std::optional<std::string> set_peer_count;
  std::optional<std::string> set_peer_connect_timeout;
  std::optional<std::string> crawler_db_path;
  std::optional<std::int64_t> crawler_minimum_version_count;
  std::optional<std::string> seeder_domain_name;
  std::optional<std::string> seeder_nameserver;
  std::shared_ptr<RuvoCliContext> context;

  void run() const {
    // The initialiser is positional and follows the order of `ConfigureOptions`, not of the fields
    // above: `set_farmer_peer` comes first and `testnet` ninth. Most are optional strings, so a
    // swapped pair would compile and change the wrong setting.
    const ConfigureResult result =
        configure(context->root_path,
                  ConfigureOptions{set_farmer_peer, set_node_introducer, set_fullnode_port, set_harvester_port,
                                   set_log_level, enable_upnp, set_outbound_peer_count, set_peer_count, testnet,
                                   set_peer_connect_timeout, crawler_db_path, crawler_minimum_version_count,
                                   seeder_domain_name, seeder_nameserver});
    // By now the report is printed and accepted changes are saved, so exit code 1 means that
    // something was refused, not that nothing changed.
    if (result.refused) throw ruvo::SystemExit(1);
  }

  static FieldOptions options() {
    // Copied from `kLevels` so that the choices offered match the check made in `apply`.
    std::vector<std::string> levels(kLevels.begin(), kLevels.end());
    return {
        {"testnet", option({"--testnet", "-t"}, {.help = "configures for connection to testnet", .choices = yes_no()})},
        {"set_node_introducer", option({"--set-node-introducer"}, {.help = "Set the introducer for node - IP:Port"})},
        {"set_farmer_peer", option({"--set-farmer-peer"}, {.help = "Set the farmer peer for harvester - IP:Port"})},
        {"set_fullnode_port",
         option({"--set-fullnode-port"}, {.help = "Set the port to use for the fullnode, useful for testing"})},
        {"set_harvester_port",
         option({"--set-harvester-port"}, {.help = "Set the port to use for the harvester, useful for testing"})},
        {"set_log_level", option({"--set-log-level", "--log-level", "-log-level"},
                                 {.help = "Set the instance log level", .choices = levels})},
        {"enable_upnp",
         option({"--enable-upnp", "--upnp", "-upnp"}, {.help = "Enable or disable uPnP", .choices = yes_no()})},
        {"set_outbound_peer_count",
         option({"--set_outbound-peer-count"}, {.help = "Update the target outbound peer count (default 8)"})},
        {"set_peer_count", option({"--set-peer-count"}, {.help = "Update the target peer count (default 80)"})},
        {"set_peer_connect_timeout",
         option({"--set-peer-connect-timeout"}, {.help = "Update the peer connect timeout (default 30)"})},
        {"crawler_db_path", option({"--crawler-db-path"}, {.help = "configures the path to the crawler database"})},
        {"crawler_minimum_version_count",
         option({"--crawler-minimum-version-count"},
                {.help = "configures how many of a particular version must be seen to be reported in logs"})},
        {"seeder_domain_name",
         option({"--seeder-domain-name"},
                {.help = "configures the seeder domain_name setting. Ex: `seeder.quorvex.invalid.`"})},
        {"seeder_nameserver",
         option({"--seeder-nameserver"},
                {.help = "configures the seeder nameserver setting. Ex: `ns.quorvex.invalid.`"})},
    };
  }
};
// Boost.Describe sees only the members listed here, so a field left out is invisible to code that
// walks the struct through it. `context` is listed although it has no entry in `options`.
BOOST_DESCRIBE_STRUCT(ConfigureCommand, (),
                      (testnet, set_node_introducer, set_farmer_peer, set_fullnode_port, set_harvester_port,
                       set_log_level, enable_upnp, set_outbound_peer_count, set_peer_count, set_peer_connect_timeout,
                       crawler_db_path, crawler_minimum_version_count, seeder_domain_name, seeder_nameserver,
                       context))

}  // namespace

// The command is built on the first call and kept in a function-local static, so each call returns
// the same object and the initialisation is thread-safe.
const std::shared_ptr<CLI::App>& configure_cmd() {
  static const std::shared_ptr<CLI::App> command =
      ruvo_command<ConfigureCommand>({.name = "configure", .help = "Modify configuration", .no_args_is_help = true})
          .command;
  return command;
}

}  // namespace ruvo::cmds
