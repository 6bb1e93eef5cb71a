// Linux: sockets (QLocalServer), each guarded by a lock file beside it, in
// folders that only this user can write. A name in the temp folder alone is
// not enough: another user can make it first, or put their own socket and
// lock into a folder of ours that others could write. The lock makes "nobody
// answers, so I listen" one step: without it two starts at once could both
// find no server, and the second would remove the first's socket and listen
// too. Arguments go only to a listener that runs as this user.
//
// The endpoints, in claiming order:
//  1. The socket in XDG_RUNTIME_DIR, when that is a folder of this user that
//     no other user can write (the shell names one in the temp folder only
//     then, see console_posix.cpp).
//  2. The socket in the member's data folder, which every start claims
//     whatever its environment. Whether 1 is there differs between starts (a
//     desktop session and a terminal over ssh, a runtime folder made private
//     after an earlier start), so 1 alone would let two starts both serve;
//     at 2 every start meets every other.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "shell/plugins/instance_endpoint.hpp"

namespace quorvex::shell {
namespace {

using Clock = std::chrono::steady_clock;

// How long a start waits for the instance that holds the lock to listen.
constexpr std::chrono::milliseconds kHandOverWait{5000};
constexpr int kRetryPauseMs = 50;
// The longest socket path QLocalServer listens at: sun_path less its
// terminator and one byte more, which Qt keeps on Linux for the leading NUL
// of an abstract name even when the name is a path.
constexpr qsizetype kMaxSocketPathBytes = sizeof(sockaddr_un::sun_path) - 2;
// With an access option Qt first listens at "<folder>/.XXXXXX/s", a new
// folder beside the socket, and renames that to the name, so that the name
// is never there before its mode; that path needs only its terminator. For a
// name shorter than 8 bytes it is the longer of the two.
constexpr qsizetype kMaxTemporaryPathBytes = sizeof(sockaddr_un::sun_path) - 1;
constexpr qsizetype kTemporarySuffixBytes = sizeof("/.XXXXXX/s") - 1;

QString systemText() { return QString::fromLocal8Bit(std::strerror(errno)); }

// The longest path with the name of `socket` that QLocalServer listens at in
// its folder. Qt makes its temporary folder in the cleaned absolute folder,
// which is where it is taken from here too.
qsizetype longestSocketPath(const QString& socket) {
  const qsizetype afterFolder =  // "/<name>" when the path is clean
      QFile::encodeName(socket).size() - QFile::encodeName(QFileInfo(socket).absolutePath()).size();
  return std::min(kMaxSocketPathBytes, kMaxTemporaryPathBytes - kTemporarySuffixBytes + afterFolder);
}

// Why `folder` is not a folder of this user that no other user can write;
// empty when it is one. lstat: a link is not followed to someone else's.
QString notPrivate(const QString& folder) {
  struct stat info {};
  if (::lstat(QFile::encodeName(folder).constData(), &info) != 0) {
    return QString("cannot look at the folder %1: %2").arg(folder, systemText());
  }
  if (S_ISLNK(info.st_mode)) return QString("%1 is a link, which is not followed").arg(folder);
  if (!S_ISDIR(info.st_mode)) return QString("%1 is not a folder").arg(folder);
  if (info.st_uid != ::geteuid()) return QString("the folder %1 is another user's").arg(folder);
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return QString("the folder %1 can be written by other users").arg(folder);
  }
  return {};
}

// A folder for a socket and its lock. Absolute, so that every start meets
// the same two files wherever it stands.
struct Place {
  QString folder;   // empty when there is none
  QString problem;  // why there is none
};

// HOME, else the password database's entry.
QString homeFolder() {
  if (const QString home = qEnvironmentVariable("HOME"); !home.isEmpty()) return home;
  const passwd* user = ::getpwuid(::geteuid());
  return user && user->pw_dir ? QFile::decodeName(user->pw_dir) : QString();
}

// "single-instance" in the product's data folder ($XDG_DATA_HOME/Quorvex when
// that is absolute, else ~/.local/share/Quorvex), made private here. A folder
// of ours that others can write is not made private: what they put in it
// would stay.
Place dataFolder() {
  QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
  if (!QDir::isAbsolutePath(dataHome)) {
    const QString home = homeFolder();
    if (!QDir::isAbsolutePath(home)) return {{}, "no home folder to keep its socket in"};
    dataHome = QDir(home).filePath(".local/share");
  }
  const QString parent = QDir(dataHome).filePath("Quorvex");
  const QString folder = QDir(parent).filePath("single-instance");
  if (!QDir().mkpath(parent)) return {{}, QString("cannot make the folder %1").arg(parent)};
  if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST) {
    return {{}, QString("cannot make the folder %1: %2").arg(folder, systemText())};
  }
  if (QString problem = notPrivate(folder); !problem.isEmpty()) return {{}, problem + "; not used"};
  return {folder, {}};
}

