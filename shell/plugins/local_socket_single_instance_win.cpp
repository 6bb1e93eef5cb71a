// Windows: named pipes that this member's instance creates itself.
//
// \\.\pipe\<name> lies in one namespace for the whole machine: any program of
// any user can create it first. So a pipe is created with
// FILE_FLAG_FIRST_PIPE_INSTANCE (of two starts at once exactly one gets it;
// the other's creation fails), a security descriptor that lets only this user
// and SYSTEM in, and PIPE_REJECT_REMOTE_CLIENTS; and a start hands its
// arguments only to a server whose process runs as this user in this session
// and whose pipe this user owns.
//
// The endpoints, in claiming order:
//  1. \\.\pipe\<name>-<user SID>-<session id>: this member's session's own
//     name. Whoever holds it is the one instance of the session; another user
//     who creates it first is only passed over, like a squatter of 2.
//  2. \\.\pipe\<name>: the product's name, which a start of an earlier
//     release also uses. Held by another user's program (a squatter, or
//     another member's instance on the same machine), it gets nothing: this
//     start prints a line and stays the instance of its session through 1.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <QMetaObject>
#include <QObject>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/system_error_text_win.hpp"
#include "shell/plugins/instance_endpoint.hpp"

namespace quorvex::shell {
namespace {

using Clock = std::chrono::steady_clock;

// How long a start waits for a server that is busy with another start.
constexpr std::chrono::milliseconds kHandOverWait{5000};
// How long the server waits for one start to write and close.
constexpr DWORD kReadWaitMs = 5000;
constexpr DWORD kInBufferBytes = 64 * 1024;

QString systemText(DWORD error) { return QString::fromStdString(ruvo::util::system_error_text(error)); }

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.handle_;
      other.handle_ = nullptr;
    }
    return *this;
  }
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset() {
    if (handle_) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// The user SID of a process's token; empty when it cannot be read.
std::vector<BYTE> tokenUser(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  const Handle owned(token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  const auto* bytes = static_cast<const BYTE*>(sid);
  return std::vector<BYTE>(bytes, bytes + GetLengthSid(sid));
}

// Who this process is: the user and the session a server must share.
struct Identity {
  std::vector<BYTE> user;
  QString userText;
  DWORD session = 0;
  bool known = false;

  bool sameUser(PSID sid) const { return known && sid && IsValidSid(sid) && EqualSid(sid, PSID(user.data())); }
};

const Identity& self() {
  static const Identity identity = [] {
    Identity result;
    result.user = tokenUser(GetCurrentProcess());
    wchar_t* text = nullptr;
    if (result.user.empty() || !ConvertSidToStringSidW(PSID(result.user.data()), &text)) return result;
    result.userText = QString::fromWCharArray(text);
    LocalFree(text);
    result.known = ProcessIdToSessionId(GetCurrentProcessId(), &result.session);
    return result;
  }();
  return identity;
}

// Why the server end of a connected pipe is not this member's instance in
// this session; empty when it is.
QString strangerServing(HANDLE pipe) {
  const Identity& me = self();
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(pipe, &pid)) return "its server process cannot be told";
  const Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return "its server process is closed to this user (another user's program)";
  std::vector<BYTE> user = tokenUser(process.get());
  if (user.empty() || !me.sameUser(PSID(user.data()))) return "it is served by another user's program";
  DWORD session = 0;
  if (!ProcessIdToSessionId(pid, &session) || session != me.session) return "it is served in another session";
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD read =
      GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &descriptor);
  const bool ours = read == ERROR_SUCCESS && me.sameUser(owner);
  if (descriptor) LocalFree(descriptor);
  if (!ours) return "the pipe was created under another user's name";
  return {};
}

class PipeEndpoint final : public InstanceEndpoint {
 public:
  explicit PipeEndpoint(QString pipeName) : name_(std::move(pipeName)), wide_(name_.toStdWString()) {}
  ~PipeEndpoint() override {
    if (worker_.joinable()) {
      SetEvent(stop_.get());
      worker_.join();
    }
    receiver_.reset();  // drops messages not yet handed to the GUI thread
  }

