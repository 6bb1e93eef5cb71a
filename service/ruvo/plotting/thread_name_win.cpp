#ifdef _WIN32

#include <windows.h>

#include <string>

#include "ruvo/plotting/thread_name.hpp"

namespace ruvo::plotting {

void set_current_thread_name(const std::string& name) noexcept {
  try {
    const std::wstring wide(name.begin(), name.end());  // thread names here are ASCII
    ::SetThreadDescription(::GetCurrentThread(), wide.c_str());
  } catch (...) {
  }
}

}  // namespace ruvo::plotting

#endif
