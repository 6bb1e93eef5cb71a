/*
 * Keeps one end time per host, in wall clock seconds, under the key that util::canonical_host
 * returns. Adding and testing a ban both convert the host this way, so they meet at the same
 * entry.
 */
#include "ruvo/server/ban_table.hpp"

#include <vector>

#include "ruvo/util/network.hpp"

namespace ruvo::server {

void BanTable::ban(std::string_view host, std::int64_t ban_time, const Logger& log, const PacedBanLines& paced) {
  const std::string key = util::canonical_host(host);
  if ((util::is_localhost(host) || util::is_localhost(key)) && ban_time != 0) {
    log_paced(paced.not_banning_localhost, log, spdlog::level::warn, "Trying to ban localhost for {}, but will not ban",
              ban_time);
    return;
  }
  if (ban_time <= 0) return;
  const double until = wall_clock_() + static_cast<double>(ban_time);
  log_paced(paced.banning, log, spdlog::level::warn, "Banning {} for {} seconds", host, ban_time);
  auto [it, inserted] = entries_.try_emplace(key, until);
  // A ban is only ever lengthened: with 100 seconds left, a new ban of 10 changes nothing.
  if (!inserted && until > it->second) it->second = until;
}

bool BanTable::is_banned(std::string_view host) const {
  const auto it = entries_.find(util::canonical_host(host));
  return it != entries_.end() && wall_clock_() < it->second;
}

void BanTable::purge_expired() {
  const double now = wall_clock_();
  std::vector<std::string> expired;
  // Keys are collected first because erasing inside this loop would invalidate its iterator.
  for (const auto& [host, until] : entries_)
    if (until < now) expired.push_back(host);
  for (const auto& host : expired) entries_.erase(host);
}

}  // namespace ruvo::server
