#pragma once
// A child process for end-to-end tests: a program started with its own
// arguments, environment changes, working folder and standard input, its
// standard output and error captured into files. The destructor kills a
// child that still runs (SIGKILL) and reaps it.
//
// Used from one test thread. POSIX only.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvex::test {

class ChildProcess {
 public:
  struct Spec {
    std::filesystem::path program;
    std::vector<std::string> args;               // without the program's name
    std::map<std::string, std::string> env_set;  // added to (or replacing in) this process's environment
    std::vector<std::string> env_unset;
    std::filesystem::path working_folder;        // empty: this process's
    std::optional<std::string> standard_input;   // none: /dev/null; else written, then closed
    std::filesystem::path output_folder;         // where stdout.txt and stderr.txt go
  };

  // Starts the child; throws std::system_error when it cannot be spawned.
  explicit ChildProcess(Spec spec);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }
  // True until the child has ended (reaps it when it has).
  bool running();
  // The exit code, or 128 + the signal for a child ended by a signal;
  // none while it runs.
  std::optional<int> exit_status();
  // Waits up to `limit` for the end; the exit status or none.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit);
  // Sends `signal` (nothing once the child has ended).
  void send_signal(int signal);

  // What the child wrote so far.
  std::string standard_output() const;
  std::string standard_error() const;
  // The child's command line as the system shows it (/proc/<pid>/cmdline,
  // NULs as blanks); empty once it has ended.
  std::string shown_command_line() const;

 private:
  Spec spec_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Reads a whole file; empty when it does not exist.
std::string read_text_file(const std::filesystem::path& path);

}  // namespace quorvex::test
