/*
 * Holds the default configuration as a raw string and finds it by exact name through a small
 * table. The text is returned as it stands; nothing here parses it or fills in values. Inside the
 * YAML, the network choice and the log set-up are written once with an anchor (&selected_network,
 * &logging), and the service sections refer to them by alias. YAML resolves an alias only to an
 * anchor that comes earlier, so those two blocks must stay above the services.
 */
#include "ruvo/util/initial_config.hpp"

#include <array>
#include <utility>

namespace ruvo::util {

namespace {

// The default config.yaml: the plot folders the harvester scans, the
// selected network with the differences of the test network, the log set-up
// and the service sections. The introducer and peer host names are this
// product's own placeholders (".invalid"): nothing here runs a node.
constexpr std::string_view kInitialConfigYaml = R"yaml(# Quorvex configuration. Relative paths lie under the root folder.

# Plot folders scanned by the harvester.
directories: []
recursive_scan: false
recursive_follow_links: false

selected_network: &selected_network "mainnet"

network_overrides:
  constants:
    mainnet: {}
    testnet11: {}
  config:
    mainnet:
      address_prefix: "qvx"
    testnet11:
      address_prefix: "tqvx"

logging: &logging
  log_stdout: false
  log_filename: "log/debug.log"
  log_level: "WARNING"
  log_maxfilesrotation: 7
  log_maxbytesrotation: 52428800
  log_use_gzip: false
  log_syslog: false
  log_syslog_host: "localhost"
  log_syslog_port: 514

full_node:
  port: 8444
  database_path: "db/blockchain_v2_CHALLENGE.sqlite"
  peers_file_path: "db/peers.dat"
  enable_upnp: true
  target_outbound_peer_count: 8
  target_peer_count: 80
  peer_connect_timeout: 30
  introducer_peer:
    host: "introducer.quorvex.invalid"
    port: 8444
  dns_servers:
    - "dns-introducer.quorvex.invalid"
  logging: *logging
  selected_network: *selected_network

farmer:
  full_node_peers:
    - host: "localhost"
      port: 8444
  port: 8447
  logging: *logging
  selected_network: *selected_network

pool:
  logging: *logging
  selected_network: *selected_network

timelord:
  full_node_peers:
    - host: "localhost"
      port: 8444
  logging: *logging
  selected_network: *selected_network

wallet:
  full_node_peers:
    - host: "localhost"
      port: 8444
  wallet_peers_file_path: "wallet/db/wallet_peers.dat"
  introducer_peer:
    host: "introducer.quorvex.invalid"
    port: 8444
  dns_servers:
    - "dns-introducer.quorvex.invalid"
  logging: *logging
  selected_network: *selected_network

introducer:
  port: 8444
  logging: *logging
  selected_network: *selected_network

ui:
  logging: *logging
  selected_network: *selected_network

harvester:
  farmer_peers:
    - host: "localhost"
      port: 8447
  port: 8448
  num_threads: 30
  parallel_read: true
  recursive_plot_scan: false
  plots_refresh_parameter:
    interval_seconds: 120
    retry_invalid_seconds: 1200
    batch_size: 300
    batch_sleep_milliseconds: 1
  logging: *logging
  selected_network: *selected_network

data_layer:
  rpc_port: 8562
  logging: *logging
  selected_network: *selected_network
)yaml";

// Pairs each resource name with its text. The entry count is part of the array's type, so it has
// to grow along with a new entry.
constexpr std::array<std::pair<std::string_view, std::string_view>, 1> kResources{{
    {"initial-config.yaml", kInitialConfigYaml},
}};

}  // namespace

// The returned view points into a string literal, so it stays valid for the whole run and the
// caller has nothing to free.
std::optional<std::string_view> initial_config_resource(std::string_view resource_name) {
  // The comparison is exact and case-sensitive: "initial-config.yaml" matches, while "config.yaml"
  // and the empty name do not.
  for (const auto& [name, text] : kResources)
    if (name == resource_name) return text;
  // An unknown name is an ordinary result, not an error, which lets the caller tell a missing
  // resource from an empty text.
  return std::nullopt;
}

}  // namespace ruvo::util
