/*
 * Fakes and a harness for driving the user interface's controllers in one process, with a real web
 * client talking to a local web double. Fakes that take a callback answer it from the event loop,
 * after the call has returned, so tests must pump that loop with waitUntil or spin. The harness
 * wires its members into a context by plain pointer and gives each test its own temporary folder;
 * SignedIn builds on it to bring a test to the open home screen.
 */
#include "ui/test/fakes.hpp"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QThread>
#include <QTimer>
#include <stdexcept>

namespace quorvex::ui::test {

// Processes events between checks, because the awaited signals and timers run on this same thread.
// The condition is tested before the clock, so one that already holds succeeds even with a timeout
// of 0.
bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
  return true;
}

bool waitForRequests(const quorvex::test::WebServiceDouble& web, const std::string& path,
                     std::size_t count, int timeoutMs) {
  // At least `count`, not exactly: two requests may arrive between two polls, and an exact match
  // on 1 would then wait until the timeout.
  return waitUntil([&] { return web.requestsTo(path).size() >= count; }, timeoutMs);
}

// Runs the event loop for the whole time with no early exit, which suits checks that nothing more
// happens.
void spin(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
}

namespace {

// Qt takes the message handler as a plain function pointer, so its lambda cannot capture an
// object. The lines therefore live in one static list that all captures share.
QStringList& capturedMessages() {
  static QStringList lines;
  return lines;
}

}  // namespace

QtMessageCapture::QtMessageCapture() {
  // Lines of an earlier capture go here. A nested capture would empty the outer one's list too.
  capturedMessages().clear();
  previous_ = qInstallMessageHandler(
      [](QtMsgType, const QMessageLogContext&, const QString& text) { capturedMessages() << text; });
}

// Puts back the handler found at construction, so captures must end in reverse order of their
// creation.
QtMessageCapture::~QtMessageCapture() { qInstallMessageHandler(previous_); }

const QStringList& QtMessageCapture::lines() const { return capturedMessages(); }

