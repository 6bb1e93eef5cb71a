#pragma once
// The general harvester vocabulary: the records that travel as the data of
// peer messages between a harvester and the farmer it serves, the records
// nested in them, SigningDataKind, and the plot-list sync records. (The pool
// link uses most of them as they are; it has forms of its own of
// PoolDifficulty, NewSignagePointHarvester and Plot, and of the records that
// hold them: see ruvo/pool/harvester_protocol.hpp.)
//
// Every record is an immutable streamable record: its fields written in
// declared order, with no tag or length of its own. Six plot-sync records
// have a text form of their own (`to_string`), which lists sizes of lists,
// not their entries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/bytes.hpp"
#include "qvrx_rs/bls/g1_element.hpp"
#include "qvrx_rs/bls/g2_element.hpp"
#include "qvrx_rs/records/proof_of_space.hpp"
#include "qvrx_rs/records/reward_chain_block.hpp"
#include "qvrx_rs/sized_bytes.hpp"
#include "qvrx_rs/sized_ints.hpp"
#include "ruvo/util/streamable.hpp"

namespace ruvo::protocols {

// ---- Plot-list sync ---------------------------------------------------------

// 24 bytes: three 8-byte big-endian integers.
struct PlotSyncIdentifier {
  qvrx_rs::uint64 timestamp;   // when the message was made, whole seconds since the epoch
  qvrx_rs::uint64 sync_id;     // the sync run
  qvrx_rs::uint64 message_id;  // position in the run, from 0
};
RUVO_STREAMABLE(PlotSyncIdentifier, timestamp, sync_id, message_id)

// 38 bytes.
struct PlotSyncStart {
  PlotSyncIdentifier identifier;
  bool initial;
  qvrx_rs::uint64 last_sync_id;
  qvrx_rs::uint32 plot_file_count;
  qvrx_rs::uint8 harvesting_mode;  // 1 CPU, 2 GPU
};
RUVO_STREAMABLE(PlotSyncStart, identifier, initial, last_sync_id, plot_file_count, harvesting_mode)

struct PlotSyncPathList {
  PlotSyncIdentifier identifier;
  std::vector<std::string> data;
  bool final;
};
RUVO_STREAMABLE(PlotSyncPathList, identifier, data, final)

struct Plot {
  std::string filename;
  qvrx_rs::uint8 size;
  qvrx_rs::bytes32 plot_id;
  std::optional<qvrx_rs::G1Element> pool_public_key;
  std::optional<qvrx_rs::bytes32> pool_contract_puzzle_hash;
  qvrx_rs::G1Element plot_public_key;
  qvrx_rs::uint64 file_size;
  qvrx_rs::uint64 time_modified;
  std::optional<qvrx_rs::uint8> compression_level;
};
RUVO_STREAMABLE(Plot, filename, size, plot_id, pool_public_key, pool_contract_puzzle_hash, plot_public_key, file_size,
                time_modified, compression_level)

struct PlotSyncPlotList {
  PlotSyncIdentifier identifier;
  std::vector<Plot> data;
  bool final;
};
RUVO_STREAMABLE(PlotSyncPlotList, identifier, data, final)

// 32 bytes.
struct PlotSyncDone {
  PlotSyncIdentifier identifier;
  qvrx_rs::uint64 duration;  // of the run's refresh, whole seconds
};
RUVO_STREAMABLE(PlotSyncDone, identifier, duration)

struct PlotSyncError {
  qvrx_rs::int16 code;
  std::string message;
  std::optional<PlotSyncIdentifier> expected_identifier;
};
RUVO_STREAMABLE(PlotSyncError, code, message, expected_identifier)

// 27 bytes without error.
struct PlotSyncResponse {
  PlotSyncIdentifier identifier;
  qvrx_rs::int16 message_type;  // the number of the answered message type
  std::optional<PlotSyncError> error;
};
RUVO_STREAMABLE(PlotSyncResponse, identifier, message_type, error)

// "PlotSyncStart: identifier {...}, initial True, last_sync_id 0, ..." and
// the like.
std::string to_string(const PlotSyncStart& record);
std::string to_string(const PlotSyncPathList& record);
std::string to_string(const PlotSyncPlotList& record);
std::string to_string(const PlotSyncDone& record);
std::string to_string(const PlotSyncError& record);
std::string to_string(const PlotSyncResponse& record);

// ---- Harvester messages -------------------------------------------------------

// 48 bytes.
struct PoolDifficulty {
  qvrx_rs::uint64 difficulty;
  qvrx_rs::uint64 sub_slot_iters;
  qvrx_rs::bytes32 pool_contract_puzzle_hash;
};
RUVO_STREAMABLE(PoolDifficulty, difficulty, sub_slot_iters, pool_contract_puzzle_hash)

struct HarvesterHandshake {
  std::vector<qvrx_rs::G1Element> farmer_public_keys;
  std::vector<qvrx_rs::G1Element> pool_public_keys;
};
RUVO_STREAMABLE(HarvesterHandshake, farmer_public_keys, pool_public_keys)

struct NewSignagePointHarvester {
  qvrx_rs::bytes32 challenge_hash;
  qvrx_rs::uint64 difficulty;
  qvrx_rs::uint64 sub_slot_iters;
  qvrx_rs::uint8 signage_point_index;
  qvrx_rs::bytes32 sp_hash;
  std::vector<PoolDifficulty> pool_difficulties;
  qvrx_rs::uint8 filter_prefix_bits;
};
RUVO_STREAMABLE(NewSignagePointHarvester, challenge_hash, difficulty, sub_slot_iters, signage_point_index, sp_hash,
                pool_difficulties, filter_prefix_bits)

// 4 bytes.
struct ProofOfSpaceFeeInfo {
  qvrx_rs::uint32 applied_fee_threshold;
};
RUVO_STREAMABLE(ProofOfSpaceFeeInfo, applied_fee_threshold)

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

// An integer enumeration (no member has the value 0).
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
std::optional<SigningDataKind> signing_data_kind_from_value(std::int64_t value);
std::optional<SigningDataKind> signing_data_kind_from_name(std::string_view name);
std::string_view signing_data_kind_name(SigningDataKind kind);

struct SignatureRequestSourceData {
  qvrx_rs::uint8 kind;  // a SigningDataKind value
  ruvo::Bytes data;
};
RUVO_STREAMABLE(SignatureRequestSourceData, kind, data)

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
RUVO_STREAMABLE(RespondSignatures, plot_identifier, challenge_hash, sp_hash, local_pk, farmer_pk, message_signatures,
                include_source_signature_data, farmer_reward_address_override)

// No fields: its binary form is empty.
struct RequestPlots {};
RUVO_STREAMABLE(RequestPlots)

struct RespondPlots {
  std::vector<Plot> plots;
  std::vector<std::string> failed_to_open_filenames;
  std::vector<std::string> no_key_filenames;
};
RUVO_STREAMABLE(RespondPlots, plots, failed_to_open_filenames, no_key_filenames)

}  // namespace ruvo::protocols
