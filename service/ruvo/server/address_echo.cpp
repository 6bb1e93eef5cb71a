/*
 * Asks a list of web services, one after another, for an address in plain text and joins the first
 * answer with a given port. Each URL is split into its parts, resolved and connected, with TLS
 * when the scheme is https, and one GET is sent. A status other than 200 gives an empty result,
 * while other failures travel as exceptions. discover_peer_info treats both as a reason to ask the
 * next service, but lets cancellation through. The time limit applies to each URL, not to the
 * whole search.
 */
#include "ruvo/server/address_echo.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <openssl/ssl.h>

#include "base/error_kinds.hpp"
#include "ruvo/server/time_limit.hpp"
#include "ruvo/util/errors.hpp"

namespace ruvo::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// `host` is kept without the brackets of an IPv6 literal, and `port` stays text because the
// resolver takes it so.
struct Url {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
};

// For https, "host:8443/ip" after the scheme gives host "host", port "8443" and target "/ip";
// plain "host" gives port "443" and target "/".
Url parse_url(const std::string& url) {
  Url out;
  std::string rest;
  if (url.rfind("https://", 0) == 0) {
    out.tls = true;
    rest = url.substr(8);
  } else if (url.rfind("http://", 0) == 0) {
    rest = url.substr(7);
  } else {
    throw ruvo::ValueError("not an http(s) URL: " + url);
  }
  const std::size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  out.target = slash == std::string::npos ? "/" : rest.substr(slash);
  out.port = out.tls ? "443" : "80";
  // Brackets are handled first, because the colons inside an IPv6 literal are no port separator.
  // In "[::1]:8080" the bracket closes at index 4, so the host is the 3 characters "::1" and the
  // port starts at index 6.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) throw ruvo::ValueError("not an http(s) URL: " + url);
    out.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') out.port = authority.substr(close + 2);
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string::npos) {
    out.host = authority.substr(0, colon);
    out.port = authority.substr(colon + 1);
  } else {
    out.host = authority;
  }
  if (out.host.empty()) throw ruvo::ValueError("not an http(s) URL: " + url);
  return out;
}

// Moves the body out of the response and strips trailing white space, such as a final newline,
// which would otherwise become part of the address text.
std::optional<std::string> body_of(http::response<http::string_body>& response) {
  if (response.result_int() != 200) return std::nullopt;
  std::string body = std::move(response.body());
  while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back()))) body.pop_back();
  return body;
}

// A template, so that the plain and the TLS stream share one request path.
template <class Stream>
asio::awaitable<std::optional<std::string>> exchange(Stream& stream, const Url& url) {
  http::request<http::empty_body> request{http::verb::get, url.target, 11};
  request.set(http::field::host, url.host);
  request.set(http::field::user_agent, "quorvex");
  co_await http::async_write(stream, request, asio::use_awaitable);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A body above 65536 bytes makes the read fail, which bounds the memory a service can make us
  // use.
  parser.body_limit(64 * 1024);
  co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
  co_return body_of(parser.get());
}


asio::awaitable<std::optional<std::string>> fetch_within(Url url, std::chrono::milliseconds timeout) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  const auto endpoints = co_await resolver.async_resolve(url.host, url.port, asio::use_awaitable);
  beast::tcp_stream tcp(executor);
  // Starts after the look-up and is not renewed, so connect, handshake and exchange share one
  // `timeout`.
  tcp.expires_after(timeout);
  co_await tcp.async_connect(endpoints, asio::use_awaitable);
  if (!url.tls) {
    auto result = co_await exchange(tcp, url);
    // The answer is already read, so an error while closing must not discard it.
    boost::system::error_code ignored;
    tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    co_return result;
  }
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.set_default_verify_paths();
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  // Without this mode an OpenSSL client completes the handshake even when the certificate fails
  // verification.
  context.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<beast::tcp_stream> stream(std::move(tcp), context);
  // The chain check alone would accept a valid certificate for another host; this ties it to the
  // URL's host and must be set before the handshake.
  stream.set_verify_callback(asio::ssl::host_name_verification(url.host));
  // Sends the host name in the handshake, so that a server with several names can choose the
  // matching certificate.
  SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str());
  co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  auto result = co_await exchange(stream, url);
  co_return result;
}

}  // namespace

asio::awaitable<std::optional<std::string>> fetch_address_text(std::string url_text,
                                                              std::chrono::milliseconds timeout) {
  Url url = parse_url(url_text);
  // The outer limit holds the look-up too (a resolver can hang); the
  // stream's own limit inside ends the socket operations.
  auto fetching = fetch_within(std::move(url), timeout);
  auto result = co_await within_time_limit(std::move(fetching), timeout);
  // Two levels of optional: the outer one is empty when the time ran out, the inner one when the
  // status was not 200. Only the first becomes an exception.
  if (!result) throw boost::system::system_error(asio::error::timed_out);
  co_return std::move(*result);
}

// Without a port no service is asked. The services are tried in sequence, so 3 URLs with a limit
// of 5 seconds can take about 15 seconds. `urls` is held by reference and must outlive the call.
asio::awaitable<std::optional<types::PeerInfo>> discover_peer_info(std::optional<qvrx_rs::uint16> port,
                                                                   const std::vector<std::string>& urls,
                                                                   std::chrono::milliseconds timeout) {
  if (!port) co_return std::nullopt;
  std::optional<std::string> ip;
  for (const std::string& url : urls) {
    std::exception_ptr failure;
    try {
      ip = co_await fetch_address_text(url, timeout);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // Otherwise a cancelled search would carry on with the next URL.
      if (util::is_cancellation(failure)) std::rethrow_exception(failure);
      ip.reset();  // an ordinary failure: the next service is asked
    }
    // The first reply with status 200 ends the search, whatever its text.
    if (ip) break;
  }
  if (!ip) co_return std::nullopt;
  // A text that PeerInfo rejects with ValueError gives an empty result; the remaining services are
  // not asked.
  try {
    co_return types::PeerInfo(*ip, port->value());
  } catch (const ruvo::ValueError&) {
    co_return std::nullopt;
  }
}

}  // namespace ruvo::server
