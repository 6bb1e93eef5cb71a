/*
 * Turns SIGTERM and SIGINT into a call of the handler on the GUI thread. The signal handler writes
 * a byte to a pipe, the notifier wakes the event loop, and the loop drains the pipe and calls
 * deliver(). The pipe's write end is global because a signal handler gets no context pointer,
 * which is why a second watch is refused.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "ui/platform/end_request.hpp"

namespace quorvex::ui {
namespace {

// The self-pipe: the handler only writes one byte (async-signal-safe); the
// GUI thread reads it through a socket notifier.
int pipeWriteEnd = -1;

void onSignal(int number) {
  // write() may change errno under the code that the signal interrupted.
  const int saved = errno;
  const char byte = static_cast<char>(number);
  if (pipeWriteEnd >= 0) (void)!::write(pipeWriteEnd, &byte, 1);
  errno = saved;
}

constexpr int kSignals[] = {SIGTERM, SIGINT};

}  // namespace

struct EndRequestWatch::Platform {
  int fds[2] = {-1, -1};
  QSocketNotifier* notifier = nullptr;
  struct sigaction previous[std::size(kSignals)] {};
};

EndRequestWatch::EndRequestWatch(std::function<void()> onEndRequest, QObject* parent)
    : QObject(parent), platform_(std::make_unique<Platform>()), onEndRequest_(std::move(onEndRequest)) {
  if (pipeWriteEnd >= 0) throw std::runtime_error("an end-request watch exists already");
  // Non-blocking matters at both ends: a full pipe cannot hang the signal handler, and the
  // draining read loop stops once the pipe is empty.
  if (::pipe2(platform_->fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error(std::string("cannot make the signal pipe: ") + std::strerror(errno));
  }
  pipeWriteEnd = platform_->fds[1];
  platform_->notifier = new QSocketNotifier(platform_->fds[0], QSocketNotifier::Read, this);
  connect(platform_->notifier, &QSocketNotifier::activated, this, [this] {
    char bytes[16];
    // Signals that arrive before the loop gets here merge into one deliver(); the byte's value is
    // not looked at.
    bool requested = false;
    while (::read(platform_->fds[0], bytes, sizeof bytes) > 0) requested = true;
    if (requested) deliver();
  });
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &action, &platform_->previous[i]);
}

void EndRequestWatch::deliver() {
  if (onEndRequest_) onEndRequest_();
}

// A signal does not end the process by itself once handled: nothing waits.
void EndRequestWatch::exitDone() {}

EndRequestWatch::~EndRequestWatch() {
  // The old handling returns first, so no new signal reaches onSignal() once the pipe is closed.
  // The notifier goes before the descriptor it watches.
  for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &platform_->previous[i], nullptr);
  pipeWriteEnd = -1;
  delete platform_->notifier;
  ::close(platform_->fds[0]);
  ::close(platform_->fds[1]);
}

}  // namespace quorvex::ui
