/*
 * Plays the daemon's end of a TLS WebSocket link on the loopback address, answering properly or
 * misbehaving as the chosen script says. start() launches accept_loop(), which spawns one
 * session() per connection; a session completes the TLS and HTTP upgrade steps, records what the
 * client sent, and for most scripts answers through reply(), which wraps the result of answer().
 * The coroutines run detached on the caller's io_context and may outlive the object, so they hold
 * a shared copy of alive_ that tells them when its members are gone. Open connections are tracked
 * in links_ as weak pointers, which lets the test side close them or push frames to them.
 */
#include "support/daemon_double/daemon_double.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "ruvo/daemon/ws_message.hpp"
#include "ruvo/server/beast_ws_transport.hpp"
#include "ruvo/server/tls_contexts.hpp"
#include "ruvo/ssl/create_ssl.hpp"
#include "ruvo/util/json_util.hpp"

namespace quorvex::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Json = nlohmann::ordered_json;

namespace {

// Relative on purpose of use: server_context() joins these to the root, while client_config()
// hands them out unjoined, so a client has to resolve them against the same root.
const std::filesystem::path kCaCrt = "config/ssl/ca/private_ca.crt";
const std::filesystem::path kCaKey = "config/ssl/ca/private_ca.key";
const std::filesystem::path kDaemonCrt = "config/ssl/daemon/private_daemon.crt";
const std::filesystem::path kDaemonKey = "config/ssl/daemon/private_daemon.key";

asio::ssl::context server_context(const std::filesystem::path& root) {
  // Certificates are made once per root; a later double on the same root finds the daemon's
  // certificate and reuses the set.
  if (!std::filesystem::exists(root / kDaemonCrt)) {
    // Only the pair the link needs: a full set of node pairs takes seconds.
    ruvo::ssl::CreateAllSslOptions options;
    options.private_node_names = {"daemon"};
    options.public_node_names = {};
    ruvo::ssl::create_all_ssl(root, options);
  }
  return ruvo::server::ssl_context_for_server(root / kCaCrt, root / kCaKey, root / kDaemonCrt, root / kDaemonKey,
                                              false);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// The acceptor binds and listens here, so port() is valid and clients can queue before start() is
// called. Port 0 lets the system pick a free one; a port already taken makes the constructor
// throw.
DaemonDouble::DaemonDouble(asio::io_context& io, std::filesystem::path root,
                           std::shared_ptr<ruvo::daemon::KeychainServer> keychain_server, DaemonDoubleOptions options)
    : io_(io),
      root_(std::move(root)),
      keychain_server_(std::move(keychain_server)),
      options_(std::move(options)),
      tls_(server_context(root_)),
      acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), options_.port)),
      alive_(std::make_shared<bool>(true)) {}

// The flag falls before the sockets close, so a coroutine woken by the closing finds it false and
// leaves the members alone.
DaemonDouble::~DaemonDouble() {
  *alive_ = false;
  stop();
}

void DaemonDouble::start() {
  asio::co_spawn(io_, accept_loop(), asio::detached);
}

// Closing the acceptor makes the pending accept fail, which ends accept_loop(). Links are cut at
// the socket without waiting for a closing handshake, so this can run from the destructor.
void DaemonDouble::stop() {
  boost::system::error_code ec;
  acceptor_.close(ec);
  for (auto& weak : links_)
    if (auto link = weak.lock()) link->close_socket();
}

asio::awaitable<void> DaemonDouble::close_links() {
  // Iterates over a copy: while this coroutine waits, a new session may append to links_ and
  // invalidate its iterators. The acceptor stays open, so clients can connect again afterwards.
  auto links = links_;
  for (auto& weak : links) {
    if (auto link = weak.lock()) {
      try {
        co_await link->close(ruvo::server::kCloseNormal, {});
      } catch (const std::exception&) {
        link->close_socket();
      }
    }
  }
}

asio::awaitable<void> DaemonDouble::send_to_links(std::string text) {
  auto links = links_;
  for (auto& weak : links) {
    if (auto link = weak.lock(); link && !link->closed()) {
      // Each link gets its own copy, because the send takes the string by move. A failing write is
      // not caught here: it reaches the awaiting caller, and the links after it get nothing.
      std::string frame = text;
      co_await link->send_text(std::move(frame));
    }
  }
}

asio::awaitable<void> DaemonDouble::send_binary_to_links(std::vector<std::uint8_t> payload) {
  auto links = links_;
  for (auto& weak : links) {
    if (auto link = weak.lock(); link && !link->closed()) {
      ruvo::Bytes frame(payload.begin(), payload.end());
      co_await link->send_binary(std::move(frame));
    }
  }
}

// Asks the socket, not the options, so the real number comes back even when port 0 was requested.
// Throws once stop() has closed the acceptor; client_config() shares that limit.
std::uint16_t DaemonDouble::port() const { return acceptor_.local_endpoint().port(); }

nlohmann::json DaemonDouble::client_config() const {
  return nlohmann::json{{"self_hostname", "127.0.0.1"},
                        {"daemon_port", port()},
                        {"daemon_ssl", {{"private_crt", kDaemonCrt.string()}, {"private_key", kDaemonKey.string()}}},
                        {"private_ssl_ca", {{"crt", kCaCrt.string()}, {"key", kCaKey.string()}}}};
}

