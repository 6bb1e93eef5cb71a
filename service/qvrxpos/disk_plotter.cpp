/*
 * Runs a whole plot in one call: checks the arguments, clears leftovers of ended runs, fills one
 * PlotJob and takes it through the forward, prune and compress passes in that order. The job
 * carries counts from pass to pass, and layout_header turns them into the file's layout before
 * compress starts. The header is written after the tables, then the file is flushed and renamed to
 * its final name. A failure in the passes or the finish removes the temporary files and is thrown
 * on.
 */
#include "qvrxpos/disk_plotter.hpp"

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "base/error_kinds.hpp"
#include "qvrxpos/bits.hpp"
#include "qvrxpos/file_io.hpp"
#include "base/path_text.hpp"
#include "qvrxpos/plot_format.hpp"
#include "qvrxpos/plot_job.hpp"
#include "qvrxpos/temp_files.hpp"

namespace qvrxpos {
namespace {

std::string hex(const PlotId& id) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : id) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

void require_folder(const std::string& folder, const char* what) {
  std::error_code error;
  if (folder.empty()) throw ruvo::ValueError(std::string(what) + " is empty");
  // The error code turns a failed query into a plain false, so a path that can't be examined gets
  // the same message as a missing folder.
  if (!std::filesystem::is_directory(ruvo::util::path_from_utf8(folder), error)) {
    throw ruvo::RuntimeError(std::string(what) + " " + folder + " is not an existing folder");
  }
}

// Rounds up to a multiple of 4096: 1 gives 4096, and 4096 stays.
std::uint64_t align(std::uint64_t v) { return (v + 4095) & ~std::uint64_t(4095); }

PlotHeader layout_header(const plotting::PlotJob& job, double slack) {
  PlotHeader h;
  h.id = job.id;
  h.k = job.k;
  h.memo = job.memo;
  const std::uint64_t x_domain = std::uint64_t(1) << job.k;
  for (int i = 0; i < kStoredTables; ++i) {
    StoredTable& t = h.tables[i];
    // Slots 0 to 5 hold the kept entries of tables 2 to 7; slot 6 has as many entries as table 7
    // had before pruning. Slots are filled upwards because a domain can be the entry count of the
    // slot before.
    t.entries = i < 6 ? job.kept_count[i + 2] : job.table_size[7];
    t.key_domain = (i == 0 || i == 6) ? x_domain : h.tables[i - 1].entries;
    t.other_domain = i == 0 ? x_domain : i == 6 ? h.tables[5].entries : h.tables[i - 1].entries;
    t.park = make_park_layout(i < 6 ? plotting::kPairParkEntries : plotting::kRootParkEntries,
                              bit_width_for(t.key_domain), bit_width_for(t.other_domain),
                              t.key_domain, t.entries, slack);
  }
  h.index_entry_bytes = index_entry_bytes_for(job.k);
  h.index_block_entries = index_block_entries_for(job.k);
  std::uint64_t count = h.tables[6].parks();
  // A level is followed by one with an entry per block, rounded up, until the count fits the
  // header's top: with blocks of 100, 1001 entries would lead to 11.
  while (count > kMaxTopEntries) {
    h.index_levels.push_back({0, count});
    count = (count + h.index_block_entries - 1) / h.index_block_entries;
  }
  // Levels and top entries have their final number before the header is measured, since the first
  // table's offset rests on that size.
  h.index_top.assign(count, 0);
  std::uint64_t position = align(h.serialized_size());
  for (auto& t : h.tables) {
    t.offset = position;
    position = align(t.end());
  }
  for (auto& level : h.index_levels) {
    level.offset = position;
    position += level.entries * h.index_entry_bytes;
  }
  return h;
}

}  // namespace

