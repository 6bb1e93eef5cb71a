/*
 * Flushes through the Win32 handle behind the file's C runtime descriptor, and does nothing when
 * either is missing.
 */
#include "ui/core/durable_write.hpp"

#include <QFileDevice>
#include <io.h>
#include <windows.h>

namespace quorvex::ui {

void flushToDisk(QFileDevice& file) {
  if (file.handle() < 0) return;
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(file.handle()));
  if (handle != INVALID_HANDLE_VALUE) ::FlushFileBuffers(handle);
}

}  // namespace quorvex::ui
