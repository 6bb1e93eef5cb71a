#pragma once
// Internal to the plotter: a file of kept flags, one bit per entry of a table
// (bit p % 64 of little-endian word p / 64), read front to back.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qvrxpos/file_io.hpp"

namespace qvrxpos::plotting {

class KeptFlagsReader {
 public:
  // Reads `words` words at a time: a reader of a short part needs no more.
  explicit KeptFlagsReader(const File& file, std::size_t words = 1 << 17) : file_(file), words_(words) {}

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
