#pragma once
// IntroducerPeers: an introducer's list of full-node peers that connected to
// it, each with the second it was first added; asked for recent peers, in
// the set's own order or as a random sample.
//
// Entries are identified by host (its canonical text) and port; the list
// hands out the stored entries themselves, so a holder that changes
// `vetted`, `vetted_timestamp` or `last_attempt` changes the list's entry.
//
// Bounded: an add first drops entries older than the default age, and past
// `max_entries` the oldest entry makes room.
//
// Threads: the owner's event loop only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "qvrx_rs/sized_ints.hpp"
#include "ruvo/server/rate_limits.hpp"
#include "ruvo/types/peer_info.hpp"

namespace ruvo::server {

struct VettedPeer {
  std::string host;
  qvrx_rs::uint16 port;
  std::int64_t vetted = 0;
  std::uint64_t vetted_timestamp = 0;
  std::uint64_t last_attempt = 0;
  std::uint64_t time_added = 0;  // whole wall-clock seconds

  // Host and port alone.
  friend bool operator==(const VettedPeer& a, const VettedPeer& b) noexcept {
    return a.host == b.host && a.port == b.port;
  }
};

class IntroducerPeers {
 public:
  static constexpr double kDefaultRecentThreshold = 9999999;

  struct Options {
    WallClock wall_clock = system_wall_clock;
    std::uint64_t seed = std::random_device{}();
    std::size_t max_entries = 50000;
    double max_age = kDefaultRecentThreshold;  // seconds
  };

  IntroducerPeers() : IntroducerPeers(Options{}) {}
  explicit IntroducerPeers(Options options);

  // False for no peer or port 0. A host and port already listed keep their
  // entry (and its time_added); true otherwise.
  bool add(const std::optional<types::PeerInfo>& peer);

  // Removes the entry with the peer's host and port; false when there is
  // none, for no peer or for port 0.
  bool remove(const std::optional<VettedPeer>& peer);

  // The entries younger than `recent_threshold` seconds (strictly), at most
  // `max_peers` of them (0 or less, or more than there are: all), as a
  // uniform sample without repetition when `randomize`.
  std::vector<std::shared_ptr<VettedPeer>> get_peers(std::int64_t max_peers = 0, bool randomize = false,
                                                     double recent_threshold = kDefaultRecentThreshold);

  std::size_t size() const noexcept { return peers_.size(); }

 private:
  static std::string key_of(const std::string& host, qvrx_rs::uint16 port);
  void make_room();

  Options options_;
  std::mt19937_64 random_;
  std::unordered_map<std::string, std::shared_ptr<VettedPeer>> peers_;
};

}  // namespace ruvo::server
