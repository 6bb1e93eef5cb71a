// with_environment NAME=VALUE... -- PROGRAM [ARGUMENTS...]
//
// Starts PROGRAM with ARGUMENTS and the variables set in its environment, and
// ends with its exit code. For the end-to-end tests under wine: wine gives a
// program started from Linux its own profile folders (APPDATA) whatever the
// Linux environment holds, while a Windows parent's environment reaches its
// child unchanged, in wide text. Values are taken as the wide arguments wine
// made of the Linux ones (UTF-8 under a UTF-8 locale).
//
// The child inherits the standard handles and lives in a job that ends with
// this process: ending this process (as the tests do) ends the child too.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ruvo/util/windows_argument.hpp"

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "with_environment: %s (error %lu)\n", what, ::GetLastError());
  return 125;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  int index = 1;
  for (; index < argc && std::wstring(argv[index]) != L"--"; ++index) {
    const std::wstring setting = argv[index];
    const std::size_t equals = setting.find(L'=');
    if (equals == std::wstring::npos || equals == 0) return fail("an environment setting is not NAME=VALUE");
    if (!::SetEnvironmentVariableW(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str()))
      return fail("cannot set an environment variable");
  }
  if (index + 1 >= argc) return fail("usage: with_environment NAME=VALUE... -- PROGRAM [ARGUMENTS...]");
  std::wstring command_line;
  for (int i = index + 1; i < argc; ++i) {
    if (!command_line.empty()) command_line.push_back(L' ');
    command_line += ruvo::util::quote_windows_argument(argv[i]);
  }

  const HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return fail("cannot create a job");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return fail("cannot set up the job");

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  for (const HANDLE handle : {startup.hStdInput, startup.hStdOutput, startup.hStdError})
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 1);
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(argv[index + 1], command_line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                        nullptr, &startup, &process))
    return fail("cannot start the program");
  if (!::AssignProcessToJobObject(job, process.hProcess)) {
    ::TerminateProcess(process.hProcess, 125);
    return fail("cannot put the program in the job");
  }
  ::ResumeThread(process.hThread);
  ::CloseHandle(process.hThread);
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.hProcess, &code)) return fail("cannot read the exit code");
  return static_cast<int>(code);
}
