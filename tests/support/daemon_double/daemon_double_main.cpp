// quorvex_daemon_double: the daemon double as a program of its own, for
// end-to-end tests of the daemon link across processes.
//
//   quorvex_daemon_double --root R --keys-root K [--script NAME] [--delay-ms N]
//                         [--passphrase P] [--reply COMMAND=JSON]...
//
// Makes (or keeps) the private CA and daemon pair under R/config/ssl, writes
// R/config/config.yaml naming them and its port, prints "port <n>" and
// serves until SIGTERM or SIGINT. The keychain server works on the keyring
// in K with an in-memory credential store: the keyring opens with the
// built-in passphrase unless a master passphrase is set in it, and then only
// when --passphrase gives it (else every keychain command answers locked).
// Each --reply answers COMMAND with the JSON object given instead of the
// double's own answer (a daemon that lies or fails in a chosen way). Every
// log record of the process, DEBUG included, goes to standard error, so
// tests can search it; the first-run key check is a stand-in that prints
// "check_keys <root> <user>" for each call.

#include <csignal>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/logger.hpp"
#include "ruvo/daemon/keychain_proxy.hpp"
#include "ruvo/daemon/keychain_server.hpp"
#include "ruvo/util/json_util.hpp"
#include "ruvo/util/keyring_wrapper.hpp"
#include "ruvo/util/os_passphrase_store.hpp"
#include "support/daemon_double/daemon_double.hpp"

namespace {

const char* const kUsage =
    "usage: quorvex_daemon_double --root R --keys-root K [--script NAME] [--delay-ms N] [--passphrase P]"
    " [--reply COMMAND=JSON]...\n";

struct Arguments {
  std::map<std::string, std::string> values;
  std::map<std::string, nlohmann::ordered_json> replies;
};

std::optional<Arguments> parse_arguments(int argc, char** argv) {
  Arguments out;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name != "--reply") {
      out.values[name] = value;
      continue;
    }
    const auto equals = value.find('=');
    if (equals == std::string::npos) return std::nullopt;
    try {
      out.replies[value.substr(0, equals)] = ruvo::util::parse_json(value.substr(equals + 1));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (!out.values.count("--root") || !out.values.count("--keys-root")) return std::nullopt;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parse_arguments(argc, argv);
  if (!parsed) {
    std::cerr << kUsage;
    return 2;
  }
  auto& args = parsed->values;
  const std::map<std::string, quorvex::test::DaemonScript> scripts = {
      {"answer", quorvex::test::DaemonScript::answer},           {"silent", quorvex::test::DaemonScript::silent},
      {"binary_frame", quorvex::test::DaemonScript::binary_frame}, {"not_json", quorvex::test::DaemonScript::not_json},
      {"unknown_id", quorvex::test::DaemonScript::unknown_id},   {"reverse_pairs", quorvex::test::DaemonScript::reverse_pairs},
      {"close_link", quorvex::test::DaemonScript::close_link},   {"push_first", quorvex::test::DaemonScript::push_first},
      {"delay", quorvex::test::DaemonScript::delay}};
  quorvex::test::DaemonDoubleOptions options;
  if (args.count("--script")) {
    const auto it = scripts.find(args["--script"]);
    if (it == scripts.end()) {
      std::cerr << "unknown script: " << args["--script"] << "\n";
      return 2;
    }
    options.script = it->second;
  }
  if (args.count("--delay-ms")) options.delay = std::chrono::milliseconds(std::stoi(args["--delay-ms"]));
  if (!parsed->replies.empty()) {
    options.reply_hook = [replies = parsed->replies](const std::string& command,
                                                     const nlohmann::ordered_json&) -> std::optional<nlohmann::ordered_json> {
      const auto it = replies.find(command);
      if (it == replies.end()) return std::nullopt;
      return it->second;
    };
  }

  ruvo::add_root_handler(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  ruvo::set_root_level(spdlog::level::debug);
  ruvo::daemon::set_check_keys_function([](const std::filesystem::path& root, ruvo::util::Keychain& keychain) {
    std::cout << "check_keys " << root.string() << " " << keychain.user() << std::endl;
  });

  try {
    const std::filesystem::path root = args["--root"];
    ruvo::util::InMemoryPassphraseStore store;
    ruvo::util::KeyringWrapper::set_keys_root_path(args["--keys-root"]);
    ruvo::util::set_os_passphrase_store_factory([&store] { return store.handle(); });
    std::filesystem::create_directories(root / "config");
    if (!std::filesystem::exists(root / "config" / "config.yaml")) std::ofstream(root / "config" / "config.yaml") << "{}\n";
    auto server = std::make_shared<ruvo::daemon::KeychainServer>(root);
    if (args.count("--passphrase")) ruvo::util::Keychain::set_cached_master_passphrase(args["--passphrase"]);

    boost::asio::io_context io;
    quorvex::test::DaemonDouble daemon(io, root, server, options);
    daemon.start();
    std::ofstream(root / "config" / "config.yaml") << daemon.client_config().dump() << "\n";
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) {
      daemon.stop();
      io.stop();
    });
    std::cout << "port " << daemon.port() << std::endl;
    io.run();
    std::cout << "requests " << daemon.received_texts().size() << std::endl;
  } catch (const std::exception& error) {
    std::cerr << "daemon double failed: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
