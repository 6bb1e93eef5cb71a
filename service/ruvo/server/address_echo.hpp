#pragma once
// Asking a public address-echo service for this machine's address: one GET
// of the URL's path, in a fresh connection, with one time limit for the
// whole exchange.

#include <chrono>
#include <optional>
#include <string>

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qvrx_rs/sized_ints.hpp"
#include "ruvo/types/peer_info.hpp"

namespace ruvo::server {

// One limit covers the whole exchange, the name look-up included.
// The body with its trailing white space dropped when the answer's status is
// 200; nothing for any other status. "https://" URLs verify the server's
// certificate against the system's trusted roots and its name; "http://" is
// plain. A malformed URL: ruvo::ValueError; transport failures and the time
// limit: boost::system::system_error.
boost::asio::awaitable<std::optional<std::string>> fetch_address_text(std::string url,
                                                                      std::chrono::milliseconds timeout);

// This machine's public address paired with `port`, as the first of `urls`
// that answers with status 200 tells it (a later URL is asked only after a
// failure or another status; an answer that is no address gives none).
// None without a port, with no request made. Nothing is logged; only
// cancellation is thrown.
boost::asio::awaitable<std::optional<types::PeerInfo>> discover_peer_info(std::optional<qvrx_rs::uint16> port,
                                                                          const std::vector<std::string>& urls,
                                                                          std::chrono::milliseconds timeout);

}  // namespace ruvo::server