  QString displayName() const override { return name_; }

  Outcome<Claim> claim() override {
    const Identity& me = self();
    if (!me.known) return {Claim::Failed, "this process's user or session cannot be read"};
    // Owner and only entries: this user and SYSTEM (full access), nobody else.
    const std::wstring sddl =
        (QString("O:%1D:P(A;;GA;;;%1)(A;;GA;;;SY)").arg(me.userText)).toStdWString();
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
      return {Claim::Failed, "cannot make its security descriptor: " + systemText(GetLastError())};
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    pipe_ = Handle(CreateNamedPipeW(wide_.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                                    PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                                    kInBufferBytes, 0, &attributes));
    const DWORD error = GetLastError();
    LocalFree(descriptor);
    if (pipe_) return {Claim::Served, {}};
    // Windows answers a taken first instance with ERROR_ACCESS_DENIED, wine
    // with ERROR_PIPE_BUSY.
    if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) return {Claim::Held, {}};
    return {Claim::Failed, "cannot create the pipe: " + systemText(error)};
  }

  Outcome<Handover> handOver(const QByteArray& message) override {
    const auto deadline = Clock::now() + kHandOverWait;
    Handle pipe;
    for (;;) {
      // Anonymous: a server that is not ours must not act as this user.
      pipe = Handle(CreateFileW(wide_.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES | READ_CONTROL, 0, nullptr,
                                OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr));
      if (pipe) break;
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_NOT_FOUND) return {Handover::Gone, {}};
      if (error == ERROR_ACCESS_DENIED) {
        return {Handover::Refused, "held by a program that keeps this user out"};
      }
      if (error != ERROR_PIPE_BUSY) return {Handover::Refused, "cannot connect: " + systemText(error)};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return {Handover::Refused, "its server stayed busy for 5 s"};
      if (!WaitNamedPipeW(wide_.c_str(), static_cast<DWORD>(left)) && GetLastError() != ERROR_SEM_TIMEOUT) {
        Sleep(50);  // gone or not yet back: the next CreateFileW tells
      }
    }
    const QString stranger = strangerServing(pipe.get());
    if (!stranger.isEmpty()) return {Handover::Refused, stranger};
    DWORD written = 0;
    if (!WriteFile(pipe.get(), message.constData(), static_cast<DWORD>(message.size()), &written, nullptr) ||
        written != static_cast<DWORD>(message.size())) {
      const DWORD error = GetLastError();
      if (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE) return {Handover::Gone, {}};
      return {Handover::Refused, "cannot write to the running instance: " + systemText(error)};
    }
    // Closing ends the message; the server still reads what is in the pipe.
    return {Handover::Delivered, {}};
  }

  void serve(qint64 maxMessageBytes, std::function<void(const QByteArray&)> receive) override {
    receiver_ = std::make_unique<QObject>();
    stop_ = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stop_) {
      std::fprintf(stderr, "single instance: %s: cannot make the stop event: %s\n", qPrintable(name_),
                   qPrintable(systemText(GetLastError())));
      return;
    }
    worker_ = std::thread([this, maxMessageBytes, receive = std::move(receive)] { run(maxMessageBytes, receive); });
  }

 private:
  enum class Wait { Done, Stopped, TimedOut, Failed };

  // Waits for an overlapped operation that ReadFile/ConnectNamedPipe started.
  Wait finish(BOOL started, OVERLAPPED& overlapped, DWORD timeoutMs, DWORD& bytes, DWORD& error) {
    error = started ? ERROR_SUCCESS : GetLastError();
    if (!started && error != ERROR_IO_PENDING) return Wait::Failed;
    const HANDLE events[] = {overlapped.hEvent, stop_.get()};
    const DWORD woke = WaitForMultipleObjects(2, events, FALSE, timeoutMs);
    if (woke != WAIT_OBJECT_0) {
      CancelIoEx(pipe_.get(), &overlapped);
      GetOverlappedResult(pipe_.get(), &overlapped, &bytes, TRUE);
      return woke == WAIT_OBJECT_0 + 1 ? Wait::Stopped : Wait::TimedOut;
    }
    if (GetOverlappedResult(pipe_.get(), &overlapped, &bytes, FALSE)) return Wait::Done;
    error = GetLastError();
    return Wait::Failed;
  }

  // The worker: one start at a time connects, writes its message and closes.
  void run(qint64 maxMessageBytes, const std::function<void(const QByteArray&)>& receive) {
    const Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) {
      std::fprintf(stderr, "single instance: %s: cannot make an event\n", qPrintable(name_));
      return;
    }
    for (;;) {
      OVERLAPPED overlapped{};
      overlapped.hEvent = event.get();
      DWORD bytes = 0;
      DWORD error = 0;
      const Wait connected = finish(ConnectNamedPipe(pipe_.get(), &overlapped), overlapped, INFINITE, bytes, error);
      if (connected == Wait::Stopped) return;
      // A start that connected (and may have written and closed already)
      // before the server waited: its message is still in the pipe.
      if (connected == Wait::Failed && error != ERROR_PIPE_CONNECTED && error != ERROR_NO_DATA) {
        std::fprintf(stderr, "single instance: %s: cannot wait for a start: %s\n", qPrintable(name_),
                     qPrintable(systemText(error)));
        return;
      }
      QByteArray message;
      const Wait read = readMessage(overlapped, maxMessageBytes, message);
      DisconnectNamedPipe(pipe_.get());
      if (read == Wait::Stopped) return;
      if (read != Wait::Done) continue;
      QObject* receiver = receiver_.get();
      QMetaObject::invokeMethod(receiver, [receive, message] { receive(message); }, Qt::QueuedConnection);
    }
  }

  // Reads until the start closes its end. Done: `message` holds it all.
  Wait readMessage(OVERLAPPED& overlapped, qint64 maxMessageBytes, QByteArray& message) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kReadWaitMs);
    char buffer[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        std::fprintf(stderr, "single instance: %s: a start did not finish its message within 5 s, dropped\n",
                     qPrintable(name_));
        return Wait::TimedOut;
      }
      DWORD bytes = 0;
      DWORD error = 0;
      const Wait done = finish(ReadFile(pipe_.get(), buffer, sizeof buffer, nullptr, &overlapped), overlapped,
                               static_cast<DWORD>(left), bytes, error);
      if (done == Wait::Stopped) return done;
      if (done == Wait::Failed) {
        if (error == ERROR_BROKEN_PIPE) return Wait::Done;  // the start closed its end: the message is whole
        std::fprintf(stderr, "single instance: %s: cannot read a message: %s\n", qPrintable(name_),
                     qPrintable(systemText(error)));
        return done;
      }
      if (done == Wait::TimedOut) continue;  // the deadline check above reports it
      message.append(buffer, static_cast<qsizetype>(bytes));
      if (message.size() > maxMessageBytes) {
        std::fprintf(stderr, "single instance: message too long, dropped\n");
        return Wait::Failed;
      }
    }
  }

  QString name_;
  std::wstring wide_;
  Handle pipe_;
  Handle stop_;
  std::unique_ptr<QObject> receiver_;  // lives on the thread that serves; the worker posts to it
  std::thread worker_;
};

}  // namespace

std::vector<std::unique_ptr<InstanceEndpoint>> instanceEndpoints(const QString& name) {
  const QString pipe = "\\\\.\\pipe\\" + name;
  std::vector<std::unique_ptr<InstanceEndpoint>> endpoints;
  const Identity& me = self();
  if (me.known) endpoints.push_back(std::make_unique<PipeEndpoint>(QString("%1-%2-%3").arg(pipe, me.userText).arg(me.session)));
  endpoints.push_back(std::make_unique<PipeEndpoint>(pipe));
  return endpoints;
}

}  // namespace quorvex::shell
