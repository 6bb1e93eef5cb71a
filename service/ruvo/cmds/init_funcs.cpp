#include "ruvo/cmds/init_funcs.hpp"

#include <algorithm>
#include <array>
#include <iostream>
#include <iterator>
#include <set>

#include <sqlite3.h>

#include "base/error_kinds.hpp"
#include "qvrx_rs/sized_byte_class.hpp"
#include "ruvo/cmds/configure.hpp"
#include "ruvo/ssl/replace_file.hpp"
#include "ruvo/util/config.hpp"
#include "ruvo/util/db_version.hpp"
#include "ruvo/util/default_root.hpp"
#include "ruvo/util/path.hpp"
#include "ruvo/util/ssl_check.hpp"

namespace ruvo::cmds {

namespace fs = std::filesystem;

namespace {

constexpr int RESTRICT_MASK_CERT_FILE = 0033;
constexpr int DEFAULT_PERMISSIONS_CERT_FILE = 0644;
constexpr int RESTRICT_MASK_KEY_FILE = 0077;
constexpr int DEFAULT_PERMISSIONS_KEY_FILE = 0600;

void say(const std::string& line) { std::cout << line << '\n'; }

// copy_files_rec's walk; `show` prints each destination, `skip` is a source
// path left out with all below it.
// What copy_tree does with a symbolic link: a migration skips it; the
// staging copy of config/ssl keeps it, as it must stand in for the folder.
enum class Links { skip, copy };
void copy_tree(const fs::path& old_path, const fs::path& new_path, bool show, const fs::path& skip = {},
               Links links = Links::skip);
// copy_cert_files into `new_path`, printing the paths the files will have in
// `shown_path`.
void copy_cert_files_shown(const fs::path& cert_path, const fs::path& new_path, const fs::path& shown_path);

std::function<void(std::string_view)>& step_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

void step_done(std::string_view step) {
  if (step_hook()) step_hook()(step);
}

// How long a set-up waits for the root's lock before it says what it waits for.
constexpr util::Seconds kWaitNoticeAfter{2};

// config.yaml's lock of `root` for a whole set-up or migration. Another run
// may hold it for long (or be stopped while it holds it): after a short
// wait the member is told, once, what this run waits for.
util::Lockfile lock_root(const fs::path& root) {
  const auto waiting = [&root] {
    std::cout << "waiting for another set-up of " << root.string() << " to finish" << std::endl;
    step_done("waiting");
  };
  return util::lock_config(root, "config.yaml", kWaitNoticeAfter, waiting);
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string text_of(const YAML::Node& node, const std::string& what) {
  if (!node.IsDefined() || !node.IsScalar()) throw ruvo::KeyError(what);
  return node.Scalar();
}

// An open SQLite connection, closed when it goes.
class Database {
 public:
  explicit Database(const fs::path& path) {
    const std::u8string name = path.u8string();
    const int code = sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &db_,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (code != SQLITE_OK) {
      const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
      sqlite3_close(db_);
      throw util::SqliteError("unable to open database file " + path.string() + ": " + message, code);
    }
  }
  ~Database() { sqlite3_close(db_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

fs::path database_path(const fs::path& root, const std::string& text) {
  const fs::path path = util::path_from_root(root, text);
  fs::create_directories(path.parent_path());
  return path;
}

void create_database_v2(const fs::path& root, const util::Lockfile& held) {
  const YAML::Node config = util::load_held_config(held, root, "config.yaml", util::OnMissingConfig::raise);
  const YAML::Node full_node = config["full_node"];
  const std::string text = replace_all(text_of(full_node["database_path"], "full_node.database_path"), "CHALLENGE",
                                       text_of(full_node["selected_network"], "full_node.selected_network"));
  Database db(database_path(root, text));
  try {
    util::set_db_version(db.get(), 2);
  } catch (const util::SqliteOperationalError& error) {
    // A database that already carries its version record is kept as it is;
    // any other failure is one.
    if (std::string_view(error.what()).find("already exists") == std::string_view::npos) throw;
  }
}

bool has_version_record(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  sqlite3* db = nullptr;
  const std::u8string name = path.u8string();
  bool found = false;
  if (sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT version FROM database_version", -1, &statement, nullptr) == SQLITE_OK)
      found = sqlite3_step(statement) == SQLITE_ROW;
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return found;
}

void create_database_v1(const fs::path& root, const util::Lockfile& held) {
  YAML::Node config = util::load_held_config(held, root, "config.yaml", util::OnMissingConfig::raise);
  YAML::Node full_node = config["full_node"];
  const std::string stored =
      replace_all(text_of(full_node["database_path"], "full_node.database_path"), "_v2_", "_v1_");
  full_node["database_path"] = util::config_text(stored);
  const std::string text = replace_all(stored, "CHALLENGE", text_of(config["selected_network"], "selected_network"));
  {
    const fs::path path = database_path(root, text);
    // Stamped already by a run that ended before it saved the setting.
    if (!has_version_record(path)) {
      Database db(path);
      util::set_db_version(db.get(), 1);
    }
  }
  util::save_config(root, "config.yaml", config);
}

// The test-network switch of a set-up: the network alone; the seeder's
// settings stay as they are.
// True when the configuration was changed.
bool switch_to_testnet(const fs::path& root, const util::Lockfile& held) {
  ConfigureOptions options;
  options.set_farmer_peer = options.set_node_introducer = options.set_fullnode_port = "";
  options.set_harvester_port = options.set_log_level = options.enable_upnp = "";
  options.set_outbound_peer_count = options.set_peer_count = options.peer_connect_timeout = "";
  options.testnet = "true";
  return configure(root, options, held).changed;
}

using KeychainKeys = std::vector<util::PrivateKeyWithEntropy>;

// Existing-root steps of ruvo_init. A network switch is an action taken: its
// lines say so, and the run succeeds.
int existing_root(const fs::path& root, const RuvoInitOptions& options, const KeychainKeys& keys,
                  const util::Lockfile& held) {
  const bool switched = options.testnet && switch_to_testnet(root, held);
  if (options.fix_ssl_permissions) util::fix_ssl(root, &held);
  if (options.should_check_keys) detail::check_keys(root, keys, held);
  if (switched) return 0;
  say(root.string() + " already exists, no migration action taken");
  return -1;
}

bool has_config(const fs::path& root) {
  std::error_code ec;
  return fs::is_directory(root, ec) && fs::exists(root / "config" / "config.yaml", ec);
}

// How far a root's set-up got. A set-up writes config.yaml first, then the
// certificates, then the database: a run that was killed or failed half-way
// leaves a root with its configuration and without the rest. Certificates
// that do not belong to the CA that signs them (a CA put in their place
// afterwards, or a pair written over by another program) count as not made.
enum class RootState {
  fresh,     // no config.yaml
  partial,   // config.yaml, but a CA, a node pair or the database is missing, or a pair does not belong to its CA
  unusable,  // a CA pair that cannot sign: the user's to mend, the root is left as it is
  complete,  // all of it, every pair signed by its CA
};

// A certificate and key pair that is there but does not belong to the CA
// that signs it: the set-up makes it again.
struct StalePair {
  fs::path crt;
  fs::path key;
  std::string why;
};

struct RootAudit {
  RootState state = RootState::fresh;
  std::vector<StalePair> stale;  // partial
  std::string unusable;          // unusable: which CA, and why
};

// Both files of a pair, or none when either is missing.
std::optional<ssl::CrtAndKey> read_pair(const fs::path& crt, const fs::path& key) {
  std::error_code ec;
  if (!fs::is_regular_file(crt, ec) || !fs::is_regular_file(key, ec)) return std::nullopt;
  return ssl::CrtAndKey{ssl::read_file_bytes(crt), ssl::read_file_bytes(key)};
}

// The TLS material as create_all_ssl makes it: the private CA signs the
// private node pairs, the network CA the public ones, and ca/ruvo_ca holds
// a copy of the network CA.
RootAudit audit_ssl(const fs::path& root, const ssl::CreateAllSslOptions& options) {
  const fs::path ssl_dir = root / "config" / "ssl";
  const fs::path ca_dir = ssl_dir / "ca";
  const auto under_root = [&](const fs::path& path) { return path.is_absolute() ? path : root / path; };
  struct Signer {
    std::string name;
    fs::path crt;
    fs::path key;
    std::string remedy;
    std::string prefix;
    const std::vector<std::string>& nodes;
    std::optional<ssl::CrtAndKey> pair;
  };
  std::array<Signer, 2> signers{
      Signer{"private CA", ca_dir / "private_ca.crt", ca_dir / "private_ca.key",
             "install a CA with init --create-certs, or remove private_ca.crt and private_ca.key to have a new one made",
             "private", options.private_node_names, std::nullopt},
      Signer{"network CA", under_root(options.network_ca.crt), under_root(options.network_ca.key),
             "remove its certificate and key to have a new one made", "public", options.public_node_names,
             std::nullopt}};
  RootAudit audit;
  audit.state = RootState::complete;
  for (Signer& signer : signers) {
    signer.pair = read_pair(signer.crt, signer.key);
    if (!signer.pair) {
      audit.state = RootState::partial;
      continue;
    }
    const ssl::PairFault fault = ssl::check_pair(signer.pair->first, signer.pair->second);
    if (fault == ssl::PairFault::none) continue;
    audit.state = RootState::unusable;
    audit.unusable = "The " + signer.name + " " + signer.crt.string() + " cannot sign certificates: " +
                     (fault == ssl::PairFault::key_mismatch ? "its key does not belong to its certificate"
                                                            : "its certificate or key cannot be read") +
                     ". " + root.string() + " is left as it is: " + signer.remedy;
    return audit;
  }
  // Checked against the CA that will sign it; with its CA missing a pair is
  // made again under the new one.
  const auto check = [&](const fs::path& crt, const fs::path& key, const Signer& signer) {
    const std::optional<ssl::CrtAndKey> pair = read_pair(crt, key);
    if (!pair) {
      audit.state = RootState::partial;
      return;
    }
    std::string why;
    if (!signer.pair) {
      why = "the " + signer.name + " " + signer.crt.string() + " that signs it is missing";
    } else {
      switch (ssl::check_pair(pair->first, pair->second, signer.pair->first)) {
        case ssl::PairFault::none: return;
        case ssl::PairFault::unreadable: why = "it cannot be read"; break;
        case ssl::PairFault::key_mismatch: why = "its key " + key.string() + " does not belong to it"; break;
        case ssl::PairFault::not_signed: why = "the " + signer.name + " " + signer.crt.string() + " did not sign it"; break;
      }
    }
    audit.state = RootState::partial;
    audit.stale.push_back({crt, key, why});
  };
  for (const Signer& signer : signers)
    for (const auto& name : signer.nodes) {
      const std::string stem = signer.prefix + "_" + name;
      check(ssl_dir / name / (stem + ".crt"), ssl_dir / name / (stem + ".key"), signer);
    }
  const Signer& network = signers[1];
  const fs::path copy_crt = ca_dir / "ruvo_ca.crt";
  const fs::path copy_key = ca_dir / "ruvo_ca.key";
  const std::optional<ssl::CrtAndKey> copy = read_pair(copy_crt, copy_key);
  if (!copy) {
    audit.state = RootState::partial;
  } else if (!network.pair || *copy != *network.pair) {
    audit.state = RootState::partial;
    audit.stale.push_back({copy_crt, copy_key, "it is no copy of the network CA " + network.crt.string()});
  }
  return audit;
}

// Whether the database that the configuration names carries its version
// record (under either network name the two database branches put in);
// none when the configuration does not say where the database is.
std::optional<bool> has_stamped_database(const fs::path& root, const util::Lockfile& held) {
  try {
    const YAML::Node config = util::load_held_config(held, root, "config.yaml", util::OnMissingConfig::raise);
    const YAML::Node full_node = config["full_node"];
    const std::string stored = text_of(full_node["database_path"], "full_node.database_path");
    for (const YAML::Node& network : {full_node["selected_network"], config["selected_network"]}) {
      if (!network.IsDefined() || !network.IsScalar()) continue;
      if (has_version_record(util::path_from_root(root, replace_all(stored, "CHALLENGE", network.Scalar()))))
        return true;
    }
    return false;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

RootAudit root_state(const fs::path& root, const ssl::CreateAllSslOptions& ssl_options, const util::Lockfile& held) {
  if (!has_config(root)) return {};
  RootAudit audit = audit_ssl(root, ssl_options);
  // A configuration that does not name its database is the user's to mend:
  // the root is left as it is.
  if (audit.state == RootState::complete && !has_stamped_database(root, held).value_or(true))
    audit.state = RootState::partial;
  return audit;
}

// A CA installation replaces config/ssl whole, by two renames: config/ssl
// to config/ssl.old.<hex>, then config/ssl.new.<hex> to config/ssl. What a
// killed run left is put right here: a staging folder is removed; a folder
// set aside comes back when the place is empty (the kill fell between the
// renames) and is deleted, private keys and all, when the new one took it.
// Earlier runs swapped config/ssl/ca the same way.
// Random bytes in the suffix of the folders a CA installation makes.
constexpr std::size_t kSwapSuffixBytes = 8;

// Whether `entry_name` is `prefix` followed by the hex suffix an
// installation gives its folders; anything else there (a hand-made
// "ssl.old.2024", say) is the user's and is left alone.
bool is_swap_folder(const std::string& entry_name, const std::string& prefix) {
  if (!entry_name.starts_with(prefix) || entry_name.size() != prefix.size() + 2 * kSwapSuffixBytes) return false;
  return std::all_of(entry_name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), entry_name.end(),
                     [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

void recover_swap(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir.parent_path(), ec)) return;
  const std::string name = dir.filename().string();
  std::vector<fs::path> staged;
  std::vector<fs::path> set_aside;
  for (const auto& entry : fs::directory_iterator(dir.parent_path())) {
    const std::string entry_name = entry.path().filename().string();
    if (is_swap_folder(entry_name, name + ".new.")) staged.push_back(entry.path());
    if (is_swap_folder(entry_name, name + ".old.")) set_aside.push_back(entry.path());
  }
  for (const auto& path : staged) fs::remove_all(path);
  std::sort(set_aside.begin(), set_aside.end());
  for (const auto& path : set_aside) {
    if (!fs::exists(fs::symlink_status(dir, ec))) {
      say("Restoring " + dir.string() + " from " + path.string() + ", set aside by an interrupted CA installation");
      fs::rename(path, dir);
    } else {
      say("Deleting your OLD CA in " + (name == "ca" ? path : path / "ca").string());
      fs::remove_all(path);
    }
  }
}

void recover_interrupted_installs(const fs::path& root) {
  const fs::path ssl_dir = root / "config" / "ssl";
  recover_swap(ssl_dir);
  recover_swap(ssl_dir / "ca");
}

// Copies one file through a temporary beside the target.
void copy_file_atomically(const fs::path& from, const fs::path& to, int mode) {
  ssl::detail::write_file_replacing(to, ssl::read_file_bytes(from), mode);
}

int mode_of(const fs::path& path) {
  return static_cast<int>(fs::status(path).permissions() & fs::perms::mask);
}

bool is_inside(const fs::path& inner, const fs::path& outer) {
  auto [outer_end, inner_at] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return outer_end == outer.end();
}

// Absolute, links resolved as far as the path exists, without "." / ".."
// and without a trailing separator.
fs::path resolved(const fs::path& path) {
  fs::path out = fs::weakly_canonical(fs::absolute(path)).lexically_normal();
  if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
  return out;
}

// `path` (of the network CA pair) as it lies in the staging copy when it
// lies inside config/ssl, which the installation replaces whole.
fs::path in_staging(const fs::path& path, const fs::path& root, const fs::path& ssl_dir, const fs::path& staged) {
  const fs::path full = fs::absolute(path.is_absolute() ? path : root / path).lexically_normal();
  const fs::path inside = full.lexically_relative(fs::absolute(ssl_dir).lexically_normal());
  if (inside.empty() || *inside.begin() == "..") return full;
  return fs::absolute(staged) / inside;
}

// The line that refuses to install the CA of `create_certs` in `root`, when
// it cannot be.
std::optional<std::string> ca_refusal(const fs::path& create_certs, const fs::path& root) {
  const fs::path ca_dir = root / "config" / "ssl" / "ca";
  std::error_code ec;
  if (!fs::is_directory(create_certs, ec)) return "** Directory " + create_certs.string() + " does not exist **";
  if (is_inside(resolved(create_certs), resolved(ca_dir)))
    return "** " + create_certs.string() + " lies inside the CA folder " + ca_dir.string() + "; the CA is kept **";
  if (!fs::is_regular_file(create_certs / "private_ca.crt", ec) ||
      !fs::is_regular_file(create_certs / "private_ca.key", ec))
    return "** " + create_certs.string() + " holds no private_ca.crt and private_ca.key; the CA is kept **";
  return std::nullopt;
}

// Installs the CA of `create_certs` (which ca_refusal accepted) as `root`'s
// config/ssl/ca, under config.yaml's lock, which the caller holds. The new
// CA and the certificates it signs are made in a copy of config/ssl, which
// then takes that folder's place: the root holds the old CA with the old
// certificates, or the new CA with the new ones, and never a mixture.
int install_ca(const fs::path& create_certs, const fs::path& root, const ssl::CreateAllSslOptions& ssl_options,
               const util::Lockfile& /*held*/) {
  const fs::path ssl_dir = root / "config" / "ssl";
  const fs::path ca_dir = ssl_dir / "ca";
  std::error_code ec;
  recover_interrupted_installs(root);
  std::array<std::uint8_t, kSwapSuffixBytes> random{};
  qvrx_rs::system_random_bytes(random);
  const std::string suffix = "." + qvrx_rs::bytes_to_hex(random);
  const fs::path staged = ssl_dir.string() + ".new" + suffix;
  const fs::path old = ssl_dir.string() + ".old" + suffix;
  say("Copying your CA from " + create_certs.string() + " to " + ca_dir.string());
  try {
    // Everything but the CA folder, which the user's files replace.
    copy_tree(ssl_dir, staged, false, ssl_dir / "ca", Links::copy);
    copy_cert_files_shown(create_certs, staged / "ca", ca_dir);
    ssl::CreateAllSslOptions options = ssl_options;
    options.ssl_dir = staged;
    options.network_ca.crt = in_staging(ssl_options.network_ca.crt, root, ssl_dir, staged);
    options.network_ca.key = in_staging(ssl_options.network_ca.key, root, ssl_dir, staged);
    ssl::create_all_ssl(root, options);
  } catch (...) {
    fs::remove_all(staged, ec);
    throw;
  }
  step_done("staged");
  const bool had_ssl = fs::exists(ssl_dir);
  try {
    if (had_ssl) {
      fs::rename(ssl_dir, old);
      step_done("set aside");
    }
    fs::rename(staged, ssl_dir);
  } catch (...) {
    if (had_ssl && !fs::exists(ssl_dir, ec)) fs::rename(old, ssl_dir, ec);
    fs::remove_all(staged, ec);
    throw;
  }
  step_done("swapped");
  if (had_ssl) {
    say("Deleting your OLD CA in " + ca_dir.string());
    fs::remove_all(old);
  }
  return 0;
}

// The do-not-migrate marks: each dotted key maps to the empty text; a key
// whose whole parent is marked already is covered by that mark.
YAML::Node migration_marks(const std::vector<std::string>& keys) {
  std::set<std::string> sorted(keys.begin(), keys.end());
  YAML::Node flat(YAML::NodeType::Map);
  std::vector<std::string> taken;
  for (const auto& key : sorted) {
    const bool covered = std::any_of(taken.begin(), taken.end(),
                                     [&](const std::string& whole) { return key.starts_with(whole + "."); });
    if (covered) continue;
    taken.push_back(key);
    flat[key] = YAML::Node(std::string());
  }
  return util::unflatten_properties(flat);
}

bool is_empty_text(const YAML::Node& mark) { return mark.IsDefined() && mark.IsScalar() && mark.Scalar().empty(); }

// The lines a set-up starts with, and the keys for its key check: read
// before config.yaml's lock is taken, as reading may wait for the keyring's
// passphrase.
KeychainKeys begin_set_up(const fs::path& root, const RuvoInitOptions& options) {
  if (const auto value = util::process_env("RUVO_ROOT")) say("RUVO_ROOT is set to " + *value);
  say("Ruvo directory " + root.string());
  return options.should_check_keys ? detail::keys_for_check(nullptr) : KeychainKeys{};
}

struct SetUp {
  RootState found;  // the root's state before
  int code;         // ruvo_init's result
};

// ruvo_init's work, all of it under config.yaml's lock, which the caller
// holds: a run started beside another waits for it and then finds the root
// it made, and what a killed CA installation left is put right first.
SetUp set_up_root(const fs::path& root, const RuvoInitOptions& options, const KeychainKeys& keys,
                  const util::Lockfile& held) {
  recover_interrupted_installs(root);
  const RootAudit audit = root_state(root, options.ssl_options, held);
  ssl::CreateAllSslOptions ssl_options = options.ssl_options;
  switch (audit.state) {
    case RootState::complete:
      return {audit.state, existing_root(root, options, keys, held)};
    case RootState::unusable:
      say("** " + audit.unusable + " **");
      return {audit.state, -1};
    case RootState::fresh:
      util::create_default_ruvo_config(root);
      break;
    case RootState::partial:
      say(root.string() + " was not completely set up; finishing what an earlier run left undone");
      for (const StalePair& pair : audit.stale) {
        say("Making " + pair.crt.string() + " and its key again: " + pair.why);
        fs::remove(pair.crt);
        fs::remove(pair.key);
      }
      // What the earlier run made stays; only what is missing is made.
      ssl_options.overwrite = false;
      break;
  }
  step_done("config");
  if (options.testnet) {
    switch_to_testnet(root, held);
    step_done("network");
  }
  ssl::create_all_ssl(root, ssl_options);
  step_done("certificates");
  if (options.fix_ssl_permissions) util::fix_ssl(root, &held);
  if (options.should_check_keys) detail::check_keys(root, keys, held);
  step_done("keys");
  if (options.v1_db)
    create_database_v1(root, held);
  else
    create_database_v2(root, held);
  step_done("database");
  say("");
  say("Keys are not created here: they stay in the keychain");
  return {audit.state, 0};
}

}  // namespace

int ruvo_init(const fs::path& root_path, const RuvoInitOptions& options) {
  const KeychainKeys keys = begin_set_up(root_path, options);
  const util::Lockfile lock = lock_root(root_path);
  return set_up_root(root_path, options, keys, lock).code;
}

int init(const std::optional<fs::path>& create_certs, const fs::path& root_path, bool fix_ssl_permissions,
         bool testnet, bool v1_db, const ssl::CreateAllSslOptions& ssl_options) {
  RuvoInitOptions options;
  options.fix_ssl_permissions = fix_ssl_permissions;
  options.testnet = testnet;
  options.v1_db = v1_db;
  options.ssl_options = ssl_options;
  if (!create_certs) return ruvo_init(root_path, options);
  std::error_code ec;
  // A missing root is set up and then gets the CA within one hold of the
  // lock: a run beside it finds the root whole, with one CA or the other.
  std::optional<util::Lockfile> lock;
  if (!fs::exists(root_path, ec)) {
    say("** " + root_path.string() + " does not exist. Executing core init **");
    const KeychainKeys keys = begin_set_up(root_path, options);
    lock.emplace(lock_root(root_path));
    const SetUp done = set_up_root(root_path, options, keys, *lock);
    // A root that a run beside this one set up meanwhile gets the CA too.
    if (done.code != 0 && done.found != RootState::complete) {
      say("** " + root_path.string() + " was not created. Exiting **");
      return -1;
    }
  }
  if (const auto refusal = ca_refusal(*create_certs, root_path)) {
    say(*refusal);
    return -1;
  }
  if (!lock) lock.emplace(lock_root(root_path));
  return install_ca(*create_certs, root_path, ssl_options, *lock);
}

void dict_add_new_default(YAML::Node updated, const YAML::Node& default_config, const YAML::Node& do_not_migrate_keys) {
  const bool have_marks = do_not_migrate_keys.IsDefined() && do_not_migrate_keys.IsMap();
  const auto mark_of = [&](const std::string& key) -> YAML::Node {
    if (!have_marks) return YAML::Node(YAML::NodeType::Undefined);
    const YAML::Node& marks = do_not_migrate_keys;
    return marks[key];
  };
  if (!updated.IsMap()) throw ruvo::TypeError("the configuration to merge into is not a mapping");
  const YAML::Node& view = updated;
  if (have_marks) {
    for (const auto& entry : do_not_migrate_keys) {
      const std::string key = entry.first.Scalar();
      if (view[key].IsDefined() && is_empty_text(entry.second)) updated.remove(key);
    }
  }
  for (const auto& entry : default_config) {
    const std::string key = entry.first.Scalar();
    const YAML::Node mark = mark_of(key);
    const bool ignored = mark.IsDefined() && !mark.IsMap();
    const bool present = view[key].IsDefined();
    if (entry.second.IsMap() && present && !ignored) {
      if (!view[key].IsMap()) throw ruvo::TypeError("the configuration's " + key + " is not a mapping");
      dict_add_new_default(updated[key], entry.second, mark.IsDefined() ? mark : YAML::Node(YAML::NodeType::Map));
    } else if (!present || ignored) {
      updated[key] = util::copy_config_tree(entry.second);
    }
  }
}

void copy_files_rec(const fs::path& old_path, const fs::path& new_path) { copy_tree(old_path, new_path, true); }

namespace {

void copy_tree(const fs::path& old_path, const fs::path& new_path, bool show, const fs::path& skip, Links links) {
  // An explicit stack: no recursion, and links are never followed.
  std::vector<std::pair<fs::path, fs::path>> pending{{old_path, new_path}};
  while (!pending.empty()) {
    auto [from, to] = std::move(pending.back());
    pending.pop_back();
    if (!skip.empty() && from == skip) continue;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(from, ec);
    if (ec || !fs::exists(status)) continue;
    if (fs::is_symlink(status) && links == Links::copy) {
      if (show) say(to.string());
      fs::create_directories(to.parent_path());
      fs::copy_symlink(from, to);
    } else if (fs::is_symlink(status)) {
      say("Skipping link " + from.string());
    } else if (fs::is_regular_file(status) && from.extension() == ".lock") {
      // A lock file is held through its inode: one copied over the new
      // root's held lock would hand that lock to the next process too.
      continue;
    } else if (fs::is_regular_file(status)) {
      if (show) say(to.string());
      fs::create_directories(to.parent_path());
      copy_file_atomically(from, to, mode_of(from));
    } else if (fs::is_directory(status)) {
      std::vector<fs::path> entries;
      for (const auto& entry : fs::directory_iterator(from)) entries.push_back(entry.path());
      std::sort(entries.begin(), entries.end());
      for (auto it = entries.rbegin(); it != entries.rend(); ++it) pending.emplace_back(*it, to / it->filename());
    }
  }
}

}  // namespace

void copy_cert_files(const fs::path& cert_path, const fs::path& new_path) {
  copy_cert_files_shown(cert_path, new_path, new_path);
}

namespace {

void copy_cert_files_shown(const fs::path& cert_path, const fs::path& new_path, const fs::path& shown_path) {
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(cert_path)) entries.push_back(entry.path());
  std::sort(entries.begin(), entries.end());
  for (const auto& [suffix, mask, mode] : {std::tuple{".crt", RESTRICT_MASK_CERT_FILE, DEFAULT_PERMISSIONS_CERT_FILE},
                                          std::tuple{".key", RESTRICT_MASK_KEY_FILE, DEFAULT_PERMISSIONS_KEY_FILE}}) {
    for (const auto& entry : entries) {
      if (entry.extension() != suffix || fs::is_symlink(entry) || !fs::is_regular_file(entry)) continue;
      const fs::path target = new_path / entry.filename();
      say((shown_path / entry.filename()).string());
      fs::create_directories(new_path);
      // Keys are private from the first byte; certificates keep their bits.
      const bool key = std::string_view(suffix) == ".key";
      copy_file_atomically(entry, target, key ? DEFAULT_PERMISSIONS_KEY_FILE : mode_of(entry));
      (void)util::check_and_fix_permissions_for_ssl_file(target, mask, mode);
    }
  }
}

}  // namespace

int migrate_from(const fs::path& old_root, const fs::path& new_root, const std::vector<fs::path>& manifest,
                 const std::vector<std::string>& do_not_migrate_settings, const ssl::CreateAllSslOptions& ssl_options) {
  const fs::path old_resolved = resolved(old_root);
  const fs::path new_resolved = resolved(new_root);
  if (old_resolved == new_resolved) {
    say("same as new path, exiting");
    return 1;
  }
  std::error_code ec;
  if (!fs::is_directory(old_root, ec)) {
    say(old_root.string() + " not found - this is ok if you did not install this version");
    return 0;
  }
  if (is_inside(old_resolved, new_resolved) || is_inside(new_resolved, old_resolved))
    throw ruvo::ValueError("cannot migrate between nested roots " + old_root.string() + " and " + new_root.string());
  say("");
  say(old_root.string() + " found");
  say("Copying files from " + old_root.string() + " to " + new_root.string());
  say("");
  // One step under the new root's lock, from the first copy to the last
  // certificate: a set-up beside it runs before or after, never between.
  const util::Lockfile lock = lock_root(new_root);
  for (const auto& entry : manifest) copy_files_rec(old_root / entry, new_root / entry);
  YAML::Node config = util::load_held_config(lock, new_root, "config.yaml", util::OnMissingConfig::raise);
  const YAML::Node default_config = YAML::Load(util::initial_config_file("config.yaml"));
  dict_add_new_default(config, default_config, migration_marks(do_not_migrate_settings));
  util::save_config(new_root, "config.yaml", config);
  ssl::create_all_ssl(new_root, ssl_options);
  return 1;
}

namespace detail {

void set_step_hook(std::function<void(std::string_view)> hook) { step_hook() = std::move(hook); }

}  // namespace detail

}  // namespace ruvo::cmds
