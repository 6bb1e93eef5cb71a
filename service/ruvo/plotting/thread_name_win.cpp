/*
 * Names threads through two kernel32 functions that are looked up at run time, once per process,
 * and does nothing or returns an empty name where they are absent. Names are widened and narrowed
 * character by character, which holds for ASCII.
 */
#ifdef _WIN32

#include <windows.h>

#include <string>

#include "ruvo/plotting/thread_name.hpp"

namespace ruvo::plotting {

void set_current_thread_name(const std::string& name) noexcept {
  // Building the wide string may allocate and throw, which would end the process in a noexcept
  // function.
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

std::string current_thread_name() {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  static const auto get_description = reinterpret_cast<GetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (get_description == nullptr) return {};
  // The system allocates this string, so it must be released with LocalFree after copying.
  PWSTR wide = nullptr;
  if (FAILED(get_description(::GetCurrentThread(), &wide)) || wide == nullptr) return {};
  std::string name;
  for (const wchar_t* c = wide; *c != 0; ++c) name += static_cast<char>(*c);  // thread names here are ASCII
  ::LocalFree(wide);
  return name;
}

}  // namespace ruvo::plotting

#endif
