/*
 * Holds the reader's operations that can fail; each checks its request before moving the position,
 * so a throw leaves the reader where it was.
 */
#include "qvrx_rs/byte_stream.hpp"

#include <string>

#include "base/error_kinds.hpp"

namespace qvrx_rs {

ruvo::ByteView ByteReader::read_exact(std::size_t n) {
  // Comparing n with what remains avoids pos_ + n, which could wrap for a huge n.
  if (n > remaining_size()) throw ruvo::AssertionFailure();
  ruvo::ByteView out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

std::uint8_t ByteReader::read_byte() {
  if (at_end()) throw ruvo::AssertionFailure();
  return data_[pos_++];
}

void ByteReader::seek(std::size_t pos) {
  // The size itself is allowed: it means at the end.
  if (pos > data_.size()) {
    throw ruvo::ValueError("seek position " + std::to_string(pos) + " beyond the end of " +
                           std::to_string(data_.size()) + " bytes");
  }
  pos_ = pos;
}

void ByteReader::skip(std::size_t n) {
  if (n > remaining_size()) throw ruvo::AssertionFailure();
  pos_ += n;
}

}  // namespace qvrx_rs
