#pragma once
// The records of the pool link: what the pool server and the harvester send
// each other as message payloads (the pool's handshake, signage points,
// signature and plot-list requests and plot-sync answers; the harvester's
// proofs, signatures, plot lists and plot-sync messages).
//
// Most of them are byte for byte the farmer link's records and are those very
// types (ruvo/protocols/harvester_protocol.hpp); the pool's own forms below
// are the ones whose layout differs, and the records that hold them.
//
// Binary form: the fields in declared order, nothing between them (see
// ruvo/util/streamable.hpp); parsing a payload must consume every byte. Six
// plot-sync records have text forms of their own (to_string), meant for log
// lines; every other record uses the general text form util::to_text.
//
// Records are immutable values once built: copy them freely and share them
// between threads without a lock.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qvrx_rs/bls/g1_element.hpp"
#include "qvrx_rs/sized_bytes.hpp"
#include "qvrx_rs/sized_ints.hpp"
#include "ruvo/protocols/harvester_protocol.hpp"
#include "ruvo/util/pyrepr.hpp"
#include "ruvo/util/streamable.hpp"

namespace ruvo::pool {

// ---- Shared with the farmer link --------------------------------------------

using protocols::HarvesterHandshake;          // the keys whose plots are farmed
using protocols::NewProofOfSpace;             // plot_identifier: 64 hex digits of quality, then the plot's path
using protocols::ProofOfSpaceFeeInfo;
using protocols::RequestPlots;
using protocols::RequestSignatures;           // message_data and rc_block_unfinished are decoded and not used
using protocols::RespondSignatures;           // one (message, signature) pair per requested message, in order
using protocols::SignatureRequestSourceData;
using protocols::SigningDataKind;             // the harvester neither makes nor reads these codes
using protocols::PlotSyncDone;
using protocols::PlotSyncError;
using protocols::PlotSyncIdentifier;
using protocols::PlotSyncPathList;            // payload of plot_sync_removed, _invalid, _keys_missing and _duplicates
using protocols::PlotSyncStart;
using protocols::to_string;

// ---- The pool's own forms -----------------------------------------------------

// The pool's own difficulty with the sub-slot iterations that belong to it
// (16 bytes; the farmer link's form adds a contract puzzle hash).
struct PoolDifficulty {
  qvrx_rs::uint64 difficulty;
  qvrx_rs::uint64 sub_slot_iters;
};
RUVO_STREAMABLE(PoolDifficulty, difficulty, sub_slot_iters)

// One signage point (83 bytes, 99 with a pool difficulty). When
// pool_difficulties is present and `difficulty` is greater than its
// difficulty, lookups use the pool's pair instead of fields 2 and 3.
// (The farmer link carries a list of its own PoolDifficulty here.)
struct NewSignagePointHarvester {
  qvrx_rs::bytes32 challenge_hash;
  qvrx_rs::uint64 difficulty;
  qvrx_rs::uint64 sub_slot_iters;
  qvrx_rs::uint8 signage_point_index;
  qvrx_rs::bytes32 sp_hash;
  std::optional<PoolDifficulty> pool_difficulties;  // at most one, despite the name
  qvrx_rs::uint8 filter_prefix_bits;                // leading zero bits the plot filter demands
};
RUVO_STREAMABLE(NewSignagePointHarvester, challenge_hash, difficulty, sub_slot_iters, signage_point_index, sp_hash,
                pool_difficulties, filter_prefix_bits)

// The description of one loaded plot. The pool public key is required: a plot
// of the contract form cannot be described. (The farmer link's form has the
// key optional and a contract puzzle hash after it.)
struct Plot {
  std::string filename;
  qvrx_rs::uint8 size;
  qvrx_rs::bytes32 plot_id;
  qvrx_rs::G1Element pool_public_key;
  qvrx_rs::G1Element plot_public_key;
  qvrx_rs::uint64 file_size;
  qvrx_rs::uint64 time_modified;  // whole seconds since the epoch
  std::optional<qvrx_rs::uint8> compression_level;
};
RUVO_STREAMABLE(Plot, filename, size, plot_id, pool_public_key, plot_public_key, file_size, time_modified,
                compression_level)

// Differs from the farmer link's by its Plot entries.
struct RespondPlots {
  std::vector<Plot> plots;
  std::vector<std::string> failed_to_open_filenames;
  std::vector<std::string> no_key_filenames;
};
RUVO_STREAMABLE(RespondPlots, plots, failed_to_open_filenames, no_key_filenames)

// Differs from the farmer link's by its Plot entries.
struct PlotSyncPlotList {
  PlotSyncIdentifier identifier;
  std::vector<Plot> data;
  bool final;
};
RUVO_STREAMABLE(PlotSyncPlotList, identifier, data, final)

// The farmer link's layout, kept a type of its own: the plot-list sync takes
// either form of answer and tells them apart by type.
struct PlotSyncResponse {
  PlotSyncIdentifier identifier;
  qvrx_rs::int16 message_type;  // the answered message's type code
  std::optional<PlotSyncError> error;
};
RUVO_STREAMABLE(PlotSyncResponse, identifier, message_type, error)

// "PlotSyncPlotList: identifier {'message_id': 0, 'sync_id': 7, 'timestamp':
// 9}, count 2, final True" and the like, as the shared records' forms.

inline std::string to_string(const PlotSyncPlotList& record) {
  return "PlotSyncPlotList: identifier " + util::to_text(record.identifier) + ", count " +
         std::to_string(record.data.size()) + ", final " + std::string(util::py_bool(record.final));
}

inline std::string to_string(const PlotSyncResponse& record) {
  return "PlotSyncResponse: identifier " + util::to_text(record.identifier) + ", message_type " +
         qvrx_rs::to_string(record.message_type) + ", error " +
         (record.error ? to_string(*record.error) : std::string(util::kPyNone));
}

}  // namespace ruvo::pool
