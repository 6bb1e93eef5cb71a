#include <windows.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <stdexcept>

#include "ui/platform/end_request.hpp"

namespace quorvex::ui {
namespace {

constexpr wchar_t kWindowClass[] = L"QuorvexSessionEnd";

// The watch that receives the requests, and an event that exitDone() sets
// (a console handler waits for it on the system's thread).
std::atomic<EndRequestWatch*> watch{nullptr};
HANDLE handled = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event) {
  EndRequestWatch* target = watch.load();
  if (!target) return FALSE;
  ResetEvent(handled);
  QMetaObject::invokeMethod(target, "deliver", Qt::QueuedConnection);
  // The system ends the process as soon as the handler returns from these.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    WaitForSingleObject(handled, static_cast<DWORD>(EndRequestWatch::kEndWait.count()));
  }
  return TRUE;
}

HINSTANCE thisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&onConsoleEvent), &module);
  return module;
}

}  // namespace

struct EndRequestWatch::Platform {
  // Top-level (a message-only window gets no session-end message) and never shown.
  HWND window = nullptr;
  bool exitDone = false;
  // The loop a session end waits in, while it waits.
  QEventLoop* waiting = nullptr;

  static LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
      case WM_QUERYENDSESSION:
        return TRUE;  // the product never holds a log-off or shut-down up
      case WM_ENDSESSION:
        // wParam false: another program cancelled the end; nothing happens.
        if (wParam) {
          if (EndRequestWatch* target = watch.load()) target->platform_->sessionEnds(*target, lParam);
        }
        return 0;
      default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
  }

  // The session ends when this returns: the exit sequence runs now, and the
  // event loop with it, until it has ended the service processes.
  void sessionEnds(EndRequestWatch& owner, LPARAM reason) {
    if (exitDone) return;
    std::fprintf(stderr, "quorvex: the session ends (%s); ending the service processes\n",
                 (reason & ENDSESSION_LOGOFF) ? "log-off" : "shut-down");
    owner.deliver();
    if (exitDone) return;
    QEventLoop loop;
    waiting = &loop;
    QTimer::singleShot(kEndWait, &loop, &QEventLoop::quit);
    loop.exec();
    waiting = nullptr;
    if (!exitDone) std::fprintf(stderr, "quorvex: the exit did not finish before the session ended\n");
  }
};

EndRequestWatch::EndRequestWatch(std::function<void()> onEndRequest, QObject* parent)
    : QObject(parent), platform_(std::make_unique<Platform>()), onEndRequest_(std::move(onEndRequest)) {
  EndRequestWatch* none = nullptr;
  if (!watch.compare_exchange_strong(none, this)) throw std::runtime_error("an end-request watch exists already");
  handled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!handled || !SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
    if (handled) CloseHandle(handled);
    handled = nullptr;
    watch = nullptr;
    throw std::runtime_error("cannot install the console control handler");
  }
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = Platform::windowProcedure;
  windowClass.hInstance = thisModule();
  windowClass.lpszClassName = kWindowClass;
  if (!RegisterClassW(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    std::fprintf(stderr, "quorvex: cannot register the session-end window class (error %lu)\n", GetLastError());
  }
  platform_->window = CreateWindowExW(0, kWindowClass, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                      windowClass.hInstance, nullptr);
  if (!platform_->window) {
    // The console events still work; a log-off would leave the service running.
    std::fprintf(stderr, "quorvex: no window for the session-end messages (error %lu); a log-off or shut-down "
                 "will not end the service processes\n", GetLastError());
  }
}

EndRequestWatch::~EndRequestWatch() {
  if (platform_->window) DestroyWindow(platform_->window);
  UnregisterClassW(kWindowClass, thisModule());
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  watch = nullptr;
  SetEvent(handled);
  CloseHandle(handled);
  handled = nullptr;
}

void EndRequestWatch::deliver() {
  if (onEndRequest_) onEndRequest_();
}

void EndRequestWatch::exitDone() {
  platform_->exitDone = true;
  if (platform_->waiting) platform_->waiting->quit();
  SetEvent(handled);
}

}  // namespace quorvex::ui
