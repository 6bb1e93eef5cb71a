#include "ui/core/system_program.hpp"

#include <windows.h>

#include <vector>

namespace quorvex::ui {

bool runsWindowsSystemPrograms() { return true; }

QString systemProgram(const QString& fileName) {
  std::vector<wchar_t> folder(MAX_PATH);
  UINT length = GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
  if (length >= folder.size()) {
    // Too small: the answer is the size needed, terminator included.
    folder.resize(length);
    length = GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
  }
  if (length == 0 || length >= folder.size()) return {};
  // Wide to QString directly: no narrow code page on the way.
  return QString::fromWCharArray(folder.data(), static_cast<qsizetype>(length)) + '\\' + fileName;
}

}  // namespace quorvex::ui
