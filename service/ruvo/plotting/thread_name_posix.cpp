/*
 * Names threads through the pthread calls, ignoring a refused name and reading a failed query as
 * an empty one; the 16-byte buffer matches the Linux limit.
 */
#ifndef _WIN32

#include <pthread.h>

#include "ruvo/plotting/thread_name.hpp"

namespace ruvo::plotting {

void set_current_thread_name(const std::string& name) noexcept {
  // Linux allows 15 characters and the terminating zero.
  const std::string cut = name.substr(0, 15);
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

std::string current_thread_name() {
  char name[16] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

}  // namespace ruvo::plotting

#endif
