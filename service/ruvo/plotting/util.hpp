#pragma once
// The plot-file utilities: records and setting defaults, the plot memo, plot
// folders and harvester settings in config.yaml, and plot file discovery.

#include "ruvo/plotting/plot_directories.hpp"
#include "ruvo/plotting/plot_discovery.hpp"
#include "ruvo/plotting/plot_memo.hpp"
#include "ruvo/plotting/plot_records.hpp"
