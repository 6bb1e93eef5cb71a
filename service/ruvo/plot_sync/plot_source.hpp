#pragma once
// PlotSource: what the plot-sync sender reads of the harvester's plot
// manager. The harvester hands the sender its plot manager through an
// implementation of this interface; tests hand it a fake.
//
// Threads: called from the event loop (when the sender queues the whole plot
// table again) and from the plot-refresh thread (inside the sender's queueing
// calls), possibly at the same time, so every member must be safe to call
// from both. The sender may call these while it holds its own lock: an
// implementation must not wait for anything that the refresh thread holds
// while it calls into the sender (the plot manager calls the sender without
// holding its plot lock).

#include <cstdint>
#include <filesystem>
#include <vector>

#include "ruvo/plotting/plot_records.hpp"

namespace ruvo::plot_sync {

class PlotSource {
 public:
  virtual ~PlotSource() = default;

  // A copy of the plot table's values (the loaded plots), taken under the
  // plot manager's lock.
  virtual std::vector<plotting::PlotInfo> plots() const = 0;
  // The refresh batch size (refresh_parameter.batch_size), at least 1.
  virtual std::int64_t refresh_batch_size() const = 0;
  // True from construction or reset until the end of the next refresh pass.
  virtual bool initial_refresh() const = 0;
  // The paths of plot files that failed to open, in the plot manager's order.
  virtual std::vector<std::filesystem::path> failed_to_open_filenames() const = 0;
  // The paths of plot files whose keys are not among the farmer's or pool's.
  virtual std::vector<std::filesystem::path> no_key_filenames() const = 0;
  // The paths of further copies of loaded plot file names (skipped).
  virtual std::vector<std::filesystem::path> get_duplicates() const = 0;
};

}  // namespace ruvo::plot_sync
