#pragma once
// Every log line that a peer connection writes, in one place, so the pool
// connection and the general peer connection speak alike and the texts can
// be checked in tests. Each function returns the whole line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ruvo::server::log_text {

// ---- Closing -----------------------------------------------------------------
std::string closing_already_closed(std::string_view host);
std::string exception_closing_socket(std::string_view trace);
std::string failed_setting_event(std::uint16_t request_id, std::string_view what, std::string_view trace);
std::string banning_peer(std::int64_t ban_seconds, std::string_view host, std::string_view reason);

// ---- Sending -----------------------------------------------------------------
std::string not_rate_limiting_ourselves(std::string_view type_name, std::string_view host);
// `payload_size` in bytes, shown in kB with two decimals.
std::string rate_limiting_ourselves(std::string_view type_name, std::size_t payload_size, std::string_view host,
                                    std::string_view limiter_text);
std::string dropping_message_that_never_fits(std::string_view type_name, std::size_t payload_size,
                                             std::string_view host, std::string_view limiter_text);
std::string sent_message(std::string_view type_name, std::string_view host, std::string_view peer_node_id);
std::string retry_failed(std::string_view what);
std::string send_loop_expected_error(std::string_view what, std::string_view host);
std::string send_loop_error(std::string_view what, std::string_view host);
std::string exception_stack(std::string_view trace);

// ---- Receiving ---------------------------------------------------------------
// `peer_kind`: the peer's node type name in lower case, or "".
std::string closing_connection_to(std::string_view peer_kind, std::string_view host, std::string_view server_port,
                                  std::uint16_t port);
std::string peer_closed_connection(std::string_view peer_kind, std::string_view host, std::string_view server_port,
                                   std::uint16_t port);
std::string websocket_error(std::string_view item_text);
std::string unexpected_websocket_item(std::string_view item_text);
std::string peer_rate_limited_disconnect(std::string_view host, std::string_view type_name,
                                         std::string_view limiter_text);
std::string peer_surpassed_rate_limit(std::string_view host, std::string_view type_name, std::uint16_t port);
inline constexpr std::string_view kInboundHandlerCancelled = "Inbound_handler task cancelled";
std::string exception_plain(std::string_view what);

// ---- Requests ----------------------------------------------------------------
std::string request_timeout(std::string_view request_text);
std::string reply_received(std::string_view type_name, std::string_view host, std::uint16_t port);
std::string time_for_request(std::string_view type_name, std::string_view peer_text, double seconds, bool no_reply);
std::string invoke_reply_mismatch(std::string_view sent_name, std::string_view received_name);
inline constexpr std::string_view kHandshakeNotDone = "handshake not done yet";
std::string node_type_lacks_method(std::string_view node_type_text, std::string_view type_name);

// ---- Dispatch ----------------------------------------------------------------
std::string incoming_message(std::string_view type_name, std::string_view peer_node_id, std::string_view host);
std::string api_error_from(std::string_view error_text, std::string_view peer_node_id, std::string_view peer_text);
std::string non_existing_function(std::string_view type_name);
std::string api_not_ready(std::string_view message_text);
std::string time_taken(std::string_view type_name, std::string_view peer_node_id, double seconds);
std::string handler_exception(std::string_view what, std::string_view peer_text, std::string_view trace);
std::string handler_timeout(std::string_view type_name);
inline constexpr std::string_view kTimestampTooFarInFuture = "Received block with timestamp too far into the future";
std::string request_failed_closing(std::string_view what, std::string_view kind, std::string_view peer_text,
                                   std::string_view trace);
std::string request_failed_while_closing(std::string_view what);
std::string loop_failed_closing(std::string_view loop_name, std::string_view what);

// ---- Handshake ---------------------------------------------------------------
// A text that quotes what a peer sent shows at most this many characters of
// it (a 50 MiB message would otherwise make a line of 100 MB).
inline constexpr std::size_t kShownPayloadLimit = 1024;
// `text` itself up to the limit, else its first kShownPayloadLimit
// characters, "... (" and its length in characters ")".
std::string shown_payload(std::string_view text);

std::string protocol_version_mismatch_local(int local_type, std::string_view incoming, std::string_view ours);
std::string protocol_version_mismatch_remote(int remote_type, std::string_view incoming, std::string_view ours);

// A real number as Python prints it (seconds in the timing lines).
std::string seconds_text(double seconds);

}  // namespace ruvo::server::log_text
