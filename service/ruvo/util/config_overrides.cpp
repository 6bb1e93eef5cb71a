/*
 * Works on YAML trees in two shapes, nested mappings and a single flat mapping with dotted keys,
 * and turns one into the other so that a value can be set by its path. load_config_cli joins these
 * steps: it loads a tree, flattens it, replaces the leaves named in the arguments and builds the
 * tree again. The other functions read or write particular settings: the start method, the address
 * prefix and the peer addresses. A YAML::Node is a handle to shared data, so writing through a
 * node taken from a tree changes that tree; the code relies on this for its updates and makes a
 * deep copy where the caller's tree must stay as it is.
 */
#include "ruvo/util/config_overrides.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <map>
#include <vector>

#include "base/error_kinds.hpp"
#include "qvrx_rs/sized_ints.hpp"
#include "ruvo/util/config.hpp"
#include "ruvo/util/pyrepr.hpp"

namespace ruvo::util {

namespace {

std::string lower_ascii(std::string_view text) {
  std::string lower(text);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 0x7F have where char is signed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Selects the const operator[], which gives an undefined node for a missing key. Testing for a key
// on a mutable node goes through here so that the test stays a pure read.
const YAML::Node& as_const(const YAML::Node& node) { return node; }

// IsMap holds only for a mapping, so a null node is refused here as well as a scalar or a list.
void require_mapping(const YAML::Node& node, std::string_view what) {
  if (!node.IsMap()) throw ruvo::TypeError(std::string(what) + " is not a mapping");
}

// The printed form of a configured value in messages: texts quoted, other
// scalars as written, containers as list and dict forms.
std::string printed_form(const YAML::Node& value) {
  // Containers recurse, so a text inside a list is quoted too: [fork] is printed as ['fork'].
  if (value.IsSequence()) {
    std::vector<std::string> items;
    for (const auto& item : value) items.push_back(printed_form(item));
    return py_list(items);
  }
  if (value.IsMap()) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& entry : value) entries.emplace_back(printed_form(entry.first), printed_form(entry.second));
    return py_dict(entries);
  }
  switch (scalar_kind(value)) {
    case ScalarKind::null:
      return std::string(kPyNone);
    case ScalarKind::text:
      return py_str(value.Scalar());
    case ScalarKind::boolean: {
      const std::string lower = lower_ascii(value.Scalar());
      return std::string(py_bool(lower == "true" || lower == "yes" || lower == "on"));
    }
    // Integers and reals keep their spelling from the document and get no quotes, so 5 is printed
    // as 5.
    default:
      return value.Scalar();
  }
}

// Usage errors of load_config_cli: reported as the option parser does, then
// the process is asked to end with status 2.
[[noreturn]] void usage_error(const std::vector<std::string>& option_names, const std::string& message) {
  std::cerr << "usage: ruvo [-h]";
  for (const auto& name : option_names) std::cerr << " [--" << name << " VALUE]";
  std::cerr << "\nruvo: error: " << message << std::endl;
  // Throwing instead of exiting here lets a caller catch the request and read its status.
  throw ruvo::SystemExit(2);
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  // An empty or all-blank text has no character to keep. Leaving here means that both positions
  // used in the substr below are valid.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\n\r\f\v");
  return std::string(text.substr(first, last - first + 1));
}

// A decimal integer as the option converter accepts it: blanks around,
// a sign, digits with single underscores between them. Returns its plain
// decimal text (no leading zeros), or none.
std::optional<std::string> integer_text(std::string_view raw) {
  const std::string text = trim(raw);
  std::size_t i = 0;
  std::string sign;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    if (text[i] == '-') sign = "-";
    ++i;
  }
  std::string digits;
  // True only directly after a digit. It starts false to refuse a leading underscore, is cleared
  // by an underscore to refuse a second one in a row, and must be true at the end to refuse a
  // trailing one: 1_000 passes, while _1, 1__0 and 1_ do not.
  bool last_was_digit = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digits += c;
      last_was_digit = true;
    } else if (c == '_' && last_was_digit) {
      last_was_digit = false;
    } else {
      return std::nullopt;
    }
  }
  if (digits.empty() || !last_was_digit) return std::nullopt;
  // Cuts leading zeros and drops the sign of zero: -007 becomes -7, and both -0 and 000 become 0.
  // A plus was never stored, so +5 becomes 5. The number of digits has no limit here; a caller
  // that needs a machine integer must check for overflow itself.
  const auto nonzero = digits.find_first_not_of('0');
  if (nonzero == std::string::npos) return std::string("0");
  return sign + digits.substr(nonzero);
}

