#include "ruvo/plotting/cache.hpp"

#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/error_kinds.hpp"
#include "base/logger.hpp"
#include "ruvo/util/log_exceptions.hpp"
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

}  // namespace

std::int64_t cache_entry_size_bound(int k, std::size_t memo_size) {
  std::int64_t bound = estimated_size(k) + static_cast<std::int64_t>(memo_size) + 2000;
  if (const auto measured = measured_size(k); measured && *measured > bound) bound = *measured;
  return bound;
}

CacheEntry::CacheEntry(qvrxpos::DiskProver prover_, qvrx_rs::G1Element farmer_public_key_,
                       std::optional<qvrx_rs::G1Element> pool_public_key_,
                       std::optional<qvrx_rs::bytes32> pool_contract_puzzle_hash_,
                       qvrx_rs::G1Element plot_public_key_, double last_use)
    : prover(std::move(prover_)),
      farmer_public_key(farmer_public_key_),
      pool_public_key(pool_public_key_),
      pool_contract_puzzle_hash(pool_contract_puzzle_hash_),
      plot_public_key(plot_public_key_),
      last_use_(last_use) {}

Cache::Cache(std::filesystem::path path, std::int64_t expiry_seconds, WallClock clock)
    : path_(std::move(path)), expiry_seconds_(expiry_seconds), clock_(clock ? std::move(clock) : system_wall_time) {
  if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path());
}

std::size_t Cache::size() const {
  std::lock_guard lock(mutex_);
  return data_.size();
}

void Cache::update(const std::filesystem::path& path, EntryPtr entry) {
  std::lock_guard lock(mutex_);
  data_.insert_or_assign(path, std::move(entry));
  changed_ = true;
  ++generation_;
}

void Cache::remove(const std::vector<std::filesystem::path>& cache_keys) {
  std::lock_guard lock(mutex_);
  for (const auto& key : cache_keys) {
    if (data_.erase(key) > 0) {
      changed_ = true;
      ++generation_;
    }
  }
}

Cache::EntryPtr Cache::get(const std::filesystem::path& path) const {
  std::lock_guard lock(mutex_);
  const auto it = data_.find(path);
  return it == data_.end() ? nullptr : it->second;
}

std::vector<std::pair<std::filesystem::path, Cache::EntryPtr>> Cache::items() const {
  std::lock_guard lock(mutex_);
  return {data_.begin(), data_.end()};
}

std::vector<std::filesystem::path> Cache::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::filesystem::path> out;
  out.reserve(data_.size());
  for (const auto& [key, entry] : data_) out.push_back(key);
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
    const auto data = util::from_bytes<CacheDataV1>(stored.blob);
    {
      std::lock_guard lock(mutex_);
      data_.clear();
    }
    for (const auto& [path_text, stored_entry] : data.entries) {
      auto prover = qvrxpos::DiskProver::from_bytes(stored_entry.prover_data);
      auto entry = std::make_shared<CacheEntry>(prover, stored_entry.farmer_public_key, stored_entry.pool_public_key,
                                                stored_entry.pool_contract_puzzle_hash, stored_entry.plot_public_key,
                                                static_cast<double>(stored_entry.last_use.value()));
      const std::int64_t prover_size = static_cast<std::int64_t>(stored_entry.prover_data.size());
      const std::int64_t bound = cache_entry_size_bound(prover.get_size(), prover.get_memo().size());
      if (prover_size > bound) {
        log()->warn(
            "Suspicious cache entry dropped. Recommended: stop the harvester, remove {}, restart. Entry: size {}, "
            "path {}",
            path_.string(), prover_size, path_text);
        continue;
      }
      // An entry must describe the file it is stored under; anything else
      // would put one plot in the table under another's path.
      if (prover.get_filename() != path_text) {
        log()->warn("Cache entry dropped: its prover is for {}, not for {}", prover.get_filename(), path_text);
        continue;
      }
      std::lock_guard lock(mutex_);
      data_.insert_or_assign(std::filesystem::path(path_text), std::move(entry));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    log()->info("Parsed {} cache entries in {:.2f}s", size(), seconds);
  } catch (const std::exception& e) {
    log()->error("Failed to load cache: {}", error_text(e));
  }
}

void Cache::save() {
  try {
    std::vector<std::pair<std::filesystem::path, EntryPtr>> snapshot;
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mutex_);
      snapshot.assign(data_.begin(), data_.end());
      generation = generation_;
    }
    CacheDataV1 data;
    for (const auto& [path, entry] : snapshot) {
      const double last_use = std::trunc(entry->last_use());
      data.entries.emplace_back(
          path.string(),
          DiskCacheEntry{entry->prover.to_bytes(), entry->farmer_public_key, entry->pool_public_key,
                         entry->pool_contract_puzzle_hash, entry->plot_public_key,
                         qvrx_rs::uint64(last_use > 0 ? static_cast<std::uint64_t>(last_use) : 0)});
    }
    const util::VersionedBlob blob{qvrx_rs::uint16(CURRENT_VERSION), util::to_bytes(data)};
    const ruvo::Bytes bytes = util::to_bytes(blob);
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
