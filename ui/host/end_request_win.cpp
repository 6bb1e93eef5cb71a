#include <windows.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <atomic>
#include <stdexcept>

#include "ui/host/end_request.hpp"

namespace quorvex::ui {
namespace {

// The watch that receives the requests, and an event the GUI thread sets when
// the exit sequence has run (the system ends the process as soon as the
// handler returns from a close, log-off or shut-down event).
std::atomic<EndRequestWatch*> watch{nullptr};
HANDLE handled = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event) {
  EndRequestWatch* target = watch.load();
  if (!target) return FALSE;
  ResetEvent(handled);
  QMetaObject::invokeMethod(target, "deliver", Qt::QueuedConnection);
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    WaitForSingleObject(handled, 5000);
  }
  return TRUE;
}

}  // namespace

struct EndRequestWatch::Platform {};

EndRequestWatch::EndRequestWatch(std::function<void()> onEndRequest, QObject* parent)
    : QObject(parent), platform_(std::make_unique<Platform>()), onEndRequest_(std::move(onEndRequest)) {
  EndRequestWatch* none = nullptr;
  if (!watch.compare_exchange_strong(none, this)) throw std::runtime_error("an end-request watch exists already");
  handled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!handled || !SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
    watch = nullptr;
    throw std::runtime_error("cannot install the console control handler");
  }
}

EndRequestWatch::~EndRequestWatch() {
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  watch = nullptr;
  SetEvent(handled);
  CloseHandle(handled);
  handled = nullptr;
}

void EndRequestWatch::deliver() {
  if (onEndRequest_) onEndRequest_();
  SetEvent(handled);
}

}  // namespace quorvex::ui
