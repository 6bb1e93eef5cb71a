#include "ruvo/plotting/cache.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <thread>
#include <cmath>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/error_kinds.hpp"
#include "base/logger.hpp"
#include "ruvo/util/cpu.hpp"
#include "ruvo/util/log_exceptions.hpp"
#include "base/path_text.hpp"
#include "ruvo/util/private_file_write.hpp"

namespace ruvo::plotting {

namespace {

ruvo::Logger log() { return ruvo::get_logger("ruvo.plotting.cache"); }

std::string error_text(const std::exception& e) {
  return std::string(e.what()) + ", " + util::short_kind_name(e) + ": " + e.what();
}

// The whole file, or nothing when it does not exist.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code error;
    if (!std::filesystem::exists(path, error) && !error) return std::nullopt;
    throw std::filesystem::filesystem_error("cannot open the cache file", path,
                                            std::make_error_code(std::errc::permission_denied));
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw ruvo::RuntimeError("cannot read the cache file " + path.string());
  return bytes;
}

std::optional<std::int64_t> measured_size(int k) {
  switch (k) {
    case 32: return 738;
    case 33: return 1083;
    case 34: return 1771;
    case 35: return 3147;
    case 36: return 5899;
    case 37: return 11395;
    case 38: return 22395;
    case 39: return 44367;
    default: return std::nullopt;
  }
}

std::int64_t estimated_size(int k) {
  return static_cast<std::int64_t>(std::ceil(std::ldexp(1.0, k) / 100000000.0) * std::ceil(k / 8.0));
}

// Runs job(i) for every i below `count`, spread over up to one thread per
// logical core (the calling thread works too). Jobs must not throw.
template <class Job>
void parallel_for(std::size_t count, const Job& job) {
  std::size_t threads = 1;
  try {
    threads = static_cast<std::size_t>(std::max(1, util::available_logical_cores()));
  } catch (const std::exception&) {
  }
  // Small tables are not worth a thread.
  threads = std::min({threads, std::size_t{32}, (count + 255) / 256});
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) job(i);
  };
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers; the calling thread still does the rest
    }
  }
  work();
  for (std::thread& helper : helpers) helper.join();
}

using KeyBytes = std::array<std::uint8_t, qvrx_rs::G1Element::SIZE>;

// The stored form read back with the keys as plain 48-byte strings (the same
// bytes as DiskCacheEntry): the points are checked afterwards, in parallel
// and once per distinct key, since a farm's plots share their farmer and
// pool keys and checking a point costs far more than reading it.
struct StoredCacheEntry {
  ruvo::Bytes prover_data;
  qvrx_rs::bytes48 farmer_public_key;
  std::optional<qvrx_rs::bytes48> pool_public_key;
  std::optional<qvrx_rs::bytes32> pool_contract_puzzle_hash;
  qvrx_rs::bytes48 plot_public_key;
  qvrx_rs::uint64 last_use;
};

struct StoredCacheData {
  std::vector<std::tuple<std::string, StoredCacheEntry>> entries;
};
RUVO_STREAMABLE(StoredCacheEntry, prover_data, farmer_public_key, pool_public_key, pool_contract_puzzle_hash,
                plot_public_key, last_use)
RUVO_STREAMABLE(StoredCacheData, entries)

// One stored entry made ready for the table, or the error that restoring its
// prover gave.
struct DecodedEntry {
  Cache::EntryPtr entry;
  std::exception_ptr prover_error;
};

