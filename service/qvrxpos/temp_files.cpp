#include "qvrxpos/temp_files.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "qvrxpos/file_io.hpp"

namespace qvrxpos {

TempFiles::TempFiles(const std::string& stem) {
  std::random_device device;
  char token[32];
  std::snprintf(token, sizeof token, "%x-%08x", unsigned(::getpid()), unsigned(device()));
  prefix_ = stem + "." + token + ".";
}

TempFiles::~TempFiles() { remove_all(); }

std::string TempFiles::make(const std::string& folder, const std::string& what) {
  std::string path = (std::filesystem::path(folder) / (prefix_ + what + ".tmp")).string();
  std::lock_guard lock(mutex_);
  paths_.push_back(path);
  return path;
}

void TempFiles::remove(const std::string& path) {
  remove_file_quietly(path);
  release(path);
}

void TempFiles::release(const std::string& path) {
  std::lock_guard lock(mutex_);
  paths_.erase(std::remove(paths_.begin(), paths_.end(), path), paths_.end());
}

void TempFiles::remove_all() noexcept {
  std::lock_guard lock(mutex_);
  for (const auto& path : paths_) remove_file_quietly(path);
  paths_.clear();
}

}  // namespace qvrxpos
