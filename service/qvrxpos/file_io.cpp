/*
 * Gives each open handle a single owner and builds buffered streams, bit-packed or byte-wise, on
 * positional file calls. A stream keeps a reference to its File, which must stay alive and open
 * while the stream is used, and counts its own offset. The two writers hold data in memory until
 * the buffer is too full for the next value or block; neither flushes on destruction, so their
 * user must end with flush().
 */
#include "qvrxpos/file_io.hpp"

#include <cstring>

#include "base/error_kinds.hpp"
#include "qvrxpos/bits.hpp"

namespace qvrxpos {

File::~File() { close(); }

File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = kNoHandle;
}

File& File::operator=(File&& other) noexcept {
  // Without this test, assigning a File to itself would close its own handle.
  if (this != &other) {
    close();
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = kNoHandle;
  }
  return *this;
}

void File::read_at(void* data, std::size_t size, std::uint64_t offset) const {
  if (read_some_at(data, size, offset) != size) {
    throw ruvo::RuntimeError("File " + path_ + " is truncated: cannot read " + std::to_string(size) +
                             " bytes at offset " + std::to_string(offset));
  }
}

BitFileWriter::BitFileWriter(const File& file, std::uint64_t offset, std::size_t buffer_bytes)
    : file_(file), offset_(offset), buffer_(buffer_bytes + 16, 0) {}

void BitFileWriter::put(std::uint64_t value, int bits) {
  // The last 16 bytes of the buffer are spare and do not count as room; a value that would pass
  // the limit first sends the whole bytes out.
  if (buffer_bit_ + bits > std::uint64_t(buffer_.size() - 16) * 8) drain(false);
  or_bits(buffer_.data(), buffer_bit_, value, bits);
  buffer_bit_ += bits;
  total_bits_ += bits;
}

void BitFileWriter::drain(bool all) {
  const std::size_t whole = std::size_t(buffer_bit_ / 8);
  const std::size_t bytes = all ? std::size_t((buffer_bit_ + 7) / 8) : whole;
  if (bytes > 0) file_.write_at(buffer_.data(), bytes, offset_);
  if (all) {
    // A partial last byte is written again, completed, by a later flush.
    return;
  }
  // With 13 bits buffered, one byte has gone out: offset_ moves on by 1 and the other 5 bits
  // become the start of buffer_[0].
  offset_ += whole;
  const std::uint8_t partial = buffer_[whole];
  std::memset(buffer_.data(), 0, whole + 1 < buffer_.size() ? whole + 1 : buffer_.size());
  buffer_[0] = partial;
  std::memset(buffer_.data() + 1, 0, 16);
  buffer_bit_ -= std::uint64_t(whole) * 8;
}

void BitFileWriter::flush() { drain(true); }

BitFileReader::BitFileReader(const File& file, int bits, std::uint64_t first, std::uint64_t offset,
                             std::size_t buffer_bytes)
    : file_(file), bits_(bits), offset_(offset), buffer_(buffer_bytes + 16, 0),
      bit_(first * std::uint64_t(bits)) {}

void BitFileReader::refill() {
  // Rounds down to a byte, the unit of file reads: for bit 13 the buffer starts at file bit 8, and
  // next() reads from buffer bit 5.
  buffer_start_bit_ = bit_ & ~std::uint64_t(7);
  const std::size_t want = buffer_.size() - 16;
  std::memset(buffer_.data(), 0, buffer_.size());
  const std::size_t got = file_.read_some_at(buffer_.data(), want, offset_ + buffer_start_bit_ / 8);
  buffer_bits_ = std::uint64_t(got) * 8;
}

std::uint64_t BitFileReader::next() {
  if (bit_ + bits_ > buffer_start_bit_ + buffer_bits_ || bit_ < buffer_start_bit_) {
    refill();
    if (bit_ + bits_ > buffer_start_bit_ + buffer_bits_) {
      throw ruvo::RuntimeError("File " + file_.path() + " ended early");
    }
  }
  const std::uint64_t v = read_bits(buffer_.data(), bit_ - buffer_start_bit_, bits_);
  bit_ += bits_;
  return v;
}

BufferedWriter::BufferedWriter(const File& file, std::uint64_t offset, std::size_t buffer_bytes)
    : file_(file), offset_(offset), capacity_(buffer_bytes) {
  buffer_.reserve(capacity_);
}

void BufferedWriter::write(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  // Older bytes go out first, so a large block written directly below still lands after them.
  if (buffer_.size() + size > capacity_) flush();
  if (size >= capacity_) {
    file_.write_at(p, size, offset_);
    offset_ += size;
    return;
  }
  buffer_.insert(buffer_.end(), p, p + size);
}

std::uint64_t BufferedWriter::take(std::uint64_t size) {
  flush();
  // With offset_ at 100 and 20 bytes buffered, take(50) returns 120 and later writes go on at 170.
  const std::uint64_t at = offset_;
  offset_ += size;
  return at;
}

void BufferedWriter::flush() {
  if (buffer_.empty()) return;
  file_.write_at(buffer_.data(), buffer_.size(), offset_);
  offset_ += buffer_.size();
  buffer_.clear();
}

}  // namespace qvrxpos
