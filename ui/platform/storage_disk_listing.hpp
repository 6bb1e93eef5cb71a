#pragma once
// The volumes through QStorageInfo: real, ready volumes, each device once.

#include "ui/core/disk_listing.hpp"

namespace quorvex::ui {

class StorageDiskListing final : public DiskListing {
 public:
  std::vector<Volume> volumes() override;
  Volume volumeOf(const QString& path) override;
};

}  // namespace quorvex::ui
