#include "ui/platform/storage_disk_listing.hpp"

#include <QSet>
#include <QStorageInfo>
#include <stdexcept>

namespace quorvex::ui {
namespace {

// Memory, kernel and packaging file systems hold no plots.
bool isPseudo(const QByteArray& type) {
  static const QSet<QByteArray> pseudo{"tmpfs",   "devtmpfs", "ramfs",  "proc",      "sysfs",
                                       "cgroup",  "cgroup2",  "devpts", "squashfs",  "debugfs",
                                       "tracefs", "securityfs", "pstore", "bpf",     "autofs",
                                       "mqueue",  "hugetlbfs", "configfs", "fusectl", "efivarfs",
                                       "binfmt_misc", "nsfs", "rpc_pipefs"};
  return pseudo.contains(type);
}

}  // namespace

std::vector<Volume> StorageDiskListing::volumes() {
  std::vector<Volume> result;
  QSet<QByteArray> devices;
  for (const QStorageInfo& storage : QStorageInfo::mountedVolumes()) {
    if (!storage.isValid() || !storage.isReady() || isPseudo(storage.fileSystemType())) continue;
    // A device mounted twice (bind mounts) is one volume.
    if (!storage.device().isEmpty() && devices.contains(storage.device())) continue;
    devices.insert(storage.device());
    result.push_back({storage.rootPath(), storage.bytesAvailable()});
  }
  if (result.empty()) throw std::runtime_error("no volumes found");
  return result;
}

Volume StorageDiskListing::volumeOf(const QString& path) {
  const QStorageInfo storage(path);
  if (!storage.isValid() || !storage.isReady()) throw std::runtime_error("no volume holds the path");
  for (const Volume& volume : volumes()) {
    if (volume.mountPath == storage.rootPath()) return volume;
  }
  // A bind mount of a listed device counts as that device's volume.
  return {storage.rootPath(), storage.bytesAvailable()};
}

}  // namespace quorvex::ui
