#pragma once
// BanTable: the peer hosts a server refuses for a while, keyed by the host's
// canonical text (an IPv4-mapped IPv6 address counts as its IPv4 address, so
// neither form dodges a ban or doubles an entry), each with the wall-clock
// second at which its ban ends. A ban is only ever extended, and a local host
// is never banned. Expired entries stay until `purge_expired`; they refuse
// nothing meanwhile.
//
// Threads: the owner's event loop only.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/logger.hpp"
#include "base/rate_limited_log.hpp"
#include "ruvo/server/rate_limits.hpp"

namespace ruvo::server {

// Paced logs for BanTable::ban's two lines, where every peer of a flood
// would write one; none: each line is written.
struct PacedBanLines {
  RateLimitedLog* banning = nullptr;
  RateLimitedLog* not_banning_localhost = nullptr;
};

class BanTable {
 public:
  explicit BanTable(WallClock wall_clock = system_wall_clock) : wall_clock_(std::move(wall_clock)) {}

  // Bans `host` for `ban_time` seconds from now (nothing for 0 or less),
  // keeping a later end already stored. A local host with a non-zero ban
  // time is logged as refused and not banned. Logs through `log`, paced by
  // `paced` where it names a log.
  void ban(std::string_view host, std::int64_t ban_time, const Logger& log, const PacedBanLines& paced = {});

  // True while the host's ban has not ended (now < end).
  bool is_banned(std::string_view host) const;

  // Drops every entry whose end lies before now (strictly).
  void purge_expired();

  // Canonical host -> end of the ban, wall-clock seconds.
  const std::unordered_map<std::string, double>& entries() const noexcept { return entries_; }
  double now() const { return wall_clock_(); }

 private:
  WallClock wall_clock_;
  std::unordered_map<std::string, double> entries_;
};

}  // namespace ruvo::server
