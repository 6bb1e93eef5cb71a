#pragma once
// A rendezvous of the single-instance check: a name that one process at a
// time serves and that a later start writes its message to. The platform
// files make them (Windows: named pipes; Linux: a socket in a folder of the
// user that no other user can write); LocalSocketSingleInstance orders them.
//
// An endpoint is used by one thread; the messages of `serve` arrive on that
// thread's event loop. Destroying it stops serving and frees the name.

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

namespace quorvex::shell {

class InstanceEndpoint {
 public:
  enum class Claim {
    Served,  // this process is now the name's one server
    Held,    // another process serves the name
    Failed,  // neither: the name cannot be served here (see problem)
  };
  enum class Handover {
    Delivered,  // the message was written to this member's own instance
    Gone,       // nobody serves the name any more: claiming it again may succeed
    Refused,    // not written: the server is not ours or cannot be reached (see problem)
  };
  template <typename Kind>
  struct Outcome {
    Kind kind;
    QString problem;  // one line for the member's log, with any kind; empty when nothing went wrong
  };

  virtual ~InstanceEndpoint() = default;

  // The name as a line shows it.
  virtual QString displayName() const = 0;
  // Tries to become the name's one server: of two processes that try at once,
  // exactly one gets Served.
  virtual Outcome<Claim> claim() = 0;
  // After Held: writes `message` in one write to the name's server, only when
  // that server is this member's own instance in this session. Waits a few
  // seconds at most while the server is busy with another start or not yet
  // listening.
  virtual Outcome<Handover> handOver(const QByteArray& message) = 0;
  // After Served: every complete message of a later start (at most
  // `maxMessageBytes`; longer ones are dropped with a line) reaches `receive`
  // on this thread. Failures are printed; the endpoint then stops serving.
  virtual void serve(qint64 maxMessageBytes, std::function<void(const QByteArray&)> receive) = 0;
};

// The endpoints of an instance name, in the order in which a start claims
// them (platform part).
std::vector<std::unique_ptr<InstanceEndpoint>> instanceEndpoints(const QString& name);

}  // namespace quorvex::shell