asio::awaitable<void> DaemonDouble::accept_loop() {
  const auto alive = alive_;
  for (;;) {
    // as_tuple turns a failed accept into a value, so closing the acceptor ends the loop quietly.
    // The error is tested first, and any accept error ends the loop for good.
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec || !*alive) co_return;
    asio::co_spawn(io_, session(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> DaemonDouble::session(asio::ip::tcp::socket socket) {
  const auto alive = alive_;
  // Replies go out at once, as a daemon's would (no wait for the client's
  // delayed acknowledgement).
  boost::system::error_code no_delay_failed;
  socket.set_option(asio::ip::tcp::no_delay(true), no_delay_failed);
  ruvo::server::WsStream ws(std::move(socket), tls_);
  try {
    // One deadline of ten seconds, not renewed before the HTTP read below, so a client that
    // connects and stays silent does not hold the session open.
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
    co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
  } catch (const std::exception&) {
    if (*alive) ++refused_handshakes_;
    co_return;
  }
  std::shared_ptr<ruvo::server::BeastWsTransport> link;
  try {
    beast::flat_buffer buffer;
    // The upgrade request is read by hand and then given to async_accept, so its target is already
    // recorded when the client sees the upgrade succeed.
    beast::http::request<beast::http::string_body> request;
    co_await beast::http::async_read(ws.next_layer(), buffer, request, asio::use_awaitable);
    if (!*alive) co_return;
    targets_.emplace_back(request.target());
    co_await ws.async_accept(request, asio::use_awaitable);
    ruvo::server::BeastWsOptions options;
    options.heartbeat = std::chrono::milliseconds(0);
    options.max_message_size = 50000000;
    link = ruvo::server::BeastWsTransport::create(std::move(ws), options);
  } catch (const std::exception&) {
    co_return;
  }
  if (!*alive) co_return;
  ++sessions_;
  links_.push_back(link);
  // Used by reverse_pairs: requests A and B are answered as B, then A. A third request waits until
  // a fourth arrives.
  std::optional<Json> held;
  for (;;) {
    const ruvo::server::WsItem item = co_await link->receive();
    if (!*alive) co_return;
    if (item.kind != ruvo::server::WsItemKind::text) break;
    std::string text(item.data.begin(), item.data.end());
    // Stored before parsing, so malformed text is recorded too; it gets no reply and the link
    // stays open.
    received_texts_.push_back(text);
    Json request;
    try {
      request = ruvo::util::parse_json(text);
    } catch (const std::exception&) {
      continue;
    }
    try {
      switch (options_.script) {
        case DaemonScript::answer:
          co_await reply(*link, request);
          break;
        case DaemonScript::silent:
          break;
        case DaemonScript::binary_frame:
        {
          ruvo::Bytes frame{1, 2, 3};
          co_await link->send_binary(std::move(frame));
        }
          break;
        case DaemonScript::not_json:
        {
          // The closing brace is left out, so the frame is a cut-off object that a JSON parser
          // must reject.
          std::string frame = "{\"entropy\": \"00112233445566778899aabbccddeeff";
          co_await link->send_text(std::move(frame));
        }
          break;
        case DaemonScript::unknown_id: {
          // The copy differs from the request only in its id and goes out ahead of the genuine
          // reply, so a client that takes the next frame as its answer picks the wrong one. The
          // "stray" field marks it.
          Json stray = request;
          stray["request_id"] = std::string(64, 'f');
          auto stray_text = ruvo::daemon::format_response(stray, Json{{"success", true}, {"stray", true}});
          co_await link->send_text(std::move(stray_text));
          co_await reply(*link, request);
          break;
        }
        case DaemonScript::reverse_pairs:
          if (!held) {
            held = request;
          } else {
            co_await reply(*link, request);
            co_await reply(*link, *held);
            held.reset();
          }
          break;
        case DaemonScript::close_link:
          co_await link->close(ruvo::server::kCloseNormal, {});
          break;
        case DaemonScript::push_first:
        {
          std::string push = R"({"ack": false, "command": "state_changed", "data": {}})";
          co_await link->send_text(std::move(push));
        }
          co_await reply(*link, request);
          break;
        case DaemonScript::delay:
          co_await sleep_for(options_.delay);
          // The object may have been destroyed during the sleep, and reply() uses its members.
          if (!*alive) co_return;
          co_await reply(*link, request);
          break;
      }
    } catch (const std::exception&) {
      // The catch lies outside the switch, so this break leaves the receive loop and ends the
      // session.
      break;  // the link went away under a write
    }
  }
}

// The hook comes first and can override any command; when it returns nothing, the built-in answers
// apply. Without a keychain server, a keychain command gets an empty object, which has no
// "success" field.
Json DaemonDouble::answer(const std::string& command, const Json& data) {
  if (options_.reply_hook) {
    if (auto hooked = options_.reply_hook(command, data)) return *hooked;
  }
  if (command == "ping") return Json{{"success", true}, {"value", "pong"}};
  for (const auto name : ruvo::daemon::keychain_commands) {
    if (name == command) return keychain_server_ ? keychain_server_->handle_command(command, data) : Json::object();
  }
  return Json{{"success", true}};
}

// Tolerates requests of any shape: [1] reaches answer() with an empty command and empty data. The
// contains() tests must come first, since operator[] on a const Json requires the key to exist.
asio::awaitable<void> DaemonDouble::reply(ruvo::server::BeastWsTransport& link, const Json& request) {
  const Json data = request.is_object() && request.contains("data") ? request["data"] : Json::object();
  const std::string command = request.is_object() && request.contains("command") && request["command"].is_string()
                                  ? request["command"].get<std::string>()
                                  : std::string();
  std::string text = ruvo::daemon::format_response(request, answer(command, data));
  co_await link.send_text(std::move(text));
}

}  // namespace quorvex::test
