#pragma once
// In-memory byte streams of the record format: a reader with a read position
// over one contiguous buffer, and a writer that appends to a growing buffer.

#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/bytes.hpp"

namespace qvrx_rs {

// Reads from a buffer that it does not own: the buffer must stay alive and
// unchanged while the reader is used. Every read is bounds-checked. Not
// thread-safe; one reader serves one caller at a time.
class ByteReader {
 public:
  explicit ByteReader(ruvo::ByteView data) noexcept : data_(data) {}

  // Up to n bytes from the read position; fewer only at the end of the data.
  // The position moves past the bytes returned. The view points into the
  // buffer (no copy).
  ruvo::ByteView read(std::size_t n) noexcept {
    const std::size_t take = n < remaining_size() ? n : remaining_size();
    ruvo::ByteView out = data_.subspan(pos_, take);
    pos_ += take;
    return out;
  }

  // Exactly n bytes, or ruvo::AssertionFailure (the format's end-of-data
  // failure, no message) when fewer remain; the position is then unchanged.
  ruvo::ByteView read_exact(std::size_t n);

  // One byte, or ruvo::AssertionFailure at the end of the data.
  std::uint8_t read_byte();

  // Everything from the read position to the end; the position moves to the end.
  ruvo::ByteView read_all() noexcept { return read(remaining_size()); }

  // A view of the bytes not read yet; the position does not move.
  ruvo::ByteView remaining() const noexcept { return data_.subspan(pos_); }
  std::size_t remaining_size() const noexcept { return data_.size() - pos_; }
  bool at_end() const noexcept { return pos_ == data_.size(); }

  std::size_t tell() const noexcept { return pos_; }
  // Moves the read position; ruvo::ValueError when beyond the end of the data.
  void seek(std::size_t pos);
  // Moves the read position forward by n bytes; ruvo::AssertionFailure when
  // fewer remain.
  void skip(std::size_t n);

  ruvo::ByteView buffer() const noexcept { return data_; }

 private:
  ruvo::ByteView data_;
  std::size_t pos_ = 0;
};

// Appends bytes to a buffer of its own. Not thread-safe.
class ByteWriter {
 public:
  ByteWriter() = default;

  void write(ruvo::ByteView bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  void write_byte(std::uint8_t b) { out_.push_back(b); }
  // Room for n bytes in all, so that a writer whose final size is known grows
  // in one allocation instead of a ladder of copies.
  void reserve(std::size_t n) { out_.reserve(n); }
  // Empties the writer, keeping its room (a scratch writer reused per item).
  void clear() noexcept { out_.clear(); }

  const ruvo::Bytes& data() const noexcept { return out_; }
  std::size_t size() const noexcept { return out_.size(); }
  // Hands over the content and leaves the writer empty.
  ruvo::Bytes take() noexcept { return std::exchange(out_, {}); }

 private:
  ruvo::Bytes out_;
};

}  // namespace qvrx_rs
