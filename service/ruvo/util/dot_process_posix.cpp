/*
 * Finds, starts and reaps the dot program with POSIX calls. start_dot opens the image, hands it to
 * the child as standard output and returns the process id, which wait_for then needs to collect
 * the child.
 */
#include "ruvo/util/dot_process.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <system_error>

extern char** environ;

namespace ruvo::util::task_timing::detail {

bool dot_on_search_path() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    std::string folder(rest.substr(0, colon));
    // An empty PATH entry means the current folder: "/usr/bin:" tries "/usr/bin/dot", then
    // "./dot".
    if (folder.empty()) folder = ".";
    const std::string candidate = folder + "/dot";
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

DotProcess start_dot(const std::filesystem::path& graph, const std::filesystem::path& image) {
  // O_CLOEXEC closes this descriptor in the child; the copy made by dup2 below does not inherit
  // the flag and stays open as standard output.
  const int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + image.string());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
  std::string program = "dot", option = "-Tpng", input = graph.string();
  char* argv[] = {program.data(), option.data(), input.data(), nullptr};
  pid_t child = 0;
  const int status = ::posix_spawnp(&child, "dot", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fd);
  // posix_spawnp returns its error number instead of setting errno, so status goes into the
  // exception.
  if (status != 0) {
    std::error_code ignored;
    std::filesystem::remove(image, ignored);
    throw std::system_error(status, std::generic_category(), "cannot run dot");
  }
  return child;
}

void wait_for(DotProcess process) {
  int status = 0;
  // A signal can interrupt the wait, which is then repeated; the child's exit status is not
  // reported.
  while (::waitpid(static_cast<pid_t>(process), &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace ruvo::util::task_timing::detail
