/*
 * Builds the wording of the connection's log lines, one function a line, and returns each as a new
 * string. Nothing here writes a log, picks a level or keeps state, so the functions can be called
 * in any order and the result outlives the views passed in. Arguments are inserted as given,
 * except that sizes, durations and long payloads go through the shared helpers kilobytes,
 * seconds_text and shown_payload, which keep their form alike across lines.
 */
#include "ruvo/server/connection_log_texts.hpp"

#include <cstdio>

#include "ruvo/server/rate_limits.hpp"

namespace ruvo::server::log_text {

namespace {
// Makes a view usable with the string `+` used throughout; it copies by length, so the view needs
// no terminating zero.
std::string s(std::string_view v) { return std::string(v); }

// A kilobyte is 1000 bytes here, not 1024: 1536 bytes give "1.54" and 4 bytes give "0.00". The
// largest 64-bit size needs 20 characters, well within the buffer.
std::string kilobytes(std::size_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(bytes) / 1000.0);
  return buf;
}
}  // namespace

// time_for_request and time_taken both format through this, so their durations read alike.
std::string seconds_text(double seconds) { return real_text(seconds); }

std::string closing_already_closed(std::string_view host) { return "Closing already closed connection for " + s(host); }
std::string exception_closing_socket(std::string_view trace) { return "Exception closing socket: " + s(trace); }
std::string failed_setting_event(std::uint16_t request_id, std::string_view what, std::string_view trace) {
  return "Failed setting event for " + std::to_string(request_id) + ": " + s(what) + " " + s(trace);
}
// The ban time is printed as passed, with no check of its sign; BanTable::ban is what ignores 0 or
// less. An empty reason leaves the line ending in a space.
std::string banning_peer(std::int64_t ban_seconds, std::string_view host, std::string_view reason) {
  return "Banning peer for " + std::to_string(ban_seconds) + " seconds: " + s(host) + " " + s(reason);
}

std::string not_rate_limiting_ourselves(std::string_view type_name, std::string_view host) {
  return "Not rate limiting ourselves. message type: " + s(type_name) + ", peer: " + s(host);
}
// `payload_size` is in bytes and converted here, so 2500 prints as "sz: 2.50 kB". The limiter's
// text goes last, unchanged.
std::string rate_limiting_ourselves(std::string_view type_name, std::size_t payload_size, std::string_view host,
                                    std::string_view limiter_text) {
  return "Rate limiting ourselves. Dropping outbound message: " + s(type_name) + ", sz: " + kilobytes(payload_size) +
         " kB, peer: " + s(host) + ", " + s(limiter_text);
}
// Has the same fields in the same order as rate_limiting_ourselves; only the opening words tell a
// message over the limit for now from one that can never pass.
std::string dropping_message_that_never_fits(std::string_view type_name, std::size_t payload_size,
                                             std::string_view host, std::string_view limiter_text) {
  return "Dropping outbound message that never fits our rate limits: " + s(type_name) +
         ", sz: " + kilobytes(payload_size) + " kB, peer: " + s(host) + ", " + s(limiter_text);
}
// The arrow gives the direction: "->" for what we send, "<-" in reply_received and
// incoming_message. Here the host comes before the node id, while incoming_message puts the id
// first, which matters to anyone who parses both.
std::string sent_message(std::string_view type_name, std::string_view host, std::string_view peer_node_id) {
  return "-> " + s(type_name) + " to peer " + s(host) + " " + s(peer_node_id);
}
std::string retry_failed(std::string_view what) {
  return "Exception " + s(what) + " while waiting to retry sending rate limited message";
}
// Carries no "Exception" prefix, unlike send_loop_error, so the two kinds of failure can be told
// apart in the log.
std::string send_loop_expected_error(std::string_view what, std::string_view host) { return s(what) + " " + s(host); }
std::string send_loop_error(std::string_view what, std::string_view host) {
  return "Exception: " + s(what) + " with " + s(host);
}
std::string exception_stack(std::string_view trace) { return "Exception Stack: " + s(trace); }

// `server_port` comes as text, so the caller chooses what stands there, while `port` is a number.
// Host "h", "8444" and 50000 end the line with "h:8444/50000".
std::string closing_connection_to(std::string_view peer_kind, std::string_view host, std::string_view server_port,
                                  std::uint16_t port) {
  return "Closing connection to " + s(peer_kind) + " " + s(host) + ":" + s(server_port) + "/" + std::to_string(port);
}
// Ends in the same fields as closing_connection_to; the opening words alone say which side closed.
std::string peer_closed_connection(std::string_view peer_kind, std::string_view host, std::string_view server_port,
                                   std::uint16_t port) {
  return "Peer closed connection " + s(peer_kind) + " " + s(host) + ":" + s(server_port) + "/" + std::to_string(port);
}
std::string websocket_error(std::string_view item_text) { return "WebSocket Error: " + s(item_text); }
std::string unexpected_websocket_item(std::string_view item_text) {
  return "Unexpected WebSocket message type: " + s(item_text);
}
// For the case where the limit ends the connection; it includes the limiter's text.
// peer_surpassed_rate_limit is its counterpart for a connection that is kept, and gives the port
// instead.
std::string peer_rate_limited_disconnect(std::string_view host, std::string_view type_name,
                                         std::string_view limiter_text) {
  return "Peer has been rate limited and will be disconnected: " + s(host) + ", message: " + s(type_name) + ", " +
         s(limiter_text);
}
std::string peer_surpassed_rate_limit(std::string_view host, std::string_view type_name, std::uint16_t port) {
  return "Peer surpassed rate limit " + s(host) + ", message: " + s(type_name) + ", port " + std::to_string(port) +
         " but not disconnecting";
}
std::string exception_plain(std::string_view what) { return "Exception: " + s(what); }

