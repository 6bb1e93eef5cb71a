/*
 * Forces an open file's system-cached data to disk with fsync.
 */
#include "ui/core/durable_write.hpp"

#include <QFileDevice>
#include <unistd.h>

namespace quorvex::ui {

void flushToDisk(QFileDevice& file) {
  if (file.handle() >= 0) ::fsync(file.handle());
}

}  // namespace quorvex::ui
