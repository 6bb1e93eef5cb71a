#pragma once
// Requests from outside to end the product, delivered on the GUI thread, so
// they run the same exit sequence as every other way out and no service
// process is left behind:
//  - POSIX: SIGTERM and SIGINT;
//  - Windows: log-off and shut-down, through the session-end messages
//    (WM_QUERYENDSESSION, WM_ENDSESSION) that the system sends to every
//    top-level window, hidden ones too: the watch keeps a hidden window of its
//    own for them, which does not depend on the state of the product's
//    windows. And, only when the program runs in a console (started from one,
//    or given one for a debugger), Ctrl-C, Ctrl-Break and closing the console:
//    console control events, which a program without a console never gets.
//
// After a session end (and a console close) the system ends the process soon
// after the handler returns. So there the watch waits, at most kEndWait, with
// the event loop running, until exitDone() says that the exit sequence has
// done its work; a session end that comes after exitDone() only returns.
//
// At most one EndRequestWatch exists at a time; it restores the platform's
// default handling when it is destroyed. GUI thread only.

#include <QObject>
#include <chrono>
#include <functional>
#include <memory>

namespace quorvex::ui {

class EndRequestWatch final : public QObject {
  Q_OBJECT
 public:
  // How long a session end or a console close waits for exitDone().
  static constexpr std::chrono::milliseconds kEndWait{5000};

  // `onEndRequest` runs on the GUI thread once per request and starts the
  // exit sequence. Throws std::runtime_error when the watch cannot be set up.
  EndRequestWatch(std::function<void()> onEndRequest, QObject* parent = nullptr);
  ~EndRequestWatch() override;

  EndRequestWatch(const EndRequestWatch&) = delete;
  EndRequestWatch& operator=(const EndRequestWatch&) = delete;

  // The exit sequence has ended the service processes and ends the process
  // now: a request that waits for it returns.
  void exitDone();

 private:
  // Runs the handler; the platform part calls it on the GUI thread.
  Q_INVOKABLE void deliver();

  struct Platform;
  std::unique_ptr<Platform> platform_;
  std::function<void()> onEndRequest_;
};

}  // namespace quorvex::ui
