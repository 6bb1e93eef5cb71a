#include "ruvo/util/setproctitle.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include <sys/prctl.h>

namespace ruvo::util {

namespace {

struct TitleState {
  std::mutex mutex;
  bool initialised = false;
  char* area = nullptr;       // the original argument strings, now free to overwrite
  std::size_t capacity = 0;   // bytes of `area`, its final NUL included
  std::string original;       // the arguments joined by blanks
  std::optional<std::string> title;
};

TitleState& state() {
  static TitleState instance;
  return instance;
}

std::string command_line_of_process() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text;
}

}  // namespace

void init_proctitle(int argc, char** argv) {
  TitleState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.initialised || argc <= 0 || argv == nullptr || argv[0] == nullptr) return;
  s.initialised = true;
  // The argument strings lie one after the other; the title may use the
  // whole run of them. Each argument moves to a copy first, so argv stays
  // readable for the program after the area is overwritten.
  char* const start = argv[0];
  char* end = start;
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) {
    if (i > 0) s.original += ' ';
    s.original += argv[i];
    if (argv[i] == end || i == 0) end = argv[i] + std::strlen(argv[i]) + 1;
  }
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) argv[i] = ::strdup(argv[i]);
  s.area = start;
  s.capacity = static_cast<std::size_t>(end - start);
}

bool no_setproctitle() { return false; }

void setproctitle(std::string_view ps_name) {
  TitleState& s = state();
  std::lock_guard lock(s.mutex);
  // The kernel keeps at most 15 bytes of a thread name.
  const std::string short_name(ps_name.substr(0, 15));
  ::prctl(PR_SET_NAME, short_name.c_str(), 0, 0, 0);
  if (s.area != nullptr && s.capacity > 0) {
    const std::size_t length = std::min(ps_name.size(), s.capacity - 1);
    std::memcpy(s.area, ps_name.data(), length);
    std::memset(s.area + length, 0, s.capacity - length);
  }
  s.title = std::string(ps_name);
}

std::string getproctitle() {
  TitleState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.title) return *s.title;
  if (s.initialised) return s.original;
  return command_line_of_process();
}

}  // namespace ruvo::util