// Checks every key (a bad one throws) and restores every prover, in
// parallel; the result follows the file's order. Farmer and pool keys come
// from `shared_keys`: one copy each, and a key it already holds is not
// checked again.
std::vector<DecodedEntry> decode_entries(const StoredCacheData& data, SharedKeyPool& shared_keys) {
  // Every distinct key once; a key that is no point fails the whole parse,
  // before the table is touched (as it would while reading the records).
  std::map<KeyBytes, std::size_t> key_index;
  std::vector<KeyBytes> keys;
  std::vector<bool> pooled;
  std::vector<std::array<std::size_t, 3>> entry_keys(data.entries.size());
  const auto index_of = [&](const qvrx_rs::bytes48& key, bool shared) {
    KeyBytes bytes;
    std::copy(key.begin(), key.end(), bytes.begin());
    const auto [it, inserted] = key_index.try_emplace(bytes, keys.size());
    if (inserted) {
      keys.push_back(bytes);
      pooled.push_back(shared);
    } else if (shared) {
      pooled[it->second] = true;
    }
    return it->second;
  };
  constexpr std::size_t kNoKey = static_cast<std::size_t>(-1);
  for (std::size_t i = 0; i < data.entries.size(); ++i) {
    const StoredCacheEntry& entry = std::get<1>(data.entries[i]);
    entry_keys[i] = {index_of(entry.farmer_public_key, true),
                     entry.pool_public_key ? index_of(*entry.pool_public_key, true) : kNoKey,
                     index_of(entry.plot_public_key, false)};
  }
  std::vector<std::optional<SharedG1Element>> points(keys.size());
  std::vector<std::exception_ptr> point_errors(keys.size());
  parallel_for(keys.size(), [&](std::size_t k) {
    try {
      const ruvo::ByteView bytes(keys[k].data(), keys[k].size());
      const auto decode = [](ruvo::ByteView key) { return qvrx_rs::G1Element::from_bytes(key); };
      points[k] = pooled[k] ? shared_keys.get(bytes, decode) : SharedG1Element(decode(bytes));
    } catch (...) {
      point_errors[k] = std::current_exception();
    }
  });
  for (const auto& indices : entry_keys)
    for (const std::size_t k : indices)
      if (k != kNoKey && point_errors[k]) std::rethrow_exception(point_errors[k]);

  std::vector<DecodedEntry> decoded(data.entries.size());
  parallel_for(data.entries.size(), [&](std::size_t i) {
    const StoredCacheEntry& stored = std::get<1>(data.entries[i]);
    try {
      const auto& indices = entry_keys[i];
      decoded[i].entry = std::make_shared<CacheEntry>(
          qvrxpos::DiskProver::from_bytes(stored.prover_data), *points[indices[0]],
          indices[1] == kNoKey ? std::nullopt : points[indices[1]], stored.pool_contract_puzzle_hash,
          *points[indices[2]], static_cast<double>(stored.last_use.value()));
    } catch (...) {
      decoded[i].prover_error = std::current_exception();
    }
  });
  return decoded;
}

}  // namespace

std::int64_t cache_entry_size_bound(int k, std::size_t memo_size) {
  std::int64_t bound = estimated_size(k) + static_cast<std::int64_t>(memo_size) + 2000;
  if (const auto measured = measured_size(k); measured && *measured > bound) bound = *measured;
  return bound;
}

CacheEntry::CacheEntry(qvrxpos::DiskProver prover_, SharedG1Element farmer_public_key_,
                       std::optional<SharedG1Element> pool_public_key_,
                       std::optional<qvrx_rs::bytes32> pool_contract_puzzle_hash_, SharedG1Element plot_public_key_,
                       double last_use)
    : prover(std::move(prover_)),
      farmer_public_key(std::move(farmer_public_key_)),
      pool_public_key(std::move(pool_public_key_)),
      pool_contract_puzzle_hash(pool_contract_puzzle_hash_),
      plot_public_key(std::move(plot_public_key_)),
      last_use_(last_use) {}

Cache::Cache(std::filesystem::path path, std::int64_t expiry_seconds, WallClock clock)
    : path_(std::move(path)), expiry_seconds_(expiry_seconds), clock_(clock ? std::move(clock) : system_wall_time) {
  if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path());
}

std::size_t Cache::size() const {
  std::lock_guard lock(mutex_);
  return data_.size();
}

Cache::Item Cache::make_item(std::string key, EntryPtr entry) {
  if (!entry) throw ruvo::ValueError("a cache entry is needed");
  if (key == entry->prover.get_filename()) return Item{std::move(entry), std::nullopt};
  return Item{std::move(entry), std::move(key)};
}

void Cache::update(const std::filesystem::path& path, EntryPtr entry) {
  Item item = make_item(util::path_to_utf8(path), std::move(entry));
  std::lock_guard lock(mutex_);
  data_.insert_or_assign(std::move(item));
  changed_ = true;
  ++generation_;
}

void Cache::remove(const std::vector<std::filesystem::path>& cache_keys) {
  std::lock_guard lock(mutex_);
  for (const auto& key : cache_keys) {
    if (data_.erase(util::path_to_utf8(key)) > 0) {
      changed_ = true;
      ++generation_;
    }
  }
}

Cache::EntryPtr Cache::get(const std::filesystem::path& path) const {
  std::lock_guard lock(mutex_);
  const auto it = data_.find(util::path_to_utf8(path));
  return it == data_.end() ? nullptr : it->entry;
}

std::vector<std::pair<std::string, Cache::EntryPtr>> Cache::items() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, EntryPtr>> out;
  out.reserve(data_.size());
  for (const Item& item : data_) out.emplace_back(std::string(item.key()), item.entry);
  return out;
}

std::vector<std::filesystem::path> Cache::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::filesystem::path> out;
  out.reserve(data_.size());
  for (const Item& item : data_) out.push_back(util::path_from_utf8(item.key()));
  return out;
}

bool Cache::changed() const {
  std::lock_guard lock(mutex_);
  return changed_;
}

