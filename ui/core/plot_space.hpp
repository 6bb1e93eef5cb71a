#pragma once
// Space figures of plots, with 1 GiB = 2^30 bytes.

#include <QString>
#include <vector>

#include "ui/core/disk_listing.hpp"

namespace quorvex::ui {

inline constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
// plotBytes: one plot, 101.4 GiB (a fraction of a byte included).
inline constexpr double kPlotBytes = 101.4 * kGiB;
// tempBytes: the free space a temporary folder needs, 239 GiB.
inline constexpr double kTempBytes = 239.0 * kGiB;
// oneDiskBytes: one volume holding both, 340.4 GiB.
inline constexpr double kOneDiskBytes = 340.4 * kGiB;

// How many more plots the volumes hold: per volume free / 1024 / 1024 / 1024
// / 101.4 in this order, truncated, summed.
long long plotCapacity(const std::vector<Volume>& volumes);

// What startPlotTask reports when the folders lack space; both empty when
// they pass. Equal to a threshold passes.
struct SpaceVerdict {
  QString temporaryError;
  QString destinationError;
  bool ok() const { return temporaryError.isEmpty() && destinationError.isEmpty(); }
};
SpaceVerdict checkPlotSpace(const Volume& temporary, const Volume& destination);

}  // namespace quorvex::ui
