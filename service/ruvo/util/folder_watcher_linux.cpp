/*
 * Keeps one inotify watch per folder of the tree, since inotify does not watch below a folder by
 * itself. start() opens the descriptors, walks the tree and then hands the Impl to a thread
 * running run(), which waits for events, adds watches for new folders and calls the handler.
 * stop() wakes that thread through an eventfd and joins it before the Impl is freed. The watch map
 * has no lock: start() fills it before the thread exists, and afterwards only the thread touches
 * it.
 */
#ifdef __linux__

#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "ruvo/util/folder_watcher.hpp"

namespace ruvo::util {

namespace {
constexpr std::uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
}

struct FolderWatcher::Impl {
  int inotify_fd = -1;
  int stop_fd = -1;
  // Maps a watch descriptor to its folder's path. Events carry just the descriptor and a bare
  // name, so this is needed to build the full path of a new subfolder.
  std::map<int, std::filesystem::path> watches;
  std::thread thread;

  ~Impl() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  // Watches `folder` and the folders below it; folders that vanish while
  // they are being walked are skipped.
  void add_tree(const std::filesystem::path& folder, bool required) {
    // The watch is set before the folder is listed, so a subfolder made during the walk shows up
    // in the listing, as an event, or both. Adding the same folder twice is harmless: inotify
    // returns the same descriptor and the map entry is rewritten.
    const int wd = ::inotify_add_watch(inotify_fd, folder.c_str(), kWatchMask | IN_ONLYDIR);
    if (wd < 0) {
      if (required) throw std::system_error(errno, std::generic_category(), "cannot watch " + folder.string());
      return;
    }
    watches[wd] = folder;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      std::error_code type_error;
      // Links to folders are not followed, which keeps the walk inside the tree and free of
      // cycles.
      if (it->is_directory(type_error) && !it->is_symlink(type_error)) add_tree(it->path(), false);
    }
  }

  void run(Handler& handler) {
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
      pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the events, so a stop request wins over changes still in the queue.
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const ssize_t length = ::read(inotify_fd, buffer, sizeof buffer);
      // The descriptor is non-blocking, so a read with nothing to deliver fails instead of
      // hanging, and the loop goes back to poll.
      if (length <= 0) continue;
      bool changed = false;
      for (ssize_t offset = 0; offset < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        // Records vary in length: len counts the name together with its padding, so the sum lands
        // on the next aligned record.
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        // The kernel has dropped this watch, for example because its folder was deleted. The
        // descriptor is forgotten, and this record alone does not count as a change.
        if (event->mask & IN_IGNORED) {
          watches.erase(event->wd);
          continue;
        }
        if ((event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO)) && event->len > 0) {
          const auto parent = watches.find(event->wd);
          if (parent != watches.end()) add_tree(parent->second / event->name, false);
        }
        changed = true;
      }
      // The handler runs once per read, however many events the buffer held.
      if (changed) {
        try {
          handler.on_modified();
        } catch (...) {
          // A failing check must not end the watch.
        }
      }
    }
  }
};

FolderWatcher::FolderWatcher(std::filesystem::path folder, Handler& handler)
    : folder_(std::move(folder)), handler_(handler) {}

FolderWatcher::~FolderWatcher() { stop(); }

void FolderWatcher::start() {
  if (impl_) return;
  auto impl = std::make_unique<Impl>();
  impl->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inotify_fd < 0) throw std::system_error(errno, std::generic_category(), "inotify_init1");
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->stop_fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  // If this throws, impl_ is still empty and the local Impl closes both descriptors, so start()
  // can be called again.
  impl->add_tree(folder_, true);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw, this] { raw->run(handler_); });
  impl_ = std::move(impl);
}

void FolderWatcher::stop() {
  if (!impl_) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(impl_->stop_fd, &one, sizeof one);
  // The thread uses the Impl until it ends, so the join must come before the reset. The handler
  // must not call stop(), as the thread would then wait for itself.
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_.reset();
}

bool FolderWatcher::is_running() const noexcept { return impl_ != nullptr; }

}  // namespace ruvo::util

#endif