void DiskPlotter::create_plot_disk(const std::string& tmp_dir, const std::string& tmp2_dir,
                                   const std::string& final_dir, const std::string& filename,
                                   int k, ruvo::ByteView memo, const PlotId& id,
                                   std::uint32_t buffer_mib, std::uint32_t buckets,
                                   std::uint32_t stripe_size, std::uint32_t threads,
                                   bool nobitfield, const PlotterOptions& options) {
  if (k < kMinK || k > kMaxK) {
    throw ruvo::ValueError("Plot size k=" + std::to_string(k) + " is out of range (" +
                           std::to_string(kMinK) + " to " + std::to_string(kMaxK) + ")");
  }
  if (filename.empty() || filename == "." || filename == ".." ||
      filename.find('/') != std::string::npos || filename.find('\\') != std::string::npos) {
    throw ruvo::ValueError("Plot file name must be a bare file name: " + filename);
  }
  if (memo.size() > kMaxMemoBytes) throw ruvo::ValueError("Plot memo is too long");
  if (buffer_mib < 16) throw ruvo::ValueError("Buffer must be at least 16 MiB");
  if (threads == 0) throw ruvo::ValueError("Thread count must be at least 1");
  if (buckets == 0 || buckets > 65536) throw ruvo::ValueError("Bucket count must be 1 to 65536");
  if (stripe_size == 0) throw ruvo::ValueError("Stripe size must be at least 1");
  require_folder(tmp_dir, "Temporary folder");
  require_folder(tmp2_dir, "Second temporary folder");
  require_folder(final_dir, "Final folder");

  std::ostream& out = options.output != nullptr ? *options.output : std::cout;
  Progress progress(out);
  std::vector<std::string> folders{tmp_dir};
  for (const std::string& folder : {tmp2_dir, final_dir}) {
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
  }
  for (const std::string& folder : folders) {
    const RemovedLeftovers removed = remove_ended_runs(folder);
    if (removed.files > 0 && options.on_leftovers_removed) {
      options.on_leftovers_removed(folder, removed.files, removed.bytes);
    }
  }
  // The final folder is marked only when the plot's file is made there.
  TempFiles temps(filename, {tmp_dir, tmp2_dir});
  plotting::PlotJob job;
  job.id = id;
  job.k = k;
  job.memo.assign(memo.begin(), memo.end());
  job.tmp_dir = tmp_dir;
  job.tmp2_dir = tmp2_dir;
  // Widened before the shift, since 4096 MiB or more would overflow 32 bits.
  job.buffer_bytes = std::uint64_t(buffer_mib) << 20;
  job.min_buckets = plotting::power_of_two_at_least(buckets);
  job.threads = std::min<std::uint32_t>(threads, 256);
  // Buckets of about 2^15 entries or fewer keep a task's arrays in one
  // core's cache; at most 1024 of them, and only as many as the buffer can
  // stage 16 KiB apiece for on every thread.
  std::uint64_t cache_buckets = std::uint64_t(1) << std::max(0, k - 15);
  cache_buckets = std::min<std::uint64_t>(cache_buckets, 1024);
  // With 4 threads and 64 MiB, a fifth of the buffer is 12.8 MiB; 1024 buckets would stage 64 MiB,
  // so the count halves down to 128, which needs 8 MiB.
  while (cache_buckets > 1 && std::uint64_t(job.threads) * cache_buckets * (16 << 10) > job.buffer_bytes / 5) {
    cache_buckets /= 2;
  }
  // The caller's bucket count is a floor: where the cache figure is 128, a count of 16 gives way
  // to it and 256 stays.
  job.min_buckets = std::max(job.min_buckets, std::uint32_t(cache_buckets));
  job.stripe = std::min<std::uint32_t>(stripe_size, 1u << 24);
  job.nobitfield = nobitfield;
  job.options = options;
  job.temps = &temps;
  job.progress = &progress;
  auto step = [&](const std::string& name) {
    if (options.on_step) options.on_step(name);
  };

  progress.id(hex(id));
  progress.update(0);
  try {
    step("forward");
    plotting::forward_pass(job);
    step("prune");
    plotting::prune_pass(job);
    PlotHeader header = layout_header(job, options.park_slack_sigmas);
    // Made in final_dir itself so that the later rename stays within one folder.
    const std::string partial = temps.make(final_dir, "plot");
    File file = File::create(partial);
    step("compress");
    plotting::compress_pass(job, file, header);
    step("finish");
    job.phase("finish");
    const ruvo::Bytes bytes = serialize_header(header);
    // layout_header set the space before the first table; a longer header would overwrite that
    // table's start.
    if (bytes.size() > header.tables[0].offset) {
      throw ruvo::RuntimeError("plotting failed: header outgrew its space");
    }
    file.write_at(bytes.data(), bytes.size(), 0);
    file.extend_to(std::max(header.data_end, minimum_plot_file_size(k)));
    // Flushed and closed before the rename, so that the final name appears only on complete data;
    // Windows can also refuse to rename an open file.
    file.sync();
    file.close();
    const std::string target = ruvo::util::join_utf8(final_dir, filename);
    rename_file(partial, target);
    // Given up only after the rename succeeded, so a failed rename still leaves the file listed
    // for remove_all.
    temps.release(partial);
  } catch (...) {
    // Unwinding has already destroyed the File object when its file is removed here.
    temps.remove_all();
    throw;
  }
  temps.remove_all();
  if (options.stats != nullptr) {
    for (int t = 1; t <= 7; ++t) {
      options.stats->table_sizes[t] = job.table_size[t];
      options.stats->kept[t] = t >= 2 ? job.kept_count[t] : 0;
    }
  }
  progress.update(1);
}

}  // namespace qvrxpos
