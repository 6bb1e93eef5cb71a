#pragma once
// The plot cache: for every plot file the plot manager has opened, the
// prover's serialised state and the keys taken from the plot's memo, so that
// a restart does not open every plot file again.
//
// File ("file_manager.dat" in the root folder): one VersionedBlob (version
// CURRENT_VERSION) whose blob is one CacheDataV1. Each entry stores the path
// text, the prover state, the farmer public key, the optional pool public
// key, the optional pool contract puzzle hash, the plot public key and the
// last use in whole seconds. The file holds each plot's secret key (inside
// the memo of the prover state): it is written owner-only (0600) and
// atomically (temporary file, fsync, rename), so a crash leaves the old or
// the new file, never a part.
//
// Reading is bounds-checked throughout: a truncated, oversized or hostile
// file (or entry) is dropped with a log line and the cache starts empty (or
// without that entry); it never crashes the process.
//
// Threads: every operation may be called from any thread; each one is
// atomic with respect to the others (one mutex). An entry is shared
// (std::shared_ptr): the plot table and the cache may both hold it. load()
// and save() never throw; failures are logged to "ruvo.plotting.cache".

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "qvrx_rs/bls/g1_element.hpp"
#include "qvrx_rs/sized_bytes.hpp"
#include "qvrx_rs/sized_ints.hpp"
#include "qvrxpos/disk_prover.hpp"
#include "ruvo/plotting/path_keyed_table.hpp"
#include "ruvo/plotting/shared_public_key.hpp"
#include "ruvo/plotting/wall_clock.hpp"
#include "ruvo/util/ordered_map.hpp"
#include "ruvo/util/streamable.hpp"

namespace ruvo::plotting {

inline constexpr std::uint16_t CURRENT_VERSION = 2;
inline constexpr std::int64_t DEFAULT_CACHE_EXPIRY_SECONDS = 604800;  // 7 days

// The largest stored prover state that load accepts for a plot of size k
// with a memo of memo_size bytes: ceil(2^k / 10^8) * ceil(k / 8) + memo_size
// + 2000, or a measured floor for k = 32..39 where that is larger.
std::int64_t cache_entry_size_bound(int k, std::size_t memo_size);

// The stored form of one entry (keys in their 48-byte forms, checked as
// points when read).
struct DiskCacheEntry {
  ruvo::Bytes prover_data;
  qvrx_rs::G1Element farmer_public_key;
  std::optional<qvrx_rs::G1Element> pool_public_key;
  std::optional<qvrx_rs::bytes32> pool_contract_puzzle_hash;
  qvrx_rs::G1Element plot_public_key;
  qvrx_rs::uint64 last_use;
};
RUVO_STREAMABLE(DiskCacheEntry, prover_data, farmer_public_key, pool_public_key, pool_contract_puzzle_hash,
                plot_public_key, last_use)

struct CacheDataV1 {
  std::vector<std::tuple<std::string, DiskCacheEntry>> entries;
};
RUVO_STREAMABLE(CacheDataV1, entries)

// One plot's cached prover and keys, in memory. The keys are fixed and held
// by shared handles (the plot table's record shares them); the last use
// (seconds since the epoch) may be bumped from any thread.
class CacheEntry {
 public:
  CacheEntry(qvrxpos::DiskProver prover, SharedG1Element farmer_public_key,
             std::optional<SharedG1Element> pool_public_key,
             std::optional<qvrx_rs::bytes32> pool_contract_puzzle_hash, SharedG1Element plot_public_key,
             double last_use);

  // An entry for a freshly opened prover: splits its memo (ruvo::ValueError
  // "Invalid number of bytes <n>", or the BLS reader's error for bad keys),
  // derives the local key and the plot public key (with the taproot part
  // exactly for the contract form). last_use = now. With `shared_keys`, the
  // farmer and pool keys are the pool's copies.
  static std::shared_ptr<CacheEntry> from_disk_prover(const qvrxpos::DiskProver& prover, double now,
                                                      SharedKeyPool* shared_keys = nullptr);

  const qvrxpos::DiskProver prover;
  const SharedG1Element farmer_public_key;
  const std::optional<SharedG1Element> pool_public_key;
  const std::optional<qvrx_rs::bytes32> pool_contract_puzzle_hash;
  const SharedG1Element plot_public_key;

  double last_use() const noexcept { return last_use_.load(); }
  void bump_last_use(double now) noexcept { last_use_.store(now); }
  // now - last_use > expiry_seconds (a difference equal to it is not expired).
  bool expired(double expiry_seconds, double now) const noexcept { return now - last_use() > expiry_seconds; }

 private:
  std::atomic<double> last_use_;
};

class Cache {
 public:
  using EntryPtr = std::shared_ptr<CacheEntry>;

  // Makes the file's folder (with missing ancestors; failures propagate as
  // std::filesystem::filesystem_error). Reads nothing.
  explicit Cache(std::filesystem::path path, std::int64_t expiry_seconds = DEFAULT_CACHE_EXPIRY_SECONDS,
                 WallClock clock = system_wall_time);
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  std::size_t size() const;
  // Puts or replaces (keeping its place) the entry of `path`; marks the cache changed.
  void update(const std::filesystem::path& path, EntryPtr entry);
  // Deletes each present path; marks the cache changed when one was present.
  void remove(const std::vector<std::filesystem::path>& cache_keys);
  // The entry of `path`, or null.
  EntryPtr get(const std::filesystem::path& path) const;
  // Snapshots in table order (items with the path text).
  std::vector<std::pair<std::string, EntryPtr>> items() const;
  std::vector<std::filesystem::path> keys() const;
  bool changed() const;
  const std::filesystem::path& path() const noexcept { return path_; }
  std::int64_t expiry_seconds() const noexcept { return expiry_seconds_; }
  double now() const { return clock_(); }
  // One copy of each farmer and pool key among the entries (load() and
  // CacheEntry::from_disk_prover share them through it).
  SharedKeyPool& shared_keys() noexcept { return shared_keys_; }

  // Replaces the table with the file's accepted entries (see the .cpp for
  // the size bound). A missing file leaves the table as it is (debug line).
  // A file that fails to read or parse is logged ("Failed to load cache:
  // ..."); entries accepted before a failing entry stay. Never changes the
  // changed flag.
  void load();
  // Writes the whole table (see above) and clears the changed flag; a
  // failure is logged ("Failed to save cache: ...") and leaves the flag set.
  void save();

 private:
  std::filesystem::path path_;
  std::int64_t expiry_seconds_;
  WallClock clock_;
  SharedKeyPool shared_keys_;
  mutable std::mutex mutex_;
  bool changed_ = false;
  std::uint64_t generation_ = 0;  // counts changes, so a save clears only what it wrote
  // Path text -> entry. The key is the entry's prover file name (as it is
  // for every plot the manager opens), held once there; only an entry put
  // under another path keeps its key apart.
  struct Item {
    EntryPtr entry;
    std::optional<std::string> other_key;
    std::string_view key() const noexcept { return other_key ? *other_key : entry->prover.get_filename(); }
  };
  static Item make_item(std::string key, EntryPtr entry);
  struct KeyOfItem {
    std::string_view operator()(const Item& item) const noexcept { return item.key(); }
  };
  PathKeyedTable<Item, KeyOfItem> data_;
};

}  // namespace ruvo::plotting
