#pragma once
// A plot header's layout part (tables, index geometry, index top, data end)
// in a compact in-memory form: every value a variable-length integer, the
// sorted index top as differences. A harvester holds one header per plot,
// 10^5 of them on a large farm; the parsed layout takes about 1 KB with its
// index top, this form a third of that. Never stored: the prover state on
// disk keeps the plot file's header form.
// Pure functions; any thread.

#include "base/bytes.hpp"
#include "qvrxpos/plot_format.hpp"

namespace qvrxpos {

// The layout fields of `header` (not id, k, compression level nor memo).
ruvo::Bytes compact_layout(const PlotHeader& header);

// Sets the layout fields of `header` from compact_layout's bytes, the other
// fields untouched. Throws ruvo::ValueError for bytes it did not make.
void expand_layout(ruvo::ByteView bytes, PlotHeader& header);

}  // namespace qvrxpos
