#pragma once
// The records of the pool link: what the pool server and the harvester send
// each other as message payloads (the pool's handshake, signage points,
// signature and plot-list requests and plot-sync answers; the harvester's
// proofs, signatures, plot lists and plot-sync messages).
//
// Binary form: the fields in declared order, nothing between them (see
// ruvo/util/streamable.hpp); parsing a payload must consume every byte. Six
// plot-sync records have text forms of their own (to_string below), meant for
// log lines; every other record uses the general text form util::to_text.
//
// This header is self-contained (no .cpp), so that the plot-list sync, a
// package below this one, can build and read the same records without linking
// ruvo_pool. Records are immutable values once built: copy them freely and
// share them between threads without a lock.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "qvrx_rs/bls/g1_element.hpp"
#include "qvrx_rs/bls/g2_element.hpp"
#include "qvrx_rs/records/proof_of_space.hpp"
#include "qvrx_rs/records/reward_chain_block.hpp"
#include "qvrx_rs/sized_bytes.hpp"
#include "qvrx_rs/sized_ints.hpp"
#include "ruvo/util/pyrepr.hpp"
#include "ruvo/util/streamable.hpp"

namespace ruvo::pool {

// The pool's own difficulty with the sub-slot iterations that belong to it
// (16 bytes).
struct PoolDifficulty {
  qvrx_rs::uint64 difficulty;
  qvrx_rs::uint64 sub_slot_iters;
};
RUVO_STREAMABLE(PoolDifficulty, difficulty, sub_slot_iters)

// The pool opens its work on a connection: the keys whose plots are farmed.
struct HarvesterHandshake {
  std::vector<qvrx_rs::G1Element> farmer_public_keys;
  std::vector<qvrx_rs::G1Element> pool_public_keys;
};
RUVO_STREAMABLE(HarvesterHandshake, farmer_public_keys, pool_public_keys)

// One signage point (83 bytes, 99 with a pool difficulty). When
// pool_difficulties is present and `difficulty` is greater than its
// difficulty, lookups use the pool's pair instead of fields 2 and 3.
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

struct ProofOfSpaceFeeInfo {
  qvrx_rs::uint32 applied_fee_threshold;
};
RUVO_STREAMABLE(ProofOfSpaceFeeInfo, applied_fee_threshold)

// One proof found. plot_identifier is the quality string as 64 lower-case hex
// digits followed at once by the plot file's resolved path; the pool hands it
// back in its signature requests. This harvester sends
// include_source_signature_data false and the two optional fields absent.
struct NewProofOfSpace {
  qvrx_rs::bytes32 challenge_hash;
  qvrx_rs::bytes32 sp_hash;
  std::string plot_identifier;
  qvrx_rs::ProofOfSpace proof;
  qvrx_rs::uint8 signage_point_index;
  bool include_source_signature_data;
  std::optional<qvrx_rs::bytes32> farmer_reward_address_override;
  std::optional<ProofOfSpaceFeeInfo> fee_info;
};
RUVO_STREAMABLE(NewProofOfSpace, challenge_hash, sp_hash, plot_identifier, proof, signage_point_index,
                include_source_signature_data, farmer_reward_address_override, fee_info)

// The pool's codes of SignatureRequestSourceData.kind; the harvester neither
// makes nor reads them.
enum class SigningDataKind : std::uint8_t {
  FOLIAGE_BLOCK_DATA = 1,
  FOLIAGE_TRANSACTION_BLOCK = 2,
  CHALLENGE_CHAIN_VDF = 3,
  REWARD_CHAIN_VDF = 4,
  CHALLENGE_CHAIN_SUB_SLOT = 5,
  REWARD_CHAIN_SUB_SLOT = 6,
  PARTIAL = 7,
};
RUVO_STREAMABLE_ENUM(SigningDataKind, qvrx_rs::uint8, FOLIAGE_BLOCK_DATA, FOLIAGE_TRANSACTION_BLOCK,
                     CHALLENGE_CHAIN_VDF, REWARD_CHAIN_VDF, CHALLENGE_CHAIN_SUB_SLOT, REWARD_CHAIN_SUB_SLOT, PARTIAL)

struct SignatureRequestSourceData {
  qvrx_rs::uint8 kind;  // a SigningDataKind code
  ruvo::Bytes data;
};
RUVO_STREAMABLE(SignatureRequestSourceData, kind, data)

// The pool asks for signatures with the keys of a plot that sent a proof.
// message_data and rc_block_unfinished are decoded and not used.
struct RequestSignatures {
  std::string plot_identifier;
  qvrx_rs::bytes32 challenge_hash;
  qvrx_rs::bytes32 sp_hash;
  std::vector<qvrx_rs::bytes32> messages;
  std::optional<std::vector<std::optional<SignatureRequestSourceData>>> message_data;
  std::optional<qvrx_rs::RewardChainBlockUnfinished> rc_block_unfinished;
};
RUVO_STREAMABLE(RequestSignatures, plot_identifier, challenge_hash, sp_hash, messages, message_data,
                rc_block_unfinished)

// The answer: one (message, signature) pair per requested message, in order.
struct RespondSignatures {
  std::string plot_identifier;
  qvrx_rs::bytes32 challenge_hash;
  qvrx_rs::bytes32 sp_hash;
  qvrx_rs::G1Element local_pk;
  qvrx_rs::G1Element farmer_pk;
  std::vector<std::tuple<qvrx_rs::bytes32, qvrx_rs::G2Element>> message_signatures;
  bool include_source_signature_data;
  std::optional<qvrx_rs::bytes32> farmer_reward_address_override;
};
RUVO_STREAMABLE(RespondSignatures, plot_identifier, challenge_hash, sp_hash, local_pk, farmer_pk,
                message_signatures, include_source_signature_data, farmer_reward_address_override)

// The description of one loaded plot. The pool public key is required: a plot
// of the contract form cannot be described.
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

// No fields; its binary form is empty.
struct RequestPlots {};
RUVO_STREAMABLE(RequestPlots)

struct RespondPlots {
  std::vector<Plot> plots;
  std::vector<std::string> failed_to_open_filenames;
  std::vector<std::string> no_key_filenames;
};
RUVO_STREAMABLE(RespondPlots, plots, failed_to_open_filenames, no_key_filenames)

// The first field of every plot-sync message (24 bytes).
struct PlotSyncIdentifier {
  qvrx_rs::uint64 timestamp;   // whole seconds since the epoch when generated
  qvrx_rs::uint64 sync_id;     // the sync run
  qvrx_rs::uint64 message_id;  // counted from 0 within the run
};
RUVO_STREAMABLE(PlotSyncIdentifier, timestamp, sync_id, message_id)

struct PlotSyncStart {
  PlotSyncIdentifier identifier;
  bool initial;
  qvrx_rs::uint64 last_sync_id;
  qvrx_rs::uint32 plot_file_count;
  qvrx_rs::uint8 harvesting_mode;  // 1 CPU, 2 GPU
};
RUVO_STREAMABLE(PlotSyncStart, identifier, initial, last_sync_id, plot_file_count, harvesting_mode)

// Payload of plot_sync_removed, _invalid, _keys_missing and _duplicates.
struct PlotSyncPathList {
  PlotSyncIdentifier identifier;
  std::vector<std::string> data;
  bool final;
};
RUVO_STREAMABLE(PlotSyncPathList, identifier, data, final)

struct PlotSyncPlotList {
  PlotSyncIdentifier identifier;
  std::vector<Plot> data;
  bool final;
};
RUVO_STREAMABLE(PlotSyncPlotList, identifier, data, final)

struct PlotSyncDone {
  PlotSyncIdentifier identifier;
  qvrx_rs::uint64 duration;  // whole seconds
};
RUVO_STREAMABLE(PlotSyncDone, identifier, duration)

struct PlotSyncError {
  qvrx_rs::int16 code;  // the pool's; not interpreted
  std::string message;
  std::optional<PlotSyncIdentifier> expected_identifier;
};
RUVO_STREAMABLE(PlotSyncError, code, message, expected_identifier)

struct PlotSyncResponse {
  PlotSyncIdentifier identifier;
  qvrx_rs::int16 message_type;  // the answered message's type code
  std::optional<PlotSyncError> error;
};
RUVO_STREAMABLE(PlotSyncResponse, identifier, message_type, error)

// ---- Text forms of the plot-sync records ------------------------------------
// "PlotSyncStart: identifier {'message_id': 0, 'sync_id': 7, 'timestamp': 9},
// initial True, ..." and the like: fixed pieces and values, lists shown by
// their entry count, the error message inserted unquoted.

inline std::string to_string(const PlotSyncStart& record) {
  return "PlotSyncStart: identifier " + util::to_text(record.identifier) + ", initial " +
         std::string(util::py_bool(record.initial)) + ", last_sync_id " + qvrx_rs::to_string(record.last_sync_id) +
         ", plot_file_count " + qvrx_rs::to_string(record.plot_file_count) + ", harvesting_mode " +
         qvrx_rs::to_string(record.harvesting_mode);
}

inline std::string to_string(const PlotSyncPathList& record) {
  return "PlotSyncPathList: identifier " + util::to_text(record.identifier) + ", count " +
         std::to_string(record.data.size()) + ", final " + std::string(util::py_bool(record.final));
}

inline std::string to_string(const PlotSyncPlotList& record) {
  return "PlotSyncPlotList: identifier " + util::to_text(record.identifier) + ", count " +
         std::to_string(record.data.size()) + ", final " + std::string(util::py_bool(record.final));
}

inline std::string to_string(const PlotSyncDone& record) {
  return "PlotSyncDone: identifier " + util::to_text(record.identifier) + ", duration " +
         qvrx_rs::to_string(record.duration);
}

inline std::string to_string(const PlotSyncError& record) {
  return "PlotSyncError: code " + qvrx_rs::to_string(record.code) + ", message " + record.message +
         ", expected_identifier " +
         (record.expected_identifier ? util::to_text(*record.expected_identifier) : std::string(util::kPyNone));
}

inline std::string to_string(const PlotSyncResponse& record) {
  return "PlotSyncResponse: identifier " + util::to_text(record.identifier) + ", message_type " +
         qvrx_rs::to_string(record.message_type) + ", error " +
         (record.error ? to_string(*record.error) : std::string(util::kPyNone));
}

}  // namespace ruvo::pool