// A real number as the option converter accepts it, written so that it
// reads back as a real.
std::optional<std::string> real_text(std::string_view raw) {
  const std::string text = trim(raw);
  // strtod consumes nothing from an empty text, so its end pointer would match the end of the text
  // and the check below would accept it as 0.
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The whole text has to be consumed: 1.5x stops at the x and is refused, and a text without a
  // number stops at its start.
  if (end != text.c_str() + text.size()) return std::nullopt;
  // YAML spells these values with a leading point; the plain words nan and inf would be texts.
  if (std::isnan(value)) return std::string(".nan");
  if (std::isinf(value)) return std::string(value > 0 ? ".inf" : "-.inf");
  char buffer[64];
  // Without a precision, to_chars writes the shortest digits that read back as the same double,
  // whatever the locale.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string written(buffer, result.ptr);
  // A whole number comes out without a point and would read back as an integer, so 2 is written as
  // 2.0. An exponent form gets its point before the e, since YAML 1.1 demands one in a real: 1e+30
  // becomes 1.0e+30.
  if (written.find_first_of(".e") == std::string::npos) {
    written += ".0";
  } else if (const auto e = written.find('e'); e != std::string::npos && written.find('.') == std::string::npos) {
    written.insert(e, ".0");
  }
  return written;
}

// Both peer functions call this first, so an unsupported type is refused before the section is
// looked at. The returned view refers to a string literal and stays valid.
std::string_view peer_key_or_throw(protocols::NodeType peer_type) {
  const auto key = peer_info_key(peer_type);
  if (!key) throw ruvo::KeyError(std::to_string(static_cast<int>(peer_type)));
  return *key;
}

// A null value counts as present and is returned; the scalar checks on host and port then refuse
// it with a TypeError.
YAML::Node entry_of(const YAML::Node& mapping, const std::string& key) {
  require_mapping(mapping, "peer entry");
  const YAML::Node value = mapping[key];
  if (!value.IsDefined()) throw ruvo::KeyError(key);
  return value;
}

// Only the scalar's text is examined, so a quoted port is accepted like a plain one. The range is
// checked in two stages: from_chars refuses what does not fit into 64 bits, and the sized type
// refuses the rest, such as 70000.
std::uint16_t port_of(const YAML::Node& port) {
  if (!port.IsScalar()) throw ruvo::TypeError("peer port is not a number");
  const auto text = integer_text(port.Scalar());
  if (!text) throw ruvo::ValueError("invalid peer port " + port.Scalar());
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || ptr != text->data() + text->size()) {
    throw ruvo::ValueError("Value " + *text + " does not fit into uint16");
  }
  return qvrx_rs::uint16(value).value();  // the sized type's range check and message
}

}  // namespace

// Each level takes the flat form of an inner mapping and puts its own key in front. For {a: {b: 1,
// c: {d: 2}}} the innermost call gives d, the next b and c.d, the outermost a.b and a.c.d. Leaves
// are assigned as handles, not cloned.
YAML::Node flatten_properties(const YAML::Node& config) {
  require_mapping(config, "config");
  YAML::Node result(YAML::NodeType::Map);
  for (const auto& entry : config) {
    const std::string key = entry.first.Scalar();
    if (entry.second.IsMap()) {
      for (const auto& inner : flatten_properties(entry.second)) {
        result[key + "." + inner.first.Scalar()] = inner.second;
      }
    } else {
      result[key] = entry.second;
    }
  }
  return result;
}

