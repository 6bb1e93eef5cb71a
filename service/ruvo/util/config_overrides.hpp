#pragma once
// Operations on a configuration tree (see config_yaml.hpp): the flat form
// with dotted keys and its inverse, dotted-key overrides, lookups by colon
// key path, yes/no words, command-line overrides, the process start method,
// the selected network's address prefix and the peer addresses of a
// service's section. Only load_config_cli touches a file (through
// load_config); none takes a lock of its own or saves what it changes.
//
// Keys are texts. A dotted key joins the keys on the way down with "."
// without escaping, so a key that itself holds a "." cannot be told from a
// deeper one. All functions are pure over their arguments; any thread.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <yaml-cpp/yaml.h>

#include "base/logger.hpp"

namespace ruvo::protocols {
enum class NodeType : std::uint8_t;  // ruvo/protocols/node_type.hpp
}

namespace ruvo::util {

struct ConfigFileRules;
enum class OnMissingConfig;

// A text that is not a yes/no word (the command-line toolkit's
// argument-type error).
class ArgumentTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The flat form: a new one-level mapping from dotted keys to leaves (any
// value that is not a mapping; a list is a leaf), in depth-first order.
// Empty mappings contribute nothing.
YAML::Node flatten_properties(const YAML::Node& config);

// The tree of a flat mapping, as a new mapping (the argument is unchanged):
// dotted keys go through add_property, others are set directly (replacing
// whatever earlier keys built there). ruvo::TypeError as add_property.
YAML::Node unflatten_properties(const YAML::Node& config);

// Sets one dotted key inside `d` (a mapping node; changed in place),
// creating empty mappings on the way; existing entries stay. A head whose
// value is not a mapping: ruvo::TypeError (entries set before stay).
// "a..b" sets "b" under the empty key under "a".
void add_property(YAML::Node d, std::string_view partial_key, const YAML::Node& value);

// A deep copy of `config` with each override applied in order through
// add_property (override values are placed as given, not copied). `config`
// is not changed.
YAML::Node override_config(const YAML::Node& config, const std::optional<YAML::Node>& config_overrides);

// The value at a colon key path ("a:b:c"). `d` not a mapping:
// ruvo::TypeError("unable to traverse into non-dict value with key path: "
// + the remaining path); a missing or null entry:
// ruvo::KeyError("value not found for key: " + that key). False, 0 and
// empty values are returned as found.
YAML::Node traverse_dict(const YAML::Node& d, std::string_view key_path);

// Yes/no words: a boolean as is; else the text lower-cased: "y", "yes",
// "t", "true", "1" give true; "n", "no", "f", "false", "0" false; any other
// text ArgumentTypeError("Boolean value expected."). Blanks are not
// trimmed. The node form takes a scalar of kind boolean or text; any other
// node is a ruvo::TypeError.
bool str2bool(std::string_view v);
bool str2bool(const YAML::Node& v);

// Loads the configuration (as load_config with `on_missing`) and overrides
// its non-list leaves from `args` (the command line without the program
// name): "--<dotted key> <value>" or "--<dotted key>=<value>", each value
// converted to the kind of the loaded leaf (str2bool for a boolean). An
// unknown option, a missing value or a value its conversion rejects (every
// value of a null leaf) is a usage error: the usage and the error go to
// standard error and ruvo::SystemExit(2) is thrown.
YAML::Node load_config_cli(const std::filesystem::path& root_path, const std::filesystem::path& filename,
                           std::span<const std::string> args, OnMissingConfig on_missing,
                           const std::optional<std::string>& sub_config = std::nullopt,
                           bool fill_missing_services = false);

// The name of the platform's own default start method: "linux_default" or
// "windows_default" (start_method_posix.cpp, start_method_win.cpp).
extern const std::string_view platform_default_start_method;

// The accepted process start methods, in order, with the method handed to
// the platform (none: the platform's own default).
extern const std::array<std::pair<std::string_view, std::optional<std::string_view>>, 5> start_methods;

// Reads "multiprocessing_start_method" of `config`: missing or null gives
// "default"; a name outside start_methods logs the warning "Configured start
// method '<value>' not available in: default, ..." and gives "default".
// Logs "Selected multiprocessing start method: <name>" at info level and
// returns the name's method.
std::optional<std::string> process_config_start_method(const YAML::Node& config, const ruvo::Logger& log);

// config["network_overrides"]["config"][config["selected_network"]]["address_prefix"];
// any missing entry: ruvo::KeyError.
std::string selected_network_address_prefix(const YAML::Node& config);

// PEER_INFO_MAPPING: the key stem of a peer type's settings in a service's
// section ("full_node_peer" for FULL_NODE, "farmer_peer" for FARMER); none
// for any other type. The stem holds one {host, port} mapping, the stem +
// "s" a list of them.
std::optional<std::string_view> peer_info_key(protocols::NodeType peer_type);

// A peer address as configured (host not resolved). The types package's
// UnresolvedPeerInfo is made from these fields; the port was range-checked
// as a uint16 when the address was read.
struct PeerAddress {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const PeerAddress&, const PeerAddress&) = default;
  friend auto operator<=>(const PeerAddress& a, const PeerAddress& b) {
    if (auto c = a.host <=> b.host; c != 0) return c;
    return a.port <=> b.port;
  }
};

// The addresses of the list form and the singular form (when present and
// not null), each once. The section is left unchanged. A type without a key
// stem, an entry without "host" or "port": ruvo::KeyError; a list form that
// is not a list: ruvo::TypeError; a port outside 0..65535: ruvo::ValueError.
std::set<PeerAddress> get_unresolved_peer_infos(const YAML::Node& service_config, protocols::NodeType peer_type);

// Writes the given host and/or port into the singular form when the section
// has it, else into the first entry of a non-empty list form, else changes
// nothing. A type without a key stem: ruvo::KeyError.
void set_peer_info(YAML::Node service_config, protocols::NodeType peer_type,
                   const std::optional<std::string>& peer_host = std::nullopt,
                   std::optional<std::int64_t> peer_port = std::nullopt);

}  // namespace ruvo::util