std::string request_timeout(std::string_view request_text) { return "Request timeout: " + s(request_text); }
std::string reply_received(std::string_view type_name, std::string_view host, std::uint16_t port) {
  return "<- " + s(type_name) + " from: " + s(host) + ":" + std::to_string(port);
}
// `no_reply` is true when the request got no answer, so "None? True" marks the failed case and
// "None? False" the answered one.
std::string time_for_request(std::string_view type_name, std::string_view peer_text, double seconds, bool no_reply) {
  return "Time for request " + s(type_name) + ": " + s(peer_text) + " = " + seconds_text(seconds) +
         ", None? " + (no_reply ? "True" : "False");
}
// The name sent comes first and the name received second; both are plain views, so swapped
// arguments would compile and mislead.
std::string invoke_reply_mismatch(std::string_view sent_name, std::string_view received_name) {
  return "WSConnection.invoke sent message " + s(sent_name) + " but received " + s(received_name);
}
std::string node_type_lacks_method(std::string_view node_type_text, std::string_view type_name) {
  return "Node type " + s(node_type_text) + " does not have method " + s(type_name);
}

std::string incoming_message(std::string_view type_name, std::string_view peer_node_id, std::string_view host) {
  return "<- " + s(type_name) + " from peer " + s(peer_node_id) + " " + s(host);
}
// Keeps a long payload from filling the log. A text exactly at the limit is shown whole; a longer
// one is cut and followed by its full length, not the length shown. With a limit of 10, a text of
// 12 gives its first 10, then "... (12 characters)". The suffix comes on top of the limit.
std::string shown_payload(std::string_view text) {
  if (text.size() <= kShownPayloadLimit) return s(text);
  return s(text.substr(0, kShownPayloadLimit)) + "... (" + std::to_string(text.size()) + " characters)";
}
// Only the error text is shortened; the node id and the peer text are inserted whole.
std::string api_error_from(std::string_view error_text, std::string_view peer_node_id, std::string_view peer_text) {
  return "ApiError: " + shown_payload(error_text) + " from " + s(peer_node_id) + ", " + s(peer_text);
}
std::string non_existing_function(std::string_view type_name) { return "Non existing function: " + s(type_name); }
// The message is shortened as well, since a whole request may be passed in.
std::string api_not_ready(std::string_view message_text) {
  return "API not ready, ignore request: " + shown_payload(message_text);
}
std::string time_taken(std::string_view type_name, std::string_view peer_node_id, double seconds) {
  return "Time taken to process " + s(type_name) + " from " + s(peer_node_id) + " is " + seconds_text(seconds) +
         " seconds";
}
// The trace goes last, so the error and the peer stay at the front of the line however long it is.
std::string handler_exception(std::string_view what, std::string_view peer_text, std::string_view trace) {
  return "Exception: " + s(what) + ", " + s(peer_text) + ". " + s(trace);
}
std::string handler_timeout(std::string_view type_name) { return "Timeout error for: " + s(type_name); }
// `what` is followed directly by `kind`, with only a space between them, so neither should rely on
// a separator being added.
std::string request_failed_closing(std::string_view what, std::string_view kind, std::string_view peer_text,
                                   std::string_view trace) {
  return "Exception: " + s(what) + " " + s(kind) + ", closing connection " + s(peer_text) + ". " + s(trace);
}
std::string request_failed_while_closing(std::string_view what) {
  return "Exception: " + s(what) + " while closing connection";
}
// Names the loop that failed, so that one wording serves whichever loop of the connection ended.
std::string loop_failed_closing(std::string_view loop_name, std::string_view what) {
  return "The " + s(loop_name) + " of the connection ended on an error, closing it: " + s(what);
}

// Differs from the remote form below only in the key, local_type or remote_type, which says whose
// node type the number is. The type is printed as a bare number, and both versions are inserted as
// text without being compared here.
std::string protocol_version_mismatch_local(int local_type, std::string_view incoming, std::string_view ours) {
  return "protocol version mismatch: local_type=" + std::to_string(local_type) + " incoming=" + s(incoming) +
         " our=" + s(ours);
}
std::string protocol_version_mismatch_remote(int remote_type, std::string_view incoming, std::string_view ours) {
  return "protocol version mismatch: remote_type=" + std::to_string(remote_type) + " incoming=" + s(incoming) +
         " our=" + s(ours);
}

}  // namespace ruvo::server::log_text
