#pragma once
// The platform's own programs that the product runs (powercfg.exe at sign-in,
// taskkill.exe at exit on Windows).

#include <QString>

namespace quorvex::ui {

// Whether the product runs the Windows system programs here.
bool runsWindowsSystemPrograms();

// The program file `fileName` in the system folder (GetSystemDirectoryW) on
// Windows. A bare name would be looked up in the program's own folder first,
// which the member can write to. Empty when the system folder is unknown, so
// the start fails instead of falling back to a search. Elsewhere the name as
// given, found on the search path.
QString systemProgram(const QString& fileName);

}  // namespace quorvex::ui
