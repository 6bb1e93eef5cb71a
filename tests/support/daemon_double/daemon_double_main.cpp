// quorvex_daemon_double: the daemon double as a program of its own, for
// end-to-end tests of the daemon link across processes.
//
//   quorvex_daemon_double --root R --keys-root K [--script NAME] [--delay-ms N]
//
// Makes (or keeps) the private CA and daemon pair under R/config/ssl, writes
// R/config/config.yaml naming them and its port, prints "port <n>" and
// serves until SIGTERM or SIGINT. The keychain server works on the keyring
// in K with an in-memory credential store (the keyring is encrypted with the
// built-in passphrase unless a master passphrase is set in it).

#include <csignal>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "ruvo/daemon/keychain_server.hpp"
#include "ruvo/util/keyring_wrapper.hpp"
#include "ruvo/util/os_passphrase_store.hpp"
#include "support/daemon_double/daemon_double.hpp"

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  if (!args.count("--root") || !args.count("--keys-root")) {
    std::cerr << "usage: quorvex_daemon_double --root R --keys-root K [--script NAME] [--delay-ms N]\n";
    return 2;
  }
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

  try {
    const std::filesystem::path root = args["--root"];
    ruvo::util::InMemoryPassphraseStore store;
    ruvo::util::KeyringWrapper::set_keys_root_path(args["--keys-root"]);
    ruvo::util::set_os_passphrase_store_factory([&store] { return store.handle(); });
    std::filesystem::create_directories(root / "config");
    if (!std::filesystem::exists(root / "config" / "config.yaml")) std::ofstream(root / "config" / "config.yaml") << "{}\n";
    auto server = std::make_shared<ruvo::daemon::KeychainServer>(root);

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
