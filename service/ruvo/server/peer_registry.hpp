#pragma once
// PeerRegistry: the table of a peer server's registered connections, shared
// by the pool client and the general peer server. Entries are kept in
// registration order under a key (the peer's node id), with the address a
// connection was dialled to. A connection replaces an older one of its key
// only after that one has closed, a connection closed meanwhile is never
// stored, and removal is by identity: the late close of a replaced connection
// never removes its successor.
//
// Threads: the owner's event loop only.

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/logger.hpp"
#include "ruvo/types/peer_info.hpp"
#include "ruvo/util/network.hpp"
#include "ruvo/util/ordered_map.hpp"

namespace ruvo::server {

template <class Connection, class Key>
class PeerRegistry {
 public:
  struct Entry {
    std::shared_ptr<Connection> connection;
    std::optional<types::PeerInfo> dialled;
  };

  explicit PeerRegistry(Logger log) : log_(std::move(log)) {}

  // Stores `connection` under `key` after closing an older connection of the
  // key (its default close: no ban). False, storing nothing, when the
  // connection is closed before or after that close.
  boost::asio::awaitable<bool> add(std::shared_ptr<Connection> connection, Key key,
                                   std::optional<types::PeerInfo> dialled) {
    if (connection->closed()) {
      log_->debug("ignoring unexpected request to add closed connection {} ", connection->peer_info().host());
      co_return false;
    }
    if (auto it = entries_.find(key); it != entries_.end()) {
      auto older = it->second.connection;
      if (older != connection) co_await older->close();
    }
    // The older connection's close, or the peer, may have closed this one
    // meanwhile.
    if (connection->closed()) {
      log_->debug("ignoring unexpected request to add closed connection {} ", connection->peer_info().host());
      co_return false;
    }
    entries_.insert_or_assign(key, Entry{connection, std::move(dialled)});
    co_return true;
  }

  // Drops the entry of `key` when it is `connection` itself.
  void remove(const Key& key, const Connection& connection) {
    if (auto it = entries_.find(key); it != entries_.end() && it->second.connection.get() == &connection)
      entries_.erase(it);
  }

  // True for `own_port` on a local host, or the address of a registered
  // connection: the address it was dialled to, else the peer's host with
  // its announced server port.
  bool is_duplicate_or_self(const types::PeerInfo& target, std::optional<std::int64_t> own_port) const {
    if (util::is_localhost(target.host()) && own_port && target.port() == *own_port) {
      log_->debug("Not connecting to {}", target.repr());
      return true;
    }
    for (const auto& [key, entry] : entries_) {
      const bool same = entry.dialled ? *entry.dialled == target
                                      : (entry.connection->peer_info().host() == target.host() &&
                                         entry.connection->peer_server_port() == target.port());
      if (same) {
        log_->debug("Not connecting to {}, duplicate connection", target.repr());
        return true;
      }
    }
    return false;
  }

  std::shared_ptr<Connection> find(const Key& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second.connection;
  }

  std::optional<types::PeerInfo> dialled_address(const Connection& connection) const {
    for (const auto& [key, entry] : entries_)
      if (entry.connection.get() == &connection) return entry.dialled;
    return std::nullopt;
  }

  // Every registered connection, in registration order (a copy: closing
  // them changes the table).
  std::vector<std::shared_ptr<Connection>> connections() const {
    std::vector<std::shared_ptr<Connection>> out;
    out.reserve(entries_.size());
    for (const auto& [key, entry] : entries_) out.push_back(entry.connection);
    return out;
  }

  std::size_t size() const noexcept { return entries_.size(); }
  const util::OrderedMap<Key, Entry>& entries() const noexcept { return entries_; }

 private:
  Logger log_;
  util::OrderedMap<Key, Entry> entries_;
};

}  // namespace ruvo::server
