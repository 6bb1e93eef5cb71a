#pragma once
// Facility: the computer's volumes with their free space.

#include <QString>
#include <QtGlobal>
#include <vector>

namespace quorvex::ui {

struct Volume {
  QString mountPath;  // the volume's root folder ("C:/", "/", "/mnt/data")
  qint64 freeBytes = 0;
};

// Used on the GUI thread. Failures throw std::runtime_error.
class DiskListing {
 public:
  virtual ~DiskListing() = default;
  // Every real, ready volume once, in a stable order.
  virtual std::vector<Volume> volumes() = 0;
  // The listed volume that holds an existing path; throws when none does.
  virtual Volume volumeOf(const QString& path) = 0;
};

}  // namespace quorvex::ui
