/*
 * Gives a debugged run a console of its own when there is no parent console to attach to, and
 * brackets the GUI thread's work with COM initialisation and release.
 */
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <io.h>
#include <iostream>

#include "shell/console.hpp"

namespace quorvex::shell {
namespace {

void AttachOrCreateConsole() {
  if (!AllocConsole()) return;
  FILE* unused = nullptr;
  if (freopen_s(&unused, "CONOUT$", "w", stdout) != 0) _dup2(_fileno(stdout), 1);
  if (freopen_s(&unused, "CONOUT$", "w", stderr) != 0) _dup2(_fileno(stdout), 2);
  std::ios::sync_with_stdio();
}

}  // namespace

void preparePlatform() {
  // A new console is made only after attaching has failed; without a debugger, a start that has no
  // parent console opens no console window.
  if (!AttachConsole(ATTACH_PARENT_PROCESS) && IsDebuggerPresent()) AttachOrCreateConsole();
  // The UI toolkit's apartment: one single-threaded COM apartment per GUI thread.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
}

void finishPlatform() { CoUninitialize(); }

}  // namespace quorvex::shell
