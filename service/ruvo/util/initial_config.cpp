#include "ruvo/util/initial_config.hpp"

#include <array>
#include <utility>

namespace ruvo::util {

namespace {

// The default config.yaml: the plot folders the harvester scans, the
// selected network, the log set-up and the service sections.
constexpr std::string_view kInitialConfigYaml = R"yaml(# Quorvex configuration. Relative paths lie under the root folder.

# Plot folders scanned by the harvester.
directories: []
recursive_scan: false
recursive_follow_links: false

selected_network: &selected_network "mainnet"

network_overrides:
  config:
    mainnet:
      address_prefix: "qvx"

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

harvester:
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

constexpr std::array<std::pair<std::string_view, std::string_view>, 1> kResources{{
    {"initial-config.yaml", kInitialConfigYaml},
}};

}  // namespace

std::optional<std::string_view> initial_config_resource(std::string_view resource_name) {
  for (const auto& [name, text] : kResources)
    if (name == resource_name) return text;
  return std::nullopt;
}

}  // namespace ruvo::util
