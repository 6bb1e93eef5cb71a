/*
 * Computes from the free bytes of volumes how many plots still fit and whether a new one can be
 * started, without keeping any state.
 */
#include "ui/core/plot_space.hpp"

#include <cmath>

#include <QLocale>

namespace quorvex::ui {

long long plotCapacity(const std::vector<Volume>& volumes) {
  long long capacity = 0;
  for (const Volume& volume : volumes) {
    const double plots = static_cast<double>(volume.freeBytes) / 1024 / 1024 / 1024 / 101.4;
    // Truncated before adding, as a plot cannot span volumes: 200 and 50 GiB give 1 + 0, not 2.
    capacity += static_cast<long long>(std::trunc(plots));
  }
  return capacity;
}

SpaceVerdict checkPlotSpace(const Volume& temporary, const Volume& destination) {
  SpaceVerdict verdict;
  if (temporary.mountPath == destination.mountPath) {
    if (static_cast<double>(temporary.freeBytes) < kOneDiskBytes) {
      verdict.temporaryError = "Temporary path and destination path should have " +
                               QString::number(340.4, 'g', QLocale::FloatingPointShortest) +
                               "G at least";
    }
    return verdict;
  }
  // The destination is checked once the temporary folder passes, so at most one error is reported.
  if (static_cast<double>(temporary.freeBytes) < kTempBytes) {
    verdict.temporaryError = "Temporary path should have 239G at least";
  } else if (static_cast<double>(destination.freeBytes) < kPlotBytes) {
    verdict.destinationError = "Destination path should have 101.4G at least";
  }
  return verdict;
}

}  // namespace quorvex::ui