void Cache::load() {
  try {
    const std::optional<std::string> bytes = read_whole_file(path_);
    if (!bytes) {
      log()->debug("Cache {} not found", path_.string());
      return;
    }
    log()->info("Loaded {} bytes of cached data", bytes->size());
    const ruvo::ByteView view(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
    const auto stored = util::from_bytes<util::VersionedBlob>(view);
    if (stored.version.value() != CURRENT_VERSION)
      throw ruvo::ValueError("Invalid cache version " + std::to_string(stored.version.value()) +
                             ". Expected version " + std::to_string(CURRENT_VERSION) + ".");
    const auto start = std::chrono::steady_clock::now();
    const auto data = util::from_bytes<StoredCacheData>(stored.blob);
    const std::vector<DecodedEntry> decoded = decode_entries(data, shared_keys_);
    {
      std::lock_guard lock(mutex_);
      data_.clear();
    }
    for (std::size_t i = 0; i < data.entries.size(); ++i) {
      const auto& [path_text, stored_entry] = data.entries[i];
      const DecodedEntry& entry = decoded[i];
      if (entry.prover_error) std::rethrow_exception(entry.prover_error);
      const std::int64_t prover_size = static_cast<std::int64_t>(stored_entry.prover_data.size());
      const std::int64_t bound = cache_entry_size_bound(entry.entry->prover.get_size(),
                                                        entry.entry->prover.get_memo().size());
      if (prover_size > bound) {
        log()->warn(
            "Suspicious cache entry dropped. Recommended: stop the harvester, remove {}, restart. Entry: size {}, "
            "path {}",
            path_.string(), prover_size, path_text);
        continue;
      }
      // An entry must describe the file it is stored under; anything else
      // would put one plot in the table under another's path.
      if (entry.entry->prover.get_filename() != path_text) {
        log()->warn("Cache entry dropped: its prover is for {}, not for {}", entry.entry->prover.get_filename(),
                    path_text);
        continue;
      }
      // Stored under its prover's own file name (checked above): one copy.
      std::lock_guard lock(mutex_);
      data_.insert_or_assign(Item{entry.entry, std::nullopt});
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    log()->info("Parsed {} cache entries in {:.2f}s", size(), seconds);
  } catch (const std::exception& e) {
    log()->error("Failed to load cache: {}", error_text(e));
  }
}

void Cache::save() {
  try {
    std::vector<Item> snapshot;
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mutex_);
      snapshot.assign(data_.begin(), data_.end());
      generation = generation_;
    }
    // The bytes of VersionedBlob{CURRENT_VERSION, bytes of CacheDataV1},
    // written straight into one buffer: building the records first would
    // hold every prover state three times over (10^5 plots: ~0.4 GB).
    // The buffer is sized first: grown by doubling, at 10^5 plots it would
    // leave a ladder of freed multi-megabyte copies behind that the allocator
    // keeps resident for the life of the process.
    const auto stream_entry = [](std::string_view path, const CacheEntry& entry, qvrx_rs::ByteWriter& out) {
      const double last_use = std::trunc(entry.last_use());
      util::stream_str(path, out);
      util::stream(DiskCacheEntry{entry.prover.to_bytes(), entry.farmer_public_key, entry.pool_public_key,
                                  entry.pool_contract_puzzle_hash, entry.plot_public_key,
                                  qvrx_rs::uint64(last_use > 0 ? static_cast<std::uint64_t>(last_use) : 0)},
                   out);
    };
    std::size_t total = 2 + 4 + 4;
    {
      qvrx_rs::ByteWriter scratch;
      for (const Item& item : snapshot) {
        scratch.clear();
        stream_entry(item.key(), *item.entry, scratch);
        total += scratch.size();
      }
    }
    qvrx_rs::ByteWriter out;
    out.reserve(total);
    util::stream(qvrx_rs::uint16(CURRENT_VERSION), out);
    util::write_uint32(out, qvrx_rs::uint32(0));  // the blob's length, set below
    util::write_uint32(out, qvrx_rs::uint32(static_cast<std::uint64_t>(snapshot.size())));
    for (const Item& item : snapshot) stream_entry(item.key(), *item.entry, out);
    ruvo::Bytes bytes = out.take();
    const std::uint64_t blob_size = bytes.size() - 6;
    if (blob_size > 0xffffffffu) throw ruvo::ValueError("the plot cache is too large to store");
    for (int i = 0; i < 4; ++i) bytes[2 + i] = static_cast<std::uint8_t>(blob_size >> (8 * (3 - i)));
    util::write_private_file_atomically(
        path_, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    {
      // A change made while the file was written is saved next time.
      std::lock_guard lock(mutex_);
      if (generation_ == generation) changed_ = false;
    }
    log()->info("Saved {} bytes of cached data", bytes.size());
  } catch (const std::exception& e) {
    log()->error("Failed to save cache: {}", error_text(e));
  }
}

}  // namespace ruvo::plotting
