// Windows folder watcher: ReadDirectoryChangesW on the folder tree, with an
// event to stop. Not built on Linux.
#ifdef _WIN32

#include <system_error>
#include <thread>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "ruvo/util/folder_watcher.hpp"

namespace ruvo::util {

// Owns the handles and the thread. The destructor only closes handles, so the thread must have
// been joined before it runs; stop() sees to that.
struct FolderWatcher::Impl {
  HANDLE folder = INVALID_HANDLE_VALUE;
  HANDLE stop_event = nullptr;
  HANDLE io_event = nullptr;
  std::thread thread;

  ~Impl() {
    if (folder != INVALID_HANDLE_VALUE) ::CloseHandle(folder);
    if (stop_event) ::CloseHandle(stop_event);
    if (io_event) ::CloseHandle(io_event);
  }

  // Keeps one overlapped read pending at a time and calls the handler once for each completed
  // read. The change records in the buffer are not looked at, because the handler takes no
  // details.
  void run(Handler& handler) {
    alignas(DWORD) char buffer[16 * 1024];
    for (;;) {
      // Each read starts with a cleared structure. io_event is manual-reset, but starting the next
      // read sets it back to unsignalled.
      OVERLAPPED overlapped{};
      overlapped.hEvent = io_event;
      const DWORD filter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_ATTRIBUTES |
                           FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;
      if (!::ReadDirectoryChangesW(folder, buffer, sizeof buffer, TRUE, filter, nullptr, &overlapped, nullptr)) return;
      // When both events are set, the wait reports the lower index, so a finished read is handled
      // before a stop request.
      HANDLE handles[2] = {io_event, stop_event};
      const DWORD which = ::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
      // The kernel may still write to the buffer and the OVERLAPPED, which both live on this stack
      // frame. The cancelled read is therefore waited for before returning.
      if (which != WAIT_OBJECT_0) {
        ::CancelIoEx(folder, &overlapped);
        DWORD ignored = 0;
        ::GetOverlappedResult(folder, &overlapped, &ignored, TRUE);
        return;
      }
      DWORD bytes = 0;
      // A success with zero bytes means that there were too many changes for the buffer. It still
      // reaches the handler as a change.
      if (!::GetOverlappedResult(folder, &overlapped, &bytes, FALSE)) return;
      try {
        handler.on_modified();
      } catch (...) {
        // A failing check must not end the watch.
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
  // Backup semantics are required to open a folder, and the overlapped flag lets the thread wait
  // for a change and for the stop event together.
  impl->folder = ::CreateFileW(folder_.c_str(), FILE_LIST_DIRECTORY,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (impl->folder == INVALID_HANDLE_VALUE) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "cannot watch folder");
  }
  // Manual reset keeps the stop request signalled until the thread sees it, even if it is set
  // while the handler is running.
  impl->stop_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  impl->io_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The thread gets the object's own address, which stays valid when ownership moves to impl_
  // below.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw, this] { raw->run(handler_); });
  impl_ = std::move(impl);
}

void FolderWatcher::stop() {
  if (!impl_) return;
  ::SetEvent(impl_->stop_event);
  // The join comes before the reset because the thread uses these handles until it ends. The
  // handler must not call stop(), which would make the thread wait for itself.
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_.reset();
}

bool FolderWatcher::is_running() const noexcept { return impl_ != nullptr; }

}  // namespace ruvo::util

#endif