// XDG_RUNTIME_DIR when it is a private folder of this user. Neither folder
// nor problem when it is unset.
Place runtimeFolder() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (runtime.isEmpty()) return {};
  const QString problem =
      QDir::isAbsolutePath(runtime) ? notPrivate(runtime) : QString("%1 is not an absolute path").arg(runtime);
  if (!problem.isEmpty()) return {{}, problem};
  return {runtime, {}};
}

// The two paths name one folder, however they are spelt.
bool sameFolder(const QString& one, const QString& other) {
  struct stat first {};
  struct stat second {};
  return ::stat(QFile::encodeName(one).constData(), &first) == 0 &&
         ::stat(QFile::encodeName(other).constData(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// Who listens at a socket path.
enum class Listener { Nobody, ThisUser, Stranger };

// The process at the other end of a connected socket runs as this user.
// SO_PEERCRED gives the user the listener had when it began to listen.
bool peerIsThisUser(const QLocalSocket& socket) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    return false;
  }
  return credentials.uid == ::geteuid();
}

QString joined(const QString& first, const QString& second) {
  return first.isEmpty() ? second : second.isEmpty() ? first : first + "; " + second;
}

class SocketEndpoint final : public InstanceEndpoint {
 public:
  // `notice`: what its first claim tells besides its outcome.
  SocketEndpoint(const QString& name, const Place& place, QString notice) : notice_(std::move(notice)) {
    if (place.folder.isEmpty()) {
      socket_ = name;
      unusable_ = place.problem;
      return;
    }
    // The full path, never the bare name: QLocalServer would put that in the
    // temp folder and the lock would land in the current folder.
    socket_ = QDir(place.folder).filePath(name);
    const qsizetype bytes = QFile::encodeName(socket_).size();
    if (const qsizetype longest = longestSocketPath(socket_); bytes > longest) {
      unusable_ = QString("the path is %1 bytes long, and a local socket's path with this name can have at most %2")
                      .arg(bytes)
                      .arg(longest);
    }
  }
  ~SocketEndpoint() override {
    server_.reset();  // removes the socket file while the lock is still held
    if (lock_ >= 0) ::close(lock_);
  }

  QString displayName() const override { return socket_; }

  Outcome<Claim> claim() override {
    if (!unusable_.isEmpty()) return {Claim::Failed, joined(notice_, unusable_)};
    const QString notice = std::exchange(notice_, {});  // told once, with the first claim
    if (lock_ < 0) {
      if (const QString problem = openLock(); !problem.isEmpty()) return {Claim::Failed, joined(notice, problem)};
    }
    if (::flock(lock_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return {Claim::Held, notice};
      return {Claim::Failed, joined(notice, QString("cannot lock its lock file: %1").arg(systemText()))};
    }
    // The lock is ours. Whoever listens at the name all the same is an
    // instance of an earlier release, which listens without the lock, or a
    // process of another user, which gets nothing and loses the name.
    QString takenOver;
    switch (listener()) {
      case Listener::ThisUser:
        ::flock(lock_, LOCK_UN);
        return {Claim::Held, notice};
      case Listener::Stranger:
        takenOver = "a process of another user listened at it; this start listens there instead";
        break;
      case Listener::Nobody:
        break;
    }
    // Otherwise a socket file there is stale, left by an instance that
    // crashed, or the stranger's.
    QLocalServer::removeServer(socket_);
    auto server = std::make_unique<QLocalServer>();
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(socket_)) {
      ::flock(lock_, LOCK_UN);
      return {Claim::Failed,
              joined(joined(notice, takenOver), QString("cannot listen: %1").arg(server->errorString()))};
    }
    server_ = std::move(server);
    return {Claim::Served, joined(notice, takenOver)};
  }

  Outcome<Handover> handOver(const QByteArray& message) override {
    const auto deadline = Clock::now() + kHandOverWait;
    bool strangerListens = false;
    for (;;) {
      QLocalSocket running;
      running.connectToServer(socket_);
      if (running.waitForConnected(1000)) {
        if (peerIsThisUser(running)) {
          running.write(message);
          running.waitForBytesWritten(2000);
          running.disconnectFromServer();
          if (running.state() != QLocalSocket::UnconnectedState) running.waitForDisconnected(2000);
          return {Handover::Delivered, {}};
        }
        // Another user's listener: the instance that holds the lock replaces it.
        running.abort();
        strangerListens = true;
      }
      // The holder may not listen yet; or it has ended, and the lock is free.
      if (::flock(lock_, LOCK_EX | LOCK_NB) == 0) {
        ::flock(lock_, LOCK_UN);
        return {Handover::Gone, {}};
      }
      if (Clock::now() >= deadline) {
        return {Handover::Refused, strangerListens
                                       ? "a process of another user listens at it, and the instance that holds its "
                                         "lock did not answer within 5 s"
                                       : "the instance that holds its lock did not answer within 5 s"};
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
  // Opens the lock file, or says why it cannot be used. O_NOFOLLOW: a link
  // there is not followed to a file elsewhere; and only a file of this user
  // is a lock that no other user can hold. O_CLOEXEC: the service processes
  // the instance starts must not keep the lock after it has ended.
  QString openLock() {
    const QString path = socket_ + ".lock";
    const int lock = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) {
      if (errno == ELOOP) return QString("its lock file %1 is a link, which is not followed").arg(path);
      return QString("cannot open its lock file: %1").arg(systemText());
    }
    struct stat info {};
    if (::fstat(lock, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
      ::close(lock);
      return QString("its lock file %1 is not a file of this user").arg(path);
    }
    lock_ = lock;
    return {};
  }

  Listener listener() const {
    QLocalSocket probe;
    probe.connectToServer(socket_);
    if (!probe.waitForConnected(1000)) return Listener::Nobody;
    return peerIsThisUser(probe) ? Listener::ThisUser : Listener::Stranger;
  }

  QString socket_;
  QString unusable_;  // why the socket cannot be used; empty when it can
  QString notice_;    // what the first claim tells besides its outcome
  int lock_ = -1;
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace

std::vector<std::unique_ptr<InstanceEndpoint>> instanceEndpoints(const QString& name) {
  const Place runtime = runtimeFolder();
  const Place data = dataFolder();
  std::vector<std::unique_ptr<InstanceEndpoint>> endpoints;
  // One folder named twice would be one socket claimed twice: the start
  // would find its own lock held and hand its arguments to itself.
  if (!runtime.folder.isEmpty() && !sameFolder(runtime.folder, data.folder)) {
    endpoints.push_back(std::make_unique<SocketEndpoint>(name, runtime, QString()));
  }
  const QString notice =
      runtime.problem.isEmpty() ? QString() : QString("XDG_RUNTIME_DIR is not used (%1)").arg(runtime.problem);
  endpoints.push_back(std::make_unique<SocketEndpoint>(name, data, notice));
  return endpoints;
}

}  // namespace quorvex::shell
