#pragma once
// Watches a folder and everything below it for changes and reports each one
// to a handler on a thread of its own (inotify on Linux,
// ReadDirectoryChangesW on Windows). Changes are reported as they come, not
// merged; the handler decides what a change means. The thread does not keep
// the process alive: the watcher stops and joins it on destruction.

#include <filesystem>
#include <memory>

namespace ruvo::util {

class FolderWatcher {
 public:
  class Handler {
   public:
    virtual ~Handler() = default;
    // Called on the watcher's thread for every change (a file or folder made,
    // written, renamed, removed, or its attributes changed) anywhere under
    // the folder. Exceptions are swallowed: the watcher keeps running.
    virtual void on_modified() = 0;
  };

  // Not started yet. `handler` must outlive the watcher.
  FolderWatcher(std::filesystem::path folder, Handler& handler);
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // Starts watching (does nothing when running). Set-up failures (the folder
  // is missing, the system's watch limit is reached): std::system_error.
  void start();
  // Stops and waits for the thread (does nothing when not running).
  void stop();
  bool is_running() const noexcept;

  const std::filesystem::path& folder() const noexcept { return folder_; }

 private:
  struct Impl;
  std::filesystem::path folder_;
  Handler& handler_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ruvo::util
