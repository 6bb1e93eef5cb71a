/*
 * Writes a warning when the version a peer announced differs from the one listed for a node type,
 * and returns nothing, so a mismatch alone does not end the handshake.
 */
#include "ruvo/server/connection_setup.hpp"

#include "ruvo/protocols/shared_protocol.hpp"
#include "ruvo/server/connection_log_texts.hpp"

namespace ruvo::server {

using protocols::NodeType;

namespace {
bool checks_protocol_version(NodeType type) { return type == NodeType::FARMER || type == NodeType::HARVESTER; }
}  // namespace

void warn_on_version_mismatch_local(const Logger& log, NodeType local_type, const std::string& incoming) {
  const std::string& ours = protocols::protocol_version(local_type);
  if (checks_protocol_version(local_type) && incoming != ours)
    log->warn(log_text::protocol_version_mismatch_local(protocols::node_type_value(local_type), incoming, ours));
}

void warn_on_version_mismatch_remote(const Logger& log, RateLimitedLog* paced, NodeType peer_type,
                                     const std::string& incoming) {
  // The peer's type picks the version: a farmer accepting a harvester compares with the harvester
  // version, not its own. Other node types stay silent even when the texts differ.
  const std::string& theirs = protocols::protocol_version(peer_type);
  if (checks_protocol_version(peer_type) && incoming != theirs)
    log_paced(paced, log, spdlog::level::warn, "{}",
              log_text::protocol_version_mismatch_remote(protocols::node_type_value(peer_type), incoming, theirs));
}

}  // namespace ruvo::server