// Handles one key per call: for x.y.z this call finds or creates x and passes y.z on, and the next
// call finds or creates y and sets z in it. `d` comes by value but is a handle, so the caller's
// tree changes.
void add_property(YAML::Node d, std::string_view partial_key, const YAML::Node& value) {
  require_mapping(d, "config value");
  const auto dot = partial_key.find('.');
  if (dot == std::string_view::npos) {
    d[std::string(partial_key)] = value;
    return;
  }
  const std::string head(partial_key.substr(0, dot));
  const std::string_view rest = partial_key.substr(dot + 1);
  // Only a missing head gets a new mapping. A head that is present but null is defined, so it is
  // kept and fails the mapping check below.
  if (!as_const(d)[head].IsDefined()) d[head] = YAML::Node(YAML::NodeType::Map);
  YAML::Node inner = d[head];
  if (!inner.IsMap()) {
    throw ruvo::TypeError("cannot set '" + std::string(rest) + "' inside the non-mapping value of '" + head + "'");
  }
  if (rest.find('.') != std::string_view::npos) {
    add_property(inner, rest, value);
  } else {
    inner[std::string(rest)] = value;
  }
}

// Entries are applied in their order in the flat mapping, and that order decides the result: with
// a.b before a, the value of a replaces the mapping built for it; with a before a.b, the call
// throws.
YAML::Node unflatten_properties(const YAML::Node& config) {
  require_mapping(config, "config");
  YAML::Node result(YAML::NodeType::Map);
  for (const auto& entry : config) {
    const std::string key = entry.first.Scalar();
    if (key.find('.') != std::string::npos) {
      add_property(result, key, entry.second);
    } else {
      result[key] = entry.second;
    }
  }
  return result;
}

YAML::Node override_config(const YAML::Node& config, const std::optional<YAML::Node>& config_overrides) {
  // The copy has to be deep, since a copied handle would still lead add_property into the caller's
  // tree.
  YAML::Node copy = copy_config_tree(config);
  if (!config_overrides) return copy;
  require_mapping(*config_overrides, "config overrides");
  for (const auto& entry : *config_overrides) add_property(copy, entry.first.Scalar(), entry.second);
  return copy;
}

YAML::Node traverse_dict(const YAML::Node& d, std::string_view key_path) {
  if (!d.IsMap()) {
    throw ruvo::TypeError("unable to traverse into non-dict value with key path: " + std::string(key_path));
  }
  const auto colon = key_path.find(':');
  // Without a colon the position is npos and substr takes the whole text, so this line serves
  // inner and last keys alike.
  const std::string key(key_path.substr(0, colon));
  const YAML::Node value = d[key];
  if (!value.IsDefined() || value.IsNull()) throw ruvo::KeyError("value not found for key: " + key);
  if (colon == std::string_view::npos) return value;
  return traverse_dict(value, key_path.substr(colon + 1));
}

bool str2bool(std::string_view v) {
  const std::string lower = lower_ascii(v);
  if (lower == "y" || lower == "yes" || lower == "t" || lower == "true" || lower == "1") return true;
  if (lower == "n" || lower == "no" || lower == "f" || lower == "false" || lower == "0") return false;
  throw ArgumentTypeError("Boolean value expected.");
}

bool str2bool(const YAML::Node& v) {
  if (v.IsScalar()) {
    switch (scalar_kind(v)) {
      case ScalarKind::boolean: {
        const std::string lower = lower_ascii(v.Scalar());
        // A boolean node is decided by its own words, which include "on"; the word list of the
        // text form lacks it and would throw.
        return lower == "true" || lower == "yes" || lower == "on";
      }
      case ScalarKind::text:
        return str2bool(std::string_view(v.Scalar()));
      default:
        break;
    }
  }
  throw ruvo::TypeError("a boolean or a text is expected");
}

