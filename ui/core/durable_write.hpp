#pragma once
// Pushes what a file holds to the disk before it is moved into place, so a
// crash right after the move never leaves an empty or partial file.

class QFileDevice;

namespace quorvex::ui {

// Best effort: a failure leaves the data in the system's cache, as without it.
void flushToDisk(QFileDevice& file);

}  // namespace quorvex::ui
