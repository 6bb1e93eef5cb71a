#include "qvrxpos/bucket_files.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/error_kinds.hpp"
#include "qvrxpos/bucket_file_io.hpp"
#include "qvrxpos/file_io.hpp"

namespace qvrxpos {

BucketFiles::BucketFiles(TempFiles& temps, const std::string& folder, const std::string& stem,
                         std::uint32_t buckets, std::size_t record_bytes)
    : temps_(temps), record_bytes_(record_bytes),
      records_(new std::atomic<std::uint64_t>[buckets]) {
  paths_.reserve(buckets);
  for (std::uint32_t b = 0; b < buckets; ++b) {
    char name[32];
    std::snprintf(name, sizeof name, ".b%04u", b);
    paths_.push_back(temps.make(folder, stem + name));
    records_[b] = 0;
    // Create every file now so that an unwritable folder fails early.
    detail::create_empty_bucket_file(paths_.back());
  }
}

BucketFiles::~BucketFiles() {
  for (std::uint32_t b = 0; b < paths_.size(); ++b) remove(b);
}

void BucketFiles::append(std::uint32_t bucket, const std::uint8_t* data, std::size_t bytes) {
  if (bytes == 0) return;
  detail::append_to_bucket_file(paths_[bucket], data, bytes);
  records_[bucket] += bytes / record_bytes_;
}

void BucketFiles::read_chunks(std::uint32_t bucket, std::uint64_t first, std::uint64_t count,
                              std::size_t chunk_bytes, std::vector<std::uint8_t>& buffer,
                              void (*call)(void*, const std::uint8_t*, std::size_t),
                              void* context) const {
  const std::uint64_t total = records_[bucket].load();
  if (first > total || count > total - first) {
    throw ruvo::RuntimeError("plotting failed: read past the end of bucket " + std::to_string(bucket));
  }
  if (count == 0) return;
  const File file = File::open_read(paths_[bucket]);
  std::size_t per_chunk = chunk_bytes / record_bytes_;
  if (per_chunk == 0) per_chunk = 1;
  if (per_chunk > count) per_chunk = std::size_t(count);
  const std::size_t need = per_chunk * record_bytes_ + 16;
  if (buffer.size() < need) {
    buffer.reserve(need);  // exactly: growing by resize alone may double it
    buffer.resize(need);
  }
  for (std::uint64_t done = 0; done < count;) {
    const std::size_t n = std::size_t(std::min<std::uint64_t>(per_chunk, count - done));
    file.read_at(buffer.data(), n * record_bytes_, (first + done) * record_bytes_);
    std::memset(buffer.data() + n * record_bytes_, 0, 16);
    call(context, buffer.data(), n);
    done += n;
  }
}

void BucketFiles::remove(std::uint32_t bucket) {
  temps_.remove(paths_[bucket]);
  records_[bucket] = 0;
}

BucketFiles::Stager::Stager(BucketFiles& files, std::size_t bytes_per_bucket)
    : files_(files), record_bytes_(files.record_bytes()) {
  const std::size_t record = files.record_bytes();
  capacity_ = std::max<std::size_t>(1, bytes_per_bucket / record) * record;
  data_.resize(files.buckets());
  fill_.assign(files.buckets(), 0);
}

void BucketFiles::Stager::make_room(std::uint32_t bucket) {
  std::size_t& fill = fill_[bucket];
  std::vector<std::uint8_t>& data = data_[bucket];
  if (data.empty()) data.assign(capacity_ + 16, 0);
  if (fill == capacity_) {
    files_.append(bucket, data.data(), fill);
    fill = 0;
  }
}

void BucketFiles::Stager::flush(std::uint32_t first) {
  const std::uint32_t count = std::uint32_t(fill_.size());
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t b = (first + i) % count;
    if (fill_[b] == 0) continue;
    files_.append(b, data_[b].data(), fill_[b]);
    fill_[b] = 0;
  }
}

}  // namespace qvrxpos
