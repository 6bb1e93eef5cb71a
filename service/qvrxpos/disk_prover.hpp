#pragma once
// One plot file opened for lookups. The prover holds the plot's header in
// memory and opens the file for each lookup, reading with positional reads, so
// one prover may be used from any number of threads at once and copies share
// their state. Every value read from the file is bounds-checked: a truncated,
// corrupted or hostile file gives ruvo::RuntimeError, never a crash or a huge
// allocation.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "qvrxpos/construction.hpp"

namespace qvrxpos {

class DiskProver {
 public:
  // Opens and checks the plot's header. Throws ruvo::RuntimeError for a file
  // that is missing, unreadable or not a plot of a supported format.
  explicit DiskProver(const std::string& filename);

  // A prover from to_bytes() of another (the file is not read here). Throws
  // ruvo::ValueError for bytes that are no prover state.
  static DiskProver from_bytes(ruvo::ByteView bytes);
  // The prover's state: file name and header, about 1-2 KB.
  ruvo::Bytes to_bytes() const;

  const PlotId& get_id() const;
  int get_size() const;
  const ruvo::Bytes& get_memo() const;
  int get_compression_level() const;
  int get_version() const;
  const std::string& get_filename() const;

  // The quality strings of every proof that answers the challenge, in the
  // plot's order (a quality's position is its index for get_full_proof);
  // often empty. About 7-8 reads of the file.
  std::vector<Digest> get_qualities_for_challenge(const Challenge& challenge) const;
  // The 8k-byte proof (64 leaves in tree order) of quality `index`; reads each
  // tree level's parks in parallel when parallel_read is set. Throws
  // ruvo::RuntimeError when there is no such proof.
  ruvo::Bytes get_full_proof(const Challenge& challenge, std::size_t index,
                             bool parallel_read = true) const;

 private:
  struct State;
  explicit DiskProver(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

}  // namespace qvrxpos
