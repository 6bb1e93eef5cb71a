#pragma once
// The records that the plot files share with the harvester node, the
// plot-list sync and the plot maker, and the defaults of the harvester's plot
// settings. Records are values: copy freely. PlotInfo holds its prover by a
// shared handle (copies of a DiskProver share one open plot), so copying a
// PlotInfo out of the plot table under the plot manager's lock and using it
// after the lock is released is safe.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvrx_rs/bls/g1_element.hpp"
#include "qvrx_rs/sized_bytes.hpp"
#include "qvrx_rs/sized_ints.hpp"
#include "qvrxpos/disk_prover.hpp"
#include "ruvo/plotting/shared_public_key.hpp"
#include "ruvo/util/streamable.hpp"

namespace ruvo::plotting {

// Defaults of the harvester's decompressor and scan settings.
inline constexpr int DEFAULT_PARALLEL_DECOMPRESSOR_COUNT = 0;
inline constexpr int DEFAULT_DECOMPRESSOR_THREAD_COUNT = 0;
inline constexpr int DEFAULT_DECOMPRESSOR_TIMEOUT = 20;
inline constexpr bool DEFAULT_DISABLE_CPU_AFFINITY = false;
inline constexpr int DEFAULT_MAX_COMPRESSION_LEVEL_ALLOWED = 7;
inline constexpr bool DEFAULT_USE_GPU_HARVESTING = false;
inline constexpr int DEFAULT_GPU_INDEX = 0;
inline constexpr bool DEFAULT_ENFORCE_GPU_INDEX = false;
inline constexpr bool DEFAULT_RECURSIVE_PLOT_SCAN = false;

// The plot manager's refresh settings. Binary form: the four values as
// big-endian uint32 in field order (16 bytes); JSON/text form: the mapping of
// the four names to integers. from_json_dict takes missing names from the
// defaults and ignores unknown ones; a value outside uint32 fails.
struct PlotsRefreshParameter {
  qvrx_rs::uint32 interval_seconds{120};        // seconds between passes
  qvrx_rs::uint32 retry_invalid_seconds{1200};  // before a failed file is tried again
  qvrx_rs::uint32 batch_size{300};              // files per batch
  qvrx_rs::uint32 batch_sleep_milliseconds{1};  // pause between batches
};
RUVO_STREAMABLE(PlotsRefreshParameter, interval_seconds, retry_invalid_seconds, batch_size,
                batch_sleep_milliseconds)
RUVO_STREAMABLE_DEFAULTS(PlotsRefreshParameter, interval_seconds, retry_invalid_seconds, batch_size,
                         batch_sleep_milliseconds)

// One loaded plot: the value type of the plot table. Exactly one of
// pool_public_key and pool_contract_puzzle_hash is set, by the memo's form;
// the plot table only ever holds plots of the public-key form. The keys are
// shared handles: a plot's record shares them with its cache entry, and the
// plots of one pool share one pool key.
struct PlotInfo {
  qvrxpos::DiskProver prover;
  std::optional<SharedG1Element> pool_public_key;
  std::optional<qvrx_rs::bytes32> pool_contract_puzzle_hash;
  SharedG1Element plot_public_key;
  std::uint64_t file_size = 0;  // bytes, when loaded
  double time_modified = 0;     // seconds since the epoch, when loaded
};

// "PlotInfo(prover=<DiskProver <path>>, pool_public_key=<G1Element <hex>>, ...)":
// the class name and each field's name and value in field order.
std::string to_string(const PlotInfo& info);

// The events of a refresh pass, the first argument of the refresh callback.
enum class PlotRefreshEvents : int { started = 0, batch_processed = 1, done = 2 };

// "started", "batch_processed", "done".
std::string_view to_string(PlotRefreshEvents event) noexcept;

// What a refresh event reports (see PlotManager for each event's values).
struct PlotRefreshResult {
  std::vector<PlotInfo> loaded;                // plots newly loaded
  std::vector<std::filesystem::path> removed;  // loaded plots whose files have gone
  std::int64_t processed = 0;                  // files processed
  std::int64_t remaining = 0;                  // files still to process in this pass
  double duration = 0;                         // seconds spent
};

// The outcome of the decompressor set-up, sent by its integer value in the
// plot-sync start message.
enum class HarvestingMode : int { CPU = 1, GPU = 2 };

// Plot-making settings (see create_plots). Nothing is checked here.
struct Params {
  std::int64_t size = 0;         // k
  std::int64_t num = 0;          // number of plots
  std::int64_t buffer = 0;       // plotter memory, MiB
  std::int64_t num_threads = 0;  // plotter threads
  std::int64_t buckets = 0;      // plotter sort buckets
  std::filesystem::path tmp_dir;
  std::optional<std::filesystem::path> tmp2_dir;  // none: create_plots sets tmp_dir
  std::filesystem::path final_dir;
  std::optional<std::string> plotid;  // fixed plot id, hex text
  std::optional<std::string> memo;    // fixed memo, hex text
  bool nobitfield = false;
  std::int64_t stripe_size = 65536;

  friend bool operator==(const Params&, const Params&) = default;
};

}  // namespace ruvo::plotting