std::optional<QVariant> MemoryPreferences::value(const QString& key) const {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

bool MemoryPreferences::setValue(const QString& key, const QVariant& value) {
  values[key] = value;
  return true;
}

bool MemoryPreferences::remove(const QString& key) {
  values.erase(key);
  return true;
}

// Reports true but no value, from a zero timer, so `done` never runs inside this call.
void RefusingCredentialStore::read(std::function<void(bool, std::optional<QString>)> done) {
  QTimer::singleShot(0, [done = std::move(done)] { done(true, std::nullopt); });
}

void RefusingCredentialStore::write(const QString&, std::function<void(bool)> done) {
  QTimer::singleShot(0, [done = std::move(done)] { done(false); });
}

void RefusingCredentialStore::remove(std::function<void(bool)> done) {
  QTimer::singleShot(0, [done = std::move(done)] { done(true); });
}

void RecordingProcessRunner::run(const QString& program, const QStringList& arguments,
                                 std::function<void(int)> done) {
  // Recorded at once, though `done` comes later; nothing is launched, and exit code 0 is reported.
  runs.push_back({program, arguments});
  QTimer::singleShot(0, [done = std::move(done)] { done(0); });
}

std::vector<Volume> FakeDisks::volumes() {
  if (failing) throw std::runtime_error("listing failed");
  return listed;
}

Volume FakeDisks::volumeOf(const QString& path) {
  if (failing) throw std::runtime_error("listing failed");
  // Cleaning drops trailing slashes, so "/data/" and "/data" compare equal.
  const QString clean = QDir::cleanPath(path);
  const Volume* best = nullptr;
  for (const Volume& volume : listed) {
    const QString root = QDir::cleanPath(volume.mountPath);
    // The longest matching root wins: with "/" and "/data" listed, "/data/plots" gives "/data".
    // The added slash keeps "/database" from matching "/data"; "/" needs its own test because "//"
    // would match no clean path.
    if ((clean == root || clean.startsWith(root + "/") || root == "/") &&
        (!best || root.size() > QDir::cleanPath(best->mountPath).size())) {
      best = &volume;
    }
  }
  if (!best) throw std::runtime_error("no volume");
  return *best;
}

void FakeFolderPicker::pickFolder(const QString& startFolder, std::function<void(std::optional<QString>)> done) {
  startFolders << startFolder;
  std::optional<QString> answer;
  // Answers are used up in order; once none is left, each further call gets nullopt.
  if (!answers.empty()) {
    answer = answers.front();
    answers.erase(answers.begin());
  }
  // The lambda copies `done` and `answer`, as both locals are gone when the queued call runs.
  QMetaObject::invokeMethod(QCoreApplication::instance(), [done, answer] { done(answer); },
                            Qt::QueuedConnection);
}

void FakeAutostart::setup(const QString& appName, const QString&) {
  if (failing) throw std::runtime_error("autostart failed");
  name = appName;
}

void FakeAutostart::setEnabled(bool on) {
  if (failing) throw std::runtime_error("autostart failed");
  enabled = on;
}

Harness::Harness() {
  client = std::make_unique<NetworkWebClient>(std::chrono::milliseconds(1500),
                                              std::chrono::milliseconds(5000));
  // The service keeps working through the client's raw pointer, so the client is made first.
  service = std::make_unique<WebService>(client.get(), QString::fromStdString(web.baseUrl()));
  context.preferences = &preferences;
  context.credentialStore = &credentials;
  context.webService = service.get();
  context.disks = &disks;
  context.processes = &processes;
  context.urls = &urls;
  context.folderPicker = &picker;
  context.autostart = &autostart;
  context.window = &window;
  context.tray = &tray;
  context.lifecycle = &lifecycle;
  context.presenter = &presenter;
  const QString root = qStringFromPath(temp.path());
  QDir(root).mkpath("assets/images");
  QDir(root).mkpath("appdata");
  QDir(root).mkpath("downloads");
  context.paths = AppPaths::forAssets(root + "/assets", root + "/appdata");
  context.paths.downloadsFolder = root + "/downloads";
#ifdef QUORVEX_STUB_DAEMON
  // The service program's folder holds a copy of the stub under the real name.
  QDir(root).mkpath("assets/assets/quorvex_daemon");
  QFile::copy(QUORVEX_STUB_DAEMON, context.paths.daemonProgram);
  // The copy must be executable by its owner to be started as the service.
  QFile(context.paths.daemonProgram)
      .setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
#endif
  context.session.appVersion = "1.0.5";
  // Short delays let a test see several restarts within waitUntil's time.
  context.timings.restartFirstDelay = std::chrono::milliseconds(50);
  context.timings.restartLongestDelay = std::chrono::milliseconds(200);
  // Child processes inherit the environment, so the stub learns from it to log into this harness's
  // folder.
  qputenv("STUB_DAEMON_LOG", daemonLogFile().toUtf8());
  // Clears what an earlier test left behind, for instance when a failed ASSERT returned before its
  // cleanup. A test must therefore set these variables after building its Harness.
  for (const char* name : {"STUB_DAEMON_LINES", "STUB_DAEMON_LINE_DELAY_MS", "STUB_DAEMON_EXIT_CODE",
                           "STUB_DAEMON_HOLD", "STUB_DAEMON_RUN_MS"}) {
    qunsetenv(name);
  }
}

Harness::~Harness() {
  // Children end before the folder they run in goes.
  for (const qint64 pid : context.services.runningPids()) processes.killProcess(pid);
  // Gives the event loop time to handle the ends of the killed children while the harness's
  // members still exist.
  spin(20);
}

QString Harness::daemonLogFile() const {
  return qStringFromPath(temp.path() / "daemon.log");
}

QStringList Harness::daemonLog() const {
  QFile file(daemonLogFile());
  // A log not yet written reads as empty, so an empty list also serves to show that the stub never
  // ran.
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

void Harness::replyJson(const std::string& path, const std::string& body, int status) {
  quorvex::test::WebServiceDouble::Reply reply;
  reply.status = status;
  reply.body = body;
  web.setReply(path, reply);
}

QStringList recordedRuns(const RecordingProcessRunner& runner) {
  QStringList runs;
  for (const RecordingProcessRunner::Run& run : runner.runs) {
    // Only the program is lowercased and given native separators, the same form inSystemFolder
    // returns; arguments keep their case. On Windows, "C:/Tools/A.exe" with "/S" becomes
    // "c:\tools\a.exe /S".
    runs << (QStringList{QDir::toNativeSeparators(run.program).toLower()} + run.arguments).join(' ');
  }
  return runs;
}

QString inSystemFolder(const QString& fileName) {
  return QDir::toNativeSeparators(qEnvironmentVariable("SystemRoot") + "/System32/" + fileName).toLower();
}

QJsonObject bodyOf(const quorvex::test::WebServiceDouble::Request& request) {
  // A body that is not a JSON object gives an empty object, so a test fails on the missing key.
  return QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object();
}

}  // namespace quorvex::ui::test

namespace quorvex::ui::test {

SignedIn::SignedIn(Harness& harness, const std::string& updateReply, const QString& userName)
    : harness_(harness), start_(std::make_unique<StartController>(harness.context)) {
  // Both replies are in place before signIn, which sets off the requests.
  harness_.replyJson("/api/signin", R"({"success":true})");
  harness_.replyJson("/api/update", updateReply);
  start_->signIn(userName, "key-1");
  const bool opened = waitUntil([&] { return start_->home() != nullptr; });
  // Skipped when the home screen did not open, so that a failed sign-in does not cost a second
  // timeout.
  if (opened) waitForRequests(harness_.web, "/api/update", 1);
  // The reply of the first refresh has been handled once the overlay is gone.
  waitUntil([&] { return harness_.presenter.overlay.isEmpty() || harness_.presenter.overlay.startsWith("error"); });
  spin(20);
}

HomeController& SignedIn::home() {
  // The constructor does not report a failed sign-in; it shows here, as an exception instead of a
  // null dereference.
  if (!start_->home()) throw std::runtime_error("the home screen is not open");
  return *start_->home();
}

}  // namespace quorvex::ui::test
