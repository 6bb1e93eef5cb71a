#pragma once
// A set of bucket files of fixed-size records on disk, written concurrently
// through per-worker Stagers and read back one bucket at a time. Files open
// only while a chunk is written or read, so thousands of buckets need no more
// than a few descriptors. Where the memory allows, the buckets can instead be
// held in memory as the stagers' own blocks: no copy into and out of the
// kernel's pages, which cost more CPU the more threads wrote at once.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "qvrxpos/temp_files.hpp"

namespace qvrxpos {

class BucketFiles {
 public:
  enum class Storage { files, memory };

  BucketFiles(TempFiles& temps, const std::string& folder, const std::string& stem,
              std::uint32_t buckets, std::size_t record_bytes, Storage storage = Storage::files);
  ~BucketFiles();
  BucketFiles(const BucketFiles&) = delete;
  BucketFiles& operator=(const BucketFiles&) = delete;

  std::uint32_t buckets() const { return buckets_; }
  Storage storage() const { return storage_; }
  std::size_t record_bytes() const { return record_bytes_; }
  std::uint64_t records(std::uint32_t bucket) const { return records_[bucket].load(); }

  // Appends whole records; safe from many threads at once.
  void append(std::uint32_t bucket, const std::uint8_t* data, std::size_t bytes);
  // Calls fn(records, count) for successive chunks of the bucket's records;
  // each chunk has 16 readable bytes past its end.
  template <typename Fn>
  void read(std::uint32_t bucket, std::size_t chunk_bytes, Fn&& fn) const;
  // The same for records [first, first + count) of the bucket, with chunks
  // held in `buffer` (grown as needed), so that several threads can each
  // read a part of one bucket.
  template <typename Fn>
  void read_part(std::uint32_t bucket, std::uint64_t first, std::uint64_t count,
                 std::size_t chunk_bytes, std::vector<std::uint8_t>& buffer, Fn&& fn) const;
  void remove(std::uint32_t bucket);

  // Per-worker staging: records collect per bucket and are appended in blocks.
  class Stager {
   public:
    Stager(BucketFiles& files, std::size_t bytes_per_bucket);
    ~Stager() = default;
    // Returns space for one record of `bucket`, with 16 writable bytes
    // after it. The space is not cleared: a record must be written whole
    // before the next slot of the same bucket is taken and written.
    std::uint8_t* slot(std::uint32_t bucket) {
      std::size_t& fill = fill_[bucket];
      if (fill == capacity_ || !data_[bucket]) make_room(bucket);
      std::uint8_t* p = data_[bucket].get() + fill;
      fill += record_bytes_;
      return p;
    }
    std::uint32_t buckets() const { return std::uint32_t(fill_.size()); }
    // Appends what is staged, bucket `first` first and on in a ring: stagers
    // flushed at once start apart, so they seldom append to one file at a
    // time (appends to one file wait for each other).
    void flush(std::uint32_t first = 0);

   private:
    // Allocates the bucket's space on first use, or hands over a full one.
    void make_room(std::uint32_t bucket);
    // Passes the bucket's staged records on and leaves it empty.
    void hand_over(std::uint32_t bucket);

    BucketFiles& files_;
    std::size_t record_bytes_;
    std::size_t capacity_;
    std::vector<std::unique_ptr<std::uint8_t[]>> data_;  // per bucket, made on first use
    std::vector<std::size_t> fill_;
  };

 private:
  // A bucket's records in memory: blocks of whole records, each with 16
  // bytes to spare after its records.
  struct Block {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t bytes;
  };
  struct MemoryBucket {
    std::mutex mutex;  // for adding blocks from many threads
    std::vector<Block> blocks;
  };
  // Takes `block`, holding `bytes` bytes of records and 16 more allocated.
  void add_block(std::uint32_t bucket, std::unique_ptr<std::uint8_t[]> block, std::size_t bytes);

  void read_chunks(std::uint32_t bucket, std::uint64_t first, std::uint64_t count,
                   std::size_t chunk_bytes, std::vector<std::uint8_t>& buffer,
                   void (*call)(void*, const std::uint8_t*, std::size_t), void* context) const;

  TempFiles& temps_;
  Storage storage_;
  std::uint32_t buckets_;
  std::vector<std::string> paths_;                    // files only
  std::unique_ptr<MemoryBucket[]> memory_;            // memory only
  std::size_t record_bytes_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> records_;
};

template <typename Fn>
void BucketFiles::read(std::uint32_t bucket, std::size_t chunk_bytes, Fn&& fn) const {
  std::vector<std::uint8_t> buffer;
  read_part(bucket, 0, records(bucket), chunk_bytes, buffer, std::forward<Fn>(fn));
}

template <typename Fn>
void BucketFiles::read_part(std::uint32_t bucket, std::uint64_t first, std::uint64_t count,
                            std::size_t chunk_bytes, std::vector<std::uint8_t>& buffer,
                            Fn&& fn) const {
  read_chunks(
      bucket, first, count, chunk_bytes, buffer,
      [](void* context, const std::uint8_t* data, std::size_t count) {
        (*static_cast<std::remove_reference_t<Fn>*>(context))(data, count);
      },
      &fn);
}

}  // namespace qvrxpos
