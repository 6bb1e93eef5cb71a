#ifdef _WIN32

#include <windows.h>

#include <string>

#include "ruvo/plotting/thread_name.hpp"

namespace ruvo::plotting {

void set_current_thread_name(const std::string& name) noexcept {
  try {
    // SetThreadDescription exists from Windows 10 1607 on: looked up, not linked.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set_description = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set_description == nullptr) return;
    const std::wstring wide(name.begin(), name.end());  // thread names here are ASCII
    set_description(::GetCurrentThread(), wide.c_str());
  } catch (...) {
  }
}

}  // namespace ruvo::plotting

#endif
