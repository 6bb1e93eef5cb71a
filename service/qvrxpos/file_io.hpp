#pragma once
// Thin file wrappers with positional reads and writes (no shared cursor, so
// one File may be read from many threads at once) and failures as
// ruvo::RuntimeError texts that name the file and the system's reason. The
// system calls live in file_io_posix.cpp and file_io_win.cpp.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvrxpos {

class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens a regular file for reading. Anything else (a FIFO, a device, a
  // folder) is refused at once, without waiting for a writer or a device.
  static File open_read(const std::string& path);
  // Creates a new file (fails if it exists); read and write. Only its owner
  // may read it: plots and their temporary tables hold the plot's secret key.
  static File create(const std::string& path);

  bool is_open() const { return handle_ != kNoHandle; }
  const std::string& path() const { return path_; }
  std::uint64_t size() const;

  // Reads exactly `size` bytes; a short read is "truncated" failure.
  void read_at(void* data, std::size_t size, std::uint64_t offset) const;
  // Reads up to `size` bytes; returns the number read (short only at the end).
  std::size_t read_some_at(void* data, std::size_t size, std::uint64_t offset) const;
  void write_at(const void* data, std::size_t size, std::uint64_t offset) const;
  void sync() const;
  // Starts writing the file's changed pages to the disk without waiting, so
  // that a later sync() has less left to wait for (a hint: a system without
  // such a call does nothing).
  void start_writeback() const noexcept;
  // Makes the file `size` bytes long, allocating the space where possible.
  void extend_to(std::uint64_t size) const;
  void close();

 private:
  static constexpr std::intptr_t kNoHandle = -1;
  File(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  std::intptr_t handle_ = kNoHandle;  // a descriptor, or a Windows HANDLE
  std::string path_;
};

// Renames atomically and flushes the folder entry.
void rename_file(const std::string& from, const std::string& to);
// Cuts a file to its first `size` bytes (a shorter one stays as it is), so
// that a file read from its end backwards gives its space back as it goes.
void shrink_file(const std::string& path, std::uint64_t size);
// Removes a file, ignoring a missing one.
void remove_file_quietly(const std::string& path) noexcept;

// Sequential writer of fixed-width values bit-packed big-endian into a file
// region starting at `offset`; flush() writes the last partial byte.
class BitFileWriter {
 public:
  BitFileWriter(const File& file, std::uint64_t offset, std::size_t buffer_bytes = 1 << 20);
  void put(std::uint64_t value, int bits);
  void flush();
  std::uint64_t bits_written() const { return total_bits_; }

 private:
  void drain(bool all);
  const File& file_;
  std::uint64_t offset_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t buffer_bit_ = 0;
  std::uint64_t total_bits_ = 0;
};

// Sequential reader of fixed-width values written by BitFileWriter, from value
// index `first` on.
class BitFileReader {
 public:
  BitFileReader(const File& file, int bits, std::uint64_t first = 0, std::uint64_t offset = 0,
                std::size_t buffer_bytes = 1 << 20);
  std::uint64_t next();

 private:
  void refill();
  const File& file_;
  int bits_;
  std::uint64_t offset_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t buffer_start_bit_ = 0;  // file bit of buffer_[0] bit 0
  std::uint64_t buffer_bits_ = 0;       // valid bits in buffer
  std::uint64_t bit_ = 0;               // next file bit
};

// Positional writer with a buffer, for a region written front to back.
class BufferedWriter {
 public:
  BufferedWriter(const File& file, std::uint64_t offset, std::size_t buffer_bytes = 1 << 20);
  void write(const void* data, std::size_t size);
  void flush();
  std::uint64_t position() const { return offset_ + buffer_.size(); }
  // Flushes and returns where the next `size` bytes go, which the caller
  // writes itself (from several threads, say).
  std::uint64_t take(std::uint64_t size);

 private:
  const File& file_;
  std::uint64_t offset_;
  std::size_t capacity_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace qvrxpos
