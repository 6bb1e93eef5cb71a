/*
 * Spawns a program with its output going to two files, and follows it by polling. The constructor
 * turns the Spec into arguments, environment and descriptors, and feeds standard input before it
 * returns. From then on exit_status reaps the child and keeps the result in status_; running,
 * wait_for_exit, send_signal and the destructor all ask it first, so a reaped pid is not
 * signalled. The output files are read afresh on each call, also while the child runs.
 */
#include "e2e/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

extern char** environ;

namespace quorvex::test {

namespace {

// The posix_spawn functions return the error number instead of setting errno, so `result` itself
// is the code to throw.
void check(int result, const char* what) {
  if (result != 0) throw std::system_error(result, std::generic_category(), what);
}

}  // namespace

std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // Streams to the end without asking for a size, which matters for /proc files, as they report a
  // size of 0.
  text << in.rdbuf();
  return text.str();
}

ChildProcess::ChildProcess(Spec spec) : spec_(std::move(spec)) {
  std::filesystem::create_directories(spec_.output_folder);
  const std::string out_path = (spec_.output_folder / "stdout.txt").string();
  const std::string err_path = (spec_.output_folder / "stderr.txt").string();

  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    // Splits at the first '=', so "A=b=c" gives A the value "b=c".
    if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  // Removal comes first, so a name in both env_unset and env_set ends up set.
  for (const auto& name : spec_.env_unset) environment.erase(name);
  for (const auto& [name, value] : spec_.env_set) environment[name] = value;
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : environment) env_texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only once env_texts is complete; a growing vector could move its strings
  // and leave them dangling.
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_texts{spec_.program.string()};
  argv_texts.insert(argv_texts.end(), spec_.args.begin(), spec_.args.end());
  std::vector<char*> argv;
  for (auto& text : argv_texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  int input_pipe[2] = {-1, -1};
  // Close-on-exec keeps the child from inheriting the write end; holding it, the child would never
  // see the end of its input. The dup2 copy on descriptor 0 does not carry the flag.
  if (spec_.standard_input && ::pipe2(input_pipe, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe");

  posix_spawn_file_actions_t actions;
  check(posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
  if (spec_.standard_input) {
    posix_spawn_file_actions_adddup2(&actions, input_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!spec_.working_folder.empty())
    posix_spawn_file_actions_addchdir_np(&actions, spec_.working_folder.c_str());
  // Signals start with their default disposition, whatever this process did.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Without these flags posix_spawn ignores the signal sets given above.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  const int spawned = posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The child alone should hold the read end; with a copy open here, writing to a child that has
  // gone could block on a full pipe.
  if (spec_.standard_input) ::close(input_pipe[0]);
  if (spawned != 0) {
    if (spec_.standard_input) ::close(input_pipe[1]);
    throw std::system_error(spawned, std::generic_category(), "posix_spawn " + spec_.program.string());
  }
  if (spec_.standard_input) {
    const std::string& text = *spec_.standard_input;
    std::size_t written = 0;
    // write may take only part of the text, so each round continues at the offset reached. Text
    // larger than the pipe holds up the constructor until the child reads.
    while (written < text.size()) {
      const ssize_t n = ::write(input_pipe[1], text.data() + written, text.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    ::close(input_pipe[1]);
  }
}

ChildProcess::~ChildProcess() {
  // SIGKILL cannot be caught, so the blocking waitpid that follows comes to an end and leaves no
  // zombie.
  if (running()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::optional<int> ChildProcess::exit_status() {
  // waitpid reports a child's end just once, so later calls must answer from status_.
  if (!status_ && pid_ > 0) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Exit code 3 gives 3; an end by SIGTERM (15) gives 143.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }
  return status_;
}

bool ChildProcess::running() { return !exit_status().has_value(); }

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds limit) {
  // The steady clock keeps the limit right when the system time is changed. A limit of 0 still
  // checks once.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (running() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return exit_status();
}

void ChildProcess::send_signal(int signal) {
  // A child not yet reaped keeps its pid, so the signal cannot reach an unrelated process.
  if (running()) ::kill(pid_, signal);
}

std::string ChildProcess::standard_output() const { return read_text_file(spec_.output_folder / "stdout.txt"); }
std::string ChildProcess::standard_error() const { return read_text_file(spec_.output_folder / "stderr.txt"); }

std::string ChildProcess::shown_command_line() const {
  // The kernel ends each argument with a NUL, so "prog\0a\0" is shown as "prog a " with a trailing
  // blank.
  std::string text = read_text_file("/proc/" + std::to_string(pid_) + "/cmdline");
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text;
}

}  // namespace quorvex::test
