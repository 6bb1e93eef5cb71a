// Linux: a socket in the user's runtime folder (QLocalServer), guarded by a
// lock file beside it. The runtime folder is the user's own (XDG_RUNTIME_DIR,
// or a private folder Qt makes), so another user can neither reach nor squat
// the name. The lock makes "nobody answers, so I listen" one step: without
// it two starts at once could both find no server, and the second would
// remove the first's socket and listen too.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "shell/plugins/instance_endpoint.hpp"

namespace quorvex::shell {
namespace {

using Clock = std::chrono::steady_clock;

// How long a start waits for the instance that holds the lock to listen.
constexpr std::chrono::milliseconds kHandOverWait{5000};
constexpr int kRetryPauseMs = 50;

QString socketPath(const QString& name) {
  const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (runtime.isEmpty()) return name;
  return QDir(runtime).filePath(name);
}

class SocketEndpoint final : public InstanceEndpoint {
 public:
  explicit SocketEndpoint(const QString& name) : socket_(socketPath(name)) {}
  ~SocketEndpoint() override {
    server_.reset();  // removes the socket file while the lock is still held
    if (lock_ >= 0) ::close(lock_);
  }

  QString displayName() const override { return socket_; }

  Outcome<Claim> claim() override {
    if (lock_ < 0) {
      // O_CLOEXEC: the service processes the instance starts must not keep
      // the lock after it has ended.
      lock_ = ::open(QFile::encodeName(socket_ + ".lock").constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (lock_ < 0) return {Claim::Failed, QString("cannot open its lock file: %1").arg(std::strerror(errno))};
    }
    if (::flock(lock_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return {Claim::Held, {}};
      return {Claim::Failed, QString("cannot lock its lock file: %1").arg(std::strerror(errno))};
    }
    if (answers()) {
      // An instance of an earlier release, which listens without the lock.
      ::flock(lock_, LOCK_UN);
      return {Claim::Held, {}};
    }
    // Nobody answers and nobody holds the lock: a socket file left by an
    // instance that crashed is stale.
    QLocalServer::removeServer(socket_);
    auto server = std::make_unique<QLocalServer>();
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(socket_)) {
      ::flock(lock_, LOCK_UN);
      return {Claim::Failed, QString("cannot listen: %1").arg(server->errorString())};
    }
    server_ = std::move(server);
    return {Claim::Served, {}};
  }

  Outcome<Handover> handOver(const QByteArray& message) override {
    const auto deadline = Clock::now() + kHandOverWait;
    for (;;) {
      QLocalSocket running;
      running.connectToServer(socket_);
      if (running.waitForConnected(1000)) {
        running.write(message);
        running.waitForBytesWritten(2000);
        running.disconnectFromServer();
        if (running.state() != QLocalSocket::UnconnectedState) running.waitForDisconnected(2000);
        return {Handover::Delivered, {}};
      }
      // The holder may not listen yet; or it has ended, and the lock is free.
      if (::flock(lock_, LOCK_EX | LOCK_NB) == 0) {
        ::flock(lock_, LOCK_UN);
        return {Handover::Gone, {}};
      }
      if (Clock::now() >= deadline) {
        return {Handover::Refused, "the instance that holds its lock did not answer within 5 s"};
      }
      QThread::msleep(kRetryPauseMs);
    }
  }

  void serve(qint64 maxMessageBytes, std::function<void(const QByteArray&)> receive) override {
    auto callback = std::make_shared<std::function<void(const QByteArray&)>>(std::move(receive));
    QLocalServer* server = server_.get();
    QObject::connect(server, &QLocalServer::newConnection, server, [server, callback, maxMessageBytes] {
      while (QLocalSocket* client = server->nextPendingConnection()) {
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(client, &QLocalSocket::readyRead, client, [client, buffer, maxMessageBytes] {
          buffer->append(client->readAll());
          if (buffer->size() > maxMessageBytes) {
            std::fprintf(stderr, "single instance: message too long, dropped\n");
            buffer->clear();
            client->abort();
          }
        });
        QObject::connect(client, &QLocalSocket::disconnected, client, [client, buffer, callback] {
          buffer->append(client->readAll());
          client->deleteLater();
          (*callback)(*buffer);
        });
      }
    });
  }

 private:
  bool answers() const {
    QLocalSocket probe;
    probe.connectToServer(socket_);
    return probe.waitForConnected(1000);
  }

  QString socket_;
  int lock_ = -1;
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace

std::vector<std::unique_ptr<InstanceEndpoint>> instanceEndpoints(const QString& name) {
  std::vector<std::unique_ptr<InstanceEndpoint>> endpoints;
  endpoints.push_back(std::make_unique<SocketEndpoint>(name));
  return endpoints;
}

}  // namespace quorvex::shell
