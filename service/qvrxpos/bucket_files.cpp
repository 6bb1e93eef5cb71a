/*
 * Keeps fixed-size records in numbered buckets, either one file per bucket or lists of heap
 * blocks, as chosen at construction. Records arrive through append or through a Stager, which
 * fills a block per bucket and hands it over when full; either way the bucket's count rises only
 * after the data is stored. read_chunks relies on that count and takes no lock, so appends to a
 * bucket must have finished before it is read. A Stager must be flushed before it is destroyed,
 * since its destructor drops what is still staged.
 */
#include "qvrxpos/bucket_files.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/error_kinds.hpp"
#include "qvrxpos/bucket_file_io.hpp"
#include "qvrxpos/buffer_size.hpp"
#include "qvrxpos/file_io.hpp"

namespace qvrxpos {

BucketFiles::BucketFiles(TempFiles& temps, const std::string& folder, const std::string& stem,
                         std::uint32_t buckets, std::size_t record_bytes, Storage storage)
    : temps_(temps), storage_(storage), buckets_(buckets), record_bytes_(record_bytes),
      records_(new std::atomic<std::uint64_t>[buckets]) {
  for (std::uint32_t b = 0; b < buckets; ++b) records_[b] = 0;
  if (storage == Storage::memory) {
    memory_ = std::make_unique<MemoryBucket[]>(buckets);
    return;
  }
  paths_.reserve(buckets);
  for (std::uint32_t b = 0; b < buckets; ++b) {
    char name[32];
    std::snprintf(name, sizeof name, ".b%04u", b);
    paths_.push_back(temps.make(folder, stem + name));
    // Create every file now so that an unwritable folder fails early.
    detail::create_empty_bucket_file(paths_.back());
  }
}

BucketFiles::~BucketFiles() {
  for (std::uint32_t b = 0; b < buckets_; ++b) remove(b);
}

void BucketFiles::append(std::uint32_t bucket, const std::uint8_t* data, std::size_t bytes) {
  if (bytes == 0) return;
  if (storage_ == Storage::memory) {
    auto block = std::make_unique_for_overwrite<std::uint8_t[]>(bytes + 16);
    std::memcpy(block.get(), data, bytes);
    add_block(bucket, std::move(block), bytes);
    return;
  }
  detail::append_to_bucket_file(paths_[bucket], data, bytes);
  records_[bucket] += bytes / record_bytes_;
}

void BucketFiles::add_block(std::uint32_t bucket, std::unique_ptr<std::uint8_t[]> block, std::size_t bytes) {
  std::memset(block.get() + bytes, 0, 16);
  MemoryBucket& target = memory_[bucket];
  {
    const std::lock_guard lock(target.mutex);
    target.blocks.push_back({std::move(block), bytes});
  }
  records_[bucket] += bytes / record_bytes_;
}

void BucketFiles::read_chunks(std::uint32_t bucket, std::uint64_t first, std::uint64_t count,
                              std::size_t chunk_bytes, std::vector<std::uint8_t>& buffer,
                              void (*call)(void*, const std::uint8_t*, std::size_t),
                              void* context) const {
  const std::uint64_t total = records_[bucket].load();
  // Compared by subtraction because first + count could overflow. With 1000 records, first 990 and
  // count 11 fail as 11 > 10, while first 1000 and count 0 pass.
  if (first > total || count > total - first) {
    throw ruvo::RuntimeError("plotting failed: read past the end of bucket " + std::to_string(bucket));
  }
  if (count == 0) return;
  // Rounds down to whole records, so 64 bytes of 3-byte records give 21, but at least one even
  // when a record is larger than chunk_bytes.
  std::size_t per_chunk = chunk_bytes / record_bytes_;
  if (per_chunk == 0) per_chunk = 1;
  if (per_chunk > count) per_chunk = std::size_t(count);
  if (storage_ == Storage::memory) {
    // Straight from the blocks: records past a chunk's end are the block's
    // next records or its 16 spare bytes.
    std::uint64_t skip = first, left = count;
    // Blocks differ in size, so whole ones are passed over until skip falls inside one: with
    // blocks of 10 and 20 records, first 15 starts at record 5 of the second. A chunk stays within
    // one block and may therefore be shorter than per_chunk.
    for (const Block& block : memory_[bucket].blocks) {
      const std::uint64_t in_block = block.bytes / record_bytes_;
      if (skip >= in_block) {
        skip -= in_block;
        continue;
      }
      for (std::uint64_t r = skip; r < in_block && left > 0;) {
        const std::size_t n = std::size_t(std::min<std::uint64_t>({per_chunk, in_block - r, left}));
        call(context, block.data.get() + r * record_bytes_, n);
        r += n;
        left -= n;
      }
      skip = 0;
      if (left == 0) break;
    }
    return;
  }
  const File file = File::open_read(paths_[bucket]);
  const std::size_t need = per_chunk * record_bytes_ + 16;
  if (buffer.size() < need) resize_for_refill(buffer, need);
  for (std::uint64_t done = 0; done < count;) {
    const std::size_t n = std::size_t(std::min<std::uint64_t>(per_chunk, count - done));
    file.read_at(buffer.data(), n * record_bytes_, (first + done) * record_bytes_);
    // The buffer is reused, so the bytes past a shorter last chunk would otherwise be old records.
    std::memset(buffer.data() + n * record_bytes_, 0, 16);
    call(context, buffer.data(), n);
    done += n;
  }
}

void BucketFiles::remove(std::uint32_t bucket) {
  if (storage_ == Storage::memory) {
    // Declared outside the lock's scope so that the blocks are freed after the mutex is released.
    std::vector<Block> blocks;
    {
      const std::lock_guard lock(memory_[bucket].mutex);
      blocks.swap(memory_[bucket].blocks);
    }
  } else {
    temps_.remove(paths_[bucket]);
  }
  records_[bucket] = 0;
}

BucketFiles::Stager::Stager(BucketFiles& files, std::size_t bytes_per_bucket)
    : files_(files), record_bytes_(files.record_bytes()) {
  const std::size_t record = files.record_bytes();
  // A whole number of records, so that fill_ meets capacity_ exactly: 100 bytes of 12-byte records
  // give 96.
  capacity_ = std::max<std::size_t>(1, bytes_per_bucket / record) * record;
  data_.resize(files.buckets());
  fill_.assign(files.buckets(), 0);
}

void BucketFiles::Stager::make_room(std::uint32_t bucket) {
  // This must come before the allocation check: in memory mode a full block is moved away, leaving
  // a null pointer to replace, while in file mode the buffer stays and is refilled.
  if (fill_[bucket] == capacity_) hand_over(bucket);
  // Not cleared: slots are written whole before use, and what is handed
  // over is only the records written.
  if (!data_[bucket]) data_[bucket] = std::make_unique_for_overwrite<std::uint8_t[]>(capacity_ + 16);
}

void BucketFiles::Stager::hand_over(std::uint32_t bucket) {
  std::size_t& fill = fill_[bucket];
  if (fill == 0) return;
  // A block at least half full is handed over as it is; a smaller rest is
  // copied, so that partly filled blocks waste at most half their memory.
  if (files_.storage_ == Storage::memory && 2 * fill >= capacity_) {
    files_.add_block(bucket, std::move(data_[bucket]), fill);
  } else {
    files_.append(bucket, data_[bucket].get(), fill);
  }
  fill = 0;
}

void BucketFiles::Stager::flush(std::uint32_t first) {
  const std::uint32_t count = std::uint32_t(fill_.size());
  // With 5 buckets and first 3, the order is 3, 4, 0, 1, 2.
  for (std::uint32_t i = 0; i < count; ++i) hand_over((first + i) % count);
}

}  // namespace qvrxpos
