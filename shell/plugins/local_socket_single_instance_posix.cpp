// Linux: a socket in the user's runtime folder (QLocalServer), guarded by a
// lock file beside it. The runtime folder is the user's own (XDG_RUNTIME_DIR,
// or a private folder Qt makes, or when Qt gives none a private folder made
// here in the temp folder), so another user can neither reach nor squat the
// name. The lock makes "nobody answers, so I listen" one step: without
// it two starts at once could both find no server, and the second would
// remove the first's socket and listen too.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

// The folder of the socket and its lock, or why there is none. Absolute, so
// that every start meets the same two files wherever it stands: the runtime
// folder; else "quorvex-<uid>" in the temp folder, made private here. Qt
// gives no runtime folder when XDG_RUNTIME_DIR is unset or unusable and its
// own "runtime-<user>" in the temp folder is not this user's private folder.
struct Place {
  QString folder;
  QString problem;
};

Place instanceFolder() {
  const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime)) return {runtime, {}};
  const QString temp = QDir::tempPath();
  if (!QDir::isAbsolutePath(temp)) {
    return {{}, QString("no runtime folder, and the temp folder \"%1\" is not usable").arg(temp)};
  }
  const QString folder = QDir(temp).filePath(QString("quorvex-%1").arg(::getuid()));
  const QByteArray native = QFile::encodeName(folder);
  if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
    return {{}, QString("cannot make the folder %1: %2").arg(folder, std::strerror(errno))};
  }
  struct stat info {};
  if (::lstat(native.constData(), &info) != 0) {
    return {{}, QString("cannot look at the folder %1: %2").arg(folder, std::strerror(errno))};
  }
  // Another user may have made the name first: theirs is not used.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) {
    return {{}, QString("%1 is not a folder of this user").arg(folder)};
  }
  if ((info.st_mode & 077) != 0 && ::chmod(native.constData(), 0700) != 0) {
    return {{}, QString("cannot make the folder %1 private: %2").arg(folder, std::strerror(errno))};
  }
  return {folder, {}};
}

class SocketEndpoint final : public InstanceEndpoint {
 public:
  explicit SocketEndpoint(const QString& name) {
    const Place place = instanceFolder();
    // The full path, never the bare name: QLocalServer would put that in the
    // temp folder and the lock would land in the current folder.
    socket_ = place.folder.isEmpty() ? name : QDir(place.folder).filePath(name);
    unusable_ = place.problem;
  }
  ~SocketEndpoint() override {
    server_.reset();  // removes the socket file while the lock is still held
    if (lock_ >= 0) ::close(lock_);
  }

  QString displayName() const override { return socket_; }

  Outcome<Claim> claim() override {
    if (!unusable_.isEmpty()) return {Claim::Failed, unusable_};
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
  QString unusable_;  // why no folder holds the socket; empty when one does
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
