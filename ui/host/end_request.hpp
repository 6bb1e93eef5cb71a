#pragma once
// Requests from outside to end the product (POSIX: SIGTERM and SIGINT;
// Windows: Ctrl-C, Ctrl-Break, closing the console, log-off and shut-down),
// delivered on the GUI thread, so they run the same exit sequence as every
// other way out and no service process is left behind.
//
// At most one EndRequestWatch exists at a time; it restores the platform's
// default handling when it is destroyed. GUI thread only.

#include <QObject>
#include <functional>
#include <memory>

namespace quorvex::ui {

class EndRequestWatch final : public QObject {
  Q_OBJECT
 public:
  // `onEndRequest` runs on the GUI thread once per request. Throws
  // std::runtime_error when the watch cannot be set up.
  EndRequestWatch(std::function<void()> onEndRequest, QObject* parent = nullptr);
  ~EndRequestWatch() override;

  EndRequestWatch(const EndRequestWatch&) = delete;
  EndRequestWatch& operator=(const EndRequestWatch&) = delete;

 private:
  // Runs the handler; the platform part calls it on the GUI thread.
  Q_INVOKABLE void deliver();

  struct Platform;
  std::unique_ptr<Platform> platform_;
  std::function<void()> onEndRequest_;
};

}  // namespace quorvex::ui
