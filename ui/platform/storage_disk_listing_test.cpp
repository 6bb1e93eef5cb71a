/*
 * Runs the listing against the machine's real mounts, so it checks how the results relate to each
 * other, not fixed paths or sizes.
 */
#include "ui/platform/storage_disk_listing.hpp"

#include <gmock/gmock.h>

#include <QSet>

#include "support/test_paths.hpp"
#include "ui/core/qt_path.hpp"

namespace quorvex::ui {
namespace {

TEST(StorageDiskListing, ListsEachVolumeOnceAndFindsTheOneHoldingAFolder) {
  StorageDiskListing disks;
  const std::vector<Volume> volumes = disks.volumes();
  ASSERT_FALSE(volumes.empty());
  QSet<QString> roots;
  for (const Volume& volume : volumes) {
    EXPECT_FALSE(roots.contains(volume.mountPath)) << volume.mountPath.toStdString();
    roots.insert(volume.mountPath);
    EXPECT_GE(volume.freeBytes, 0);
  }
  quorvex::test::TempDir temp;
  const Volume holder = disks.volumeOf(qStringFromPath(temp.path()));
  // Only the prefix is checked: volumeOf may return a bind mount's own root, which the list leaves
  // out.
  EXPECT_TRUE(qStringFromPath(temp.path()).startsWith(holder.mountPath));
  EXPECT_THROW(disks.volumeOf("/no/such/folder/anywhere"), std::runtime_error);
}

}  // namespace
}  // namespace quorvex::ui
