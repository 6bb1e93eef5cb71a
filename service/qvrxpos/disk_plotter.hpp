#pragma once
// Writes plot files (format 1). One DiskPlotter may run one plot at a time;
// separate plotters may run at once in one process or several.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

#include "base/bytes.hpp"
#include "qvrxpos/construction.hpp"

namespace qvrxpos {

// Figures of a finished plot, for tests and benchmarks.
struct PlotStats {
  std::uint64_t table_sizes[8] = {};  // entries of tables 1..7 before pruning
  std::uint64_t kept[8] = {};         // entries of tables 2..7 kept in the file
};

// Settings beyond the twelve plotting values; the defaults are what the
// product uses.
struct PlotterOptions {
  // Where the "ID: " and "Progress update: " lines go (standard output when null).
  std::ostream* output = nullptr;
  // Extra room per park for the Rice-coded deltas, in standard deviations of
  // their expected size; smaller values make overflow parks likelier.
  double park_slack_sigmas = 8.0;
  // Called at the start of each step with its name ("forward", "prune",
  // "compress", "finish"); an exception from it aborts the plot like any
  // failure (used to test clean-up).
  std::function<void(const std::string& step)> on_step;
  // Called at the start of each finer phase of the work ("table 1", "sort 3",
  // "compress 4", ...), for benchmarks that time the phases.
  std::function<void(const std::string& phase)> on_phase;
  // Filled in when the plot is done.
  PlotStats* stats = nullptr;
  // Called for each folder of the run in which files of ended runs were found
  // and removed before this run began (see remove_ended_runs).
  std::function<void(const std::string& folder, std::size_t files, std::uint64_t bytes)> on_leftovers_removed;
};

class DiskPlotter {
 public:
  DiskPlotter() = default;

  // Makes the plot `filename` (a bare file name) in final_dir from the plot id,
  // with the memo stored in it. Temporary files go to tmp_dir (sort buckets)
  // and tmp2_dir (tables kept between passes); they are named after the plot
  // and a token of this run, end in ".tmp" and are all removed when the call
  // returns or fails. The final file is written under a temporary name in
  // final_dir, flushed and renamed into place only when complete. Files that
  // runs which ended without finishing (killed) left in the three folders are
  // removed first; those of runs still going are left alone (temp_files.hpp).
  // buffer_mib bounds the plotter's working memory; buckets (rounded up to a
  // power of two) is the least number of sort buckets; threads the worker
  // count; stripe_size the number of f1 values a worker makes per task;
  // nobitfield keeps the pruning pass's in-memory marks small.
  // Blocks until done. Throws ruvo::ValueError for a bad argument and
  // ruvo::RuntimeError for a file-system failure (no space, unwritable folder).
  void create_plot_disk(const std::string& tmp_dir, const std::string& tmp2_dir,
                        const std::string& final_dir, const std::string& filename, int k,
                        ruvo::ByteView memo, const PlotId& id, std::uint32_t buffer_mib,
                        std::uint32_t buckets, std::uint32_t stripe_size, std::uint32_t threads,
                        bool nobitfield, const PlotterOptions& options = {});
};

}  // namespace qvrxpos
