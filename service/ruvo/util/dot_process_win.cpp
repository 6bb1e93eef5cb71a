/*
 * Finds, starts and awaits dot.exe through the Windows API. start_dot opens the image as an
 * inheritable handle, passes it to the child as standard output and closes its own copy. The
 * process handle it returns belongs to the caller until wait_for closes it, so a process must be
 * waited for once and not used afterwards.
 */
#include "ruvo/util/dot_process.hpp"

#include <windows.h>

#include <string>
#include <system_error>

namespace ruvo::util::task_timing::detail {

namespace {

// Call it before anything else can overwrite the thread's last error.
std::system_error last_error(const std::string& what) {
  return std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

// The full path of dot.exe on the search path, empty when there is none.
std::wstring find_dot() {
  wchar_t found[MAX_PATH * 4];
  const DWORD length = ::SearchPathW(nullptr, L"dot.exe", nullptr, MAX_PATH * 4, found, nullptr);
  // On success the length excludes the terminating NUL; when the buffer is too small it is the
  // size needed. A result that does not fit counts as not found.
  if (length == 0 || length >= MAX_PATH * 4) return {};
  return std::wstring(found, length);
}

}  // namespace

bool dot_on_search_path() { return !find_dot().empty(); }

DotProcess start_dot(const std::filesystem::path& graph, const std::filesystem::path& image) {
  // The image handle alone is inherited: it becomes the child's standard output.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE output = ::CreateFileW(image.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (output == INVALID_HANDLE_VALUE) throw last_error("cannot create " + image.string());
  const std::wstring program = find_dot();
  // The graph's path is quoted; a path cannot contain a double quote on Windows.
  std::wstring command = L"\"" + program + L"\" -Tpng \"" + graph.wstring() + L"\"";

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.StartupInfo.hStdOutput = output;
  startup.StartupInfo.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  // The first call fails by design and only reports how many bytes the list needs.
  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::string list_storage(list_size, '\0');
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
  // The attribute list keeps a pointer to this array, so it must live until the list is deleted.
  HANDLE inherited[] = {output};
  const bool listed = ::InitializeProcThreadAttributeList(list, 1, 0, &list_size) &&
                      ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                  sizeof inherited, nullptr, nullptr);
  startup.lpAttributeList = listed ? list : nullptr;
  PROCESS_INFORMATION child{};
  // An empty program path skips the call. CreateProcessW may write into the command line, hence
  // the mutable buffer.
  const BOOL started =
      !program.empty() && ::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                                           listed ? EXTENDED_STARTUPINFO_PRESENT : 0, nullptr, nullptr,
                                           &startup.StartupInfo, &child);
  // Captured before the cleanup calls, which may change the last error; it is built on success
  // too, but thrown only when the start failed.
  const std::system_error failure = last_error("cannot run dot");
  if (listed) ::DeleteProcThreadAttributeList(list);
  ::CloseHandle(output);
  if (!started) {
    std::error_code ignored;
    std::filesystem::remove(image, ignored);
    throw failure;
  }
  ::CloseHandle(child.hThread);
  // The thread handle is not needed for waiting; the process handle is.
  return reinterpret_cast<DotProcess>(child.hProcess);
}

void wait_for(DotProcess process) {
  const HANDLE handle = reinterpret_cast<HANDLE>(process);
  ::WaitForSingleObject(handle, INFINITE);
  ::CloseHandle(handle);
}

}  // namespace ruvo::util::task_timing::detail