YAML::Node load_config_cli(const std::filesystem::path& root_path, const std::filesystem::path& filename,
                           std::span<const std::string> args, OnMissingConfig on_missing,
                           const std::optional<std::string>& sub_config, bool fill_missing_services) {
  LoadConfigOptions options;
  options.sub_config = sub_config;
  options.fill_missing_services = fill_missing_services;
  const YAML::Node config = load_config(root_path, filename, on_missing, options);
  YAML::Node flat = flatten_properties(config);

  // The options, in the order of the flat form; lists cannot be set.
  std::vector<std::string> names;
  // The vector keeps the options in flat order for the usage line, while this map, which sorts its
  // keys, is for looking up the kind that picks the conversion.
  std::map<std::string, ScalarKind> kinds;
  for (const auto& entry : flat) {
    if (entry.second.IsSequence()) continue;
    const std::string name = entry.first.Scalar();
    names.push_back(name);
    kinds[name] = scalar_kind(entry.second);
  }

  std::vector<std::pair<std::string, YAML::Node>> parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Arguments are read from left to right, so a wrong one before the help option is reported
    // first, and a -h taken as an option's value never gets here.
    if (arg == "-h" || arg == "--help") {
      std::cout << "usage: ruvo [-h]";
      for (const auto& name : names) std::cout << " [--" << name << " VALUE]";
      std::cout << std::endl;
      throw ruvo::SystemExit(0);
    }
    if (arg.rfind("--", 0) != 0 || arg.size() == 2) usage_error(names, "unrecognized arguments: " + arg);
    std::string name = arg.substr(2);
    std::optional<std::string> value;
    // Splits at the first equals sign, so --x.s=a=b gives the value a=b, and --x.s= gives an empty
    // value that counts as present. The value must be taken before the name is shortened.
    if (const auto equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    const auto kind = kinds.find(name);
    if (kind == kinds.end()) usage_error(names, "unrecognized arguments: " + arg);
    if (!value) {
      if (i + 1 >= args.size()) usage_error(names, "argument --" + name + ": expected one argument");
      // The next argument is the value whatever it looks like, so --x.n -5 works. Advancing the
      // index keeps it from being read as an option.
      value = args[++i];
    }
    YAML::Node converted;
    switch (kind->second) {
      case ScalarKind::boolean:
        try {
          converted = YAML::Node(str2bool(std::string_view(*value)));
        } catch (const ArgumentTypeError& error) {
          usage_error(names, "argument --" + name + ": " + error.what());
        }
        break;
      case ScalarKind::integer: {
        const auto text = integer_text(*value);
        if (!text) usage_error(names, "argument --" + name + ": invalid int value: '" + *value + "'");
        // Stored as text rather than as a number, so no machine type limits its size.
        converted = YAML::Node(*text);
        break;
      }
      case ScalarKind::real: {
        const auto text = real_text(*value);
        if (!text) usage_error(names, "argument --" + name + ": invalid float value: '" + *value + "'");
        converted = YAML::Node(*text);
        break;
      }
      case ScalarKind::text:
        // The value has to stay a text even when it looks like another kind, such as 123.
        converted = config_text(*value);
        break;
      case ScalarKind::null:
        usage_error(names, "argument --" + name + ": invalid NoneType value: '" + *value + "'");
    }
    parsed.emplace_back(name, converted);
  }
  // Nothing is applied until every argument has been accepted. Values are then set in command-line
  // order, so the last of a repeated option wins.
  for (const auto& [name, value] : parsed) flat[name] = value;
  return unflatten_properties(flat);
}

// The first two names both give no method but stay distinct in the log, which shows the chosen
// name.
const std::array<std::pair<std::string_view, std::optional<std::string_view>>, 5> start_methods{{
    {"default", std::nullopt},
    {platform_default_start_method, std::nullopt},
    {"fork", "fork"},
    {"forkserver", "forkserver"},
    {"spawn", "spawn"},
}};

std::optional<std::string> process_config_start_method(const YAML::Node& config, const ruvo::Logger& log) {
  require_mapping(config, "config");
  const YAML::Node configured = config["multiprocessing_start_method"];
  std::string_view choice = "default";
  if (configured.IsDefined() && !configured.IsNull()) {
    // Only a text can name a method. For any other kind the pointer stays null, no name matches,
    // and the warning prints the value.
    const std::string* name = configured.IsScalar() && is_text(configured) ? &configured.Scalar() : nullptr;
    bool known = false;
    if (name != nullptr) {
      for (const auto& [method_name, method] : start_methods) {
        if (method_name == *name) {
          choice = method_name;
          known = true;
        }
      }
    }
    if (!known) {
      std::string names;
      for (const auto& [method_name, method] : start_methods) {
        if (!names.empty()) names += ", ";
        names += method_name;
      }
      log->warn("Configured start method {} not available in: {}", printed_form(configured), names);
    }
  }
  log->info("Selected multiprocessing start method: {}", choice);
  for (const auto& [method_name, method] : start_methods) {
    if (method_name == choice) return method ? std::optional<std::string>(std::string(*method)) : std::nullopt;
  }
  // Not reached: the choice is "default" or a name taken from the table.
  return std::nullopt;
}

