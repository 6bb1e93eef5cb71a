#pragma once
// A stand-in for the local daemon: a WebSocket server over mutual TLS on
// 127.0.0.1 (any request target; the target asked for is recorded) that
// speaks the JSON envelope, answers "ping" with {"success": true, "value":
// "pong"}, hands the keychain commands to a KeychainServer, answers the
// other commands with {"success": true} (or what the reply hook gives), and
// can be scripted to misbehave. Its private CA and daemon pair are made by
// create_all_ssl under `root`/config/ssl (kept when they exist), and a
// client presenting the same daemon pair is accepted.
//
// Single-threaded: everything runs on the io_context given; records are
// read on that thread (or after it stopped).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <nlohmann/json.hpp>

#include "ruvo/daemon/keychain_server.hpp"

namespace ruvo::server {
class BeastWsTransport;
}

namespace quorvex::test {

enum class DaemonScript {
  answer,          // every request answered in order
  silent,          // requests are read, never answered
  binary_frame,    // a binary frame instead of the reply
  not_json,        // a text frame that is no JSON (and quotes a fake secret)
  unknown_id,      // a reply with an id nobody waits for, then the real one
  reverse_pairs,   // requests held in pairs, the second answered first
  close_link,      // the link is closed instead of answering
  push_first,      // a message without request_id before the reply
  delay,           // each reply after `delay`
};

struct DaemonDoubleOptions {
  DaemonScript script = DaemonScript::answer;
  std::chrono::milliseconds delay{0};
  // When set, gives the reply's data for a request (command, data); nullopt
  // falls back to the double's own answer. Lying daemons are made with it.
  std::function<std::optional<nlohmann::ordered_json>(const std::string&, const nlohmann::ordered_json&)> reply_hook;
  // The port to listen on; 0: any free one (a double started again on the
  // port of an earlier one stands for a daemon that restarted).
  std::uint16_t port = 0;
};

class DaemonDouble {
 public:
  // `keychain_server` may be null: keychain commands then get {}.
  DaemonDouble(boost::asio::io_context& io, std::filesystem::path root,
               std::shared_ptr<ruvo::daemon::KeychainServer> keychain_server, DaemonDoubleOptions options = {});
  ~DaemonDouble();
  DaemonDouble(const DaemonDouble&) = delete;
  DaemonDouble& operator=(const DaemonDouble&) = delete;

  // Starts accepting (one session task per client).
  void start();
  // Stops accepting and closes every link at once (sockets dropped).
  void stop();
  // Closes every open link with a close frame; keeps accepting.
  boost::asio::awaitable<void> close_links();
  // Sends one text (or binary) frame on every open link: the daemon's own
  // requests to the services linked to it.
  boost::asio::awaitable<void> send_to_links(std::string text);
  boost::asio::awaitable<void> send_binary_to_links(std::vector<std::uint8_t> payload);

  std::uint16_t port() const;
  DaemonDoubleOptions& options() { return options_; }

  // The configuration a client of this double reads (config.yaml's keys).
  nlohmann::json client_config() const;
  const std::filesystem::path& root() const { return root_; }

  // Records.
  const std::vector<std::string>& received_texts() const { return received_texts_; }
  const std::vector<std::string>& targets() const { return targets_; }
  int refused_handshakes() const { return refused_handshakes_; }
  int sessions() const { return sessions_; }

 private:
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket socket);
  nlohmann::ordered_json answer(const std::string& command, const nlohmann::ordered_json& data);
  boost::asio::awaitable<void> reply(ruvo::server::BeastWsTransport& link, const nlohmann::ordered_json& request);

  boost::asio::io_context& io_;
  std::filesystem::path root_;
  std::shared_ptr<ruvo::daemon::KeychainServer> keychain_server_;
  DaemonDoubleOptions options_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<std::weak_ptr<ruvo::server::BeastWsTransport>> links_;
  std::vector<std::string> received_texts_;
  std::vector<std::string> targets_;
  int refused_handshakes_ = 0;
  int sessions_ = 0;
  std::shared_ptr<bool> alive_;
};

}  // namespace quorvex::test
