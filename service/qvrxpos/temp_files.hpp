#pragma once
// The temporary files of one plotting run: names unique to the run, and
// removal of every file still present when the run ends (on success and on
// failure alike). Used by one plotting thread; register() is thread-safe.

#include <mutex>
#include <string>
#include <vector>

namespace qvrxpos {

class TempFiles {
 public:
  // Names start with `stem` (the plot's file name) and a token unique to this
  // run; they end in ".tmp".
  explicit TempFiles(const std::string& stem);
  ~TempFiles();
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;

  // A path in `folder` for the part `what`, registered for removal.
  std::string make(const std::string& folder, const std::string& what);
  // Removes one registered file now.
  void remove(const std::string& path);
  // Forgets a path without removing it (the finished plot).
  void release(const std::string& path);
  void remove_all() noexcept;

 private:
  std::string prefix_;
  std::mutex mutex_;
  std::vector<std::string> paths_;
};

}  // namespace qvrxpos
