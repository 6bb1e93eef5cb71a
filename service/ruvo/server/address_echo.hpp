#pragma once
// Asking a public address-echo service for this machine's address: one GET
// of the URL's path, in a fresh connection, with one time limit for the
// whole exchange.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace ruvo::server {

// The body with its trailing white space dropped when the answer's status is
// 200; nothing for any other status. "https://" URLs verify the server's
// certificate against the system's trusted roots and its name; "http://" is
// plain. A malformed URL: ruvo::ValueError; transport failures and the time
// limit: boost::system::system_error.
boost::asio::awaitable<std::optional<std::string>> fetch_address_text(std::string url,
                                                                      std::chrono::milliseconds timeout);

}  // namespace ruvo::server