std::string selected_network_address_prefix(const YAML::Node& config) {
  // Checks the container before the key, so a scalar in the middle of the path is a TypeError and
  // a missing key a KeyError.
  const auto lookup = [](const YAML::Node& mapping, const std::string& key) {
    require_mapping(mapping, "config value");
    const YAML::Node value = mapping[key];
    if (!value.IsDefined()) throw ruvo::KeyError(key);
    return value;
  };
  const YAML::Node network = lookup(config, "selected_network");
  if (!network.IsScalar()) throw ruvo::KeyError("selected_network");
  const YAML::Node prefix =
      lookup(lookup(lookup(lookup(config, "network_overrides"), "config"), network.Scalar()), "address_prefix");
  if (!prefix.IsScalar()) throw ruvo::TypeError("address_prefix is not a text");
  return prefix.Scalar();
}

std::optional<std::string_view> peer_info_key(protocols::NodeType peer_type) {
  // The numbers of NodeType::FULL_NODE and NodeType::FARMER.
  switch (static_cast<std::uint8_t>(peer_type)) {
    case 1:
      return "full_node_peer";
    case 3:
      return "farmer_peer";
    default:
      return std::nullopt;
  }
}

std::set<PeerAddress> get_unresolved_peer_infos(const YAML::Node& service_config, protocols::NodeType peer_type) {
  const std::string key(peer_key_or_throw(peer_type));
  require_mapping(service_config, "service config");
  std::vector<YAML::Node> entries;
  // A list form that is null is defined and therefore refused, whereas a null singular form below
  // is skipped.
  if (const YAML::Node list = service_config[key + "s"]; list.IsDefined()) {
    if (!list.IsSequence()) throw ruvo::TypeError(key + "s is not a list");
    for (const auto& item : list) entries.push_back(item);
  }
  if (const YAML::Node single = service_config[key]; single.IsDefined() && !single.IsNull()) {
    entries.push_back(single);
  }
  // The set compares host, then port, so an address given in both forms appears once and the
  // result does not follow the configured order.
  std::set<PeerAddress> peers;
  for (const auto& entry : entries) {
    const YAML::Node host = entry_of(entry, "host");
    const YAML::Node port = entry_of(entry, "port");
    if (!host.IsScalar()) throw ruvo::TypeError("peer host is not a text");
    peers.insert(PeerAddress{host.Scalar(), port_of(port)});
  }
  return peers;
}

void set_peer_info(YAML::Node service_config, protocols::NodeType peer_type,
                   const std::optional<std::string>& peer_host, std::optional<std::int64_t> peer_port) {
  const std::string key(peer_key_or_throw(peer_type));
  require_mapping(service_config, "service config");
  // Host and port are written independently; the one not given keeps its stored value.
  const auto write = [&](YAML::Node target) {
    require_mapping(target, key);
    if (peer_host) target["host"] = config_text(*peer_host);
    if (peer_port) target["port"] = YAML::Node(*peer_port);
  };
  // A singular form that is present but null also ends here: the write refuses it with a TypeError
  // and the list is not tried.
  if (as_const(service_config)[key].IsDefined()) {
    write(service_config[key]);
    return;
  }
  const YAML::Node list = as_const(service_config)[key + "s"];
  if (!list.IsDefined()) return;
  if (!list.IsSequence()) throw ruvo::TypeError(key + "s is not a list");
  // The element is a handle into the section, so writing to it changes the section although `list`
  // is const.
  if (list.size() > 0) write(list[0]);
}

}  // namespace ruvo::util
