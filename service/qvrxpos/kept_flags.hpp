#pragma once
// Internal to the plotter: a file of kept flags, one bit per entry of a table
// (bit p % 64 of little-endian word p / 64), read front to back.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qvrxpos/file_io.hpp"

namespace qvrxpos::plotting {

class KeptFlagsReader {
 public:
  // Reads `buffer_bytes` of flags at a time.
  explicit KeptFlagsReader(const File& file, std::size_t buffer_bytes = 1 << 20)
      : file_(file), words_(std::max<std::size_t>(1, buffer_bytes / 8)) {}

  // Flag of entry i; calls must come with increasing i.
  bool next(std::uint64_t i) {
    const std::uint64_t word = i / 64;
    if (word < first_word_ || word >= first_word_ + loaded_) {
      first_word_ = word;
      const std::size_t got = file_.read_some_at(words_.data(), words_.size() * 8, word * 8);
      loaded_ = got / 8;
      if (loaded_ == 0) ended_early();
    }
    return (words_[word - first_word_] >> (i % 64)) & 1;
  }

 private:
  [[noreturn]] static void ended_early();
  const File& file_;
  std::vector<std::uint64_t> words_;
  std::uint64_t first_word_ = 0;
  std::uint64_t loaded_ = 0;
};

}  // namespace qvrxpos::plotting
