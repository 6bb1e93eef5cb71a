/*
 * Keeps a map from canonical host and port to a shared entry and answers requests for recent
 * entries from it. An add evicts first and inserts second, while a repeated add returns before
 * either step and so pushes nothing out. Ages are the injected wall clock minus the whole second
 * stored in the entry.
 */
#include "ruvo/server/introducer_peers.hpp"

#include <algorithm>
#include <cmath>

#include "ruvo/util/network.hpp"

namespace ruvo::server {

IntroducerPeers::IntroducerPeers(Options options) : options_(std::move(options)), random_(options_.seed) {}

std::string IntroducerPeers::key_of(const std::string& host, qvrx_rs::uint16 port) {
  // Built from the canonical text, so that two spellings of one address share a key in both add
  // and remove.
  return util::canonical_host(host) + "|" + std::to_string(port.value());
}

bool IntroducerPeers::add(const std::optional<types::PeerInfo>& peer) {
  if (!peer || peer->port().value() == 0) return false;
  const std::string key = key_of(peer->host(), peer->port());
  if (peers_.contains(key)) return true;
  make_room();
  auto entry = std::make_shared<VettedPeer>();
  entry->host = peer->host();
  entry->port = peer->port();
  // Rounded down: 1700000000.75 is stored as 1700000000, so an age can read almost a second too
  // high.
  entry->time_added = static_cast<std::uint64_t>(std::floor(options_.wall_clock()));
  peers_.emplace(key, std::move(entry));
  return true;
}

void IntroducerPeers::make_room() {
  // Entries past the default age are never returned with the default
  // threshold; keep the set from growing with them.
  const double now = options_.wall_clock();
  std::erase_if(peers_, [&](const auto& item) {
    return now - static_cast<double>(item.second->time_added) >= options_.max_age;
  });
  // Stops one below the limit, because the caller inserts right after this.
  while (!peers_.empty() && peers_.size() >= options_.max_entries) {
    auto oldest = std::min_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
      return a.second->time_added < b.second->time_added;
    });
    peers_.erase(oldest);
  }
}

bool IntroducerPeers::remove(const std::optional<VettedPeer>& peer) {
  if (!peer || peer->port.value() == 0) return false;
  return peers_.erase(key_of(peer->host, peer->port)) > 0;
}

std::vector<std::shared_ptr<VettedPeer>> IntroducerPeers::get_peers(std::int64_t max_peers, bool randomize,
                                                                     double recent_threshold) {
  std::vector<std::shared_ptr<VettedPeer>> recent;
  for (const auto& [key, entry] : peers_)
    if (options_.wall_clock() - static_cast<double>(entry->time_added) < recent_threshold) recent.push_back(entry);
  std::size_t count = recent.size();
  if (max_peers > 0 && static_cast<std::size_t>(max_peers) < count) count = static_cast<std::size_t>(max_peers);
  if (randomize) {
    // A partial Fisher-Yates shuffle: the first `count` are the draw, in order.
    for (std::size_t i = 0; i < count; ++i) {
      // Reached only when count is above 0, so recent is not empty and size() - 1 cannot wrap.
      std::uniform_int_distribution<std::size_t> pick(i, recent.size() - 1);
      std::swap(recent[i], recent[pick(random_)]);
    }
  }
  recent.resize(count);
  return recent;
}

}  // namespace ruvo::server
