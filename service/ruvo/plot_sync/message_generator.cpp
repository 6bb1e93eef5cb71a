/*
 * Turns a queued plot-sync entry into the record that is sent, and into readable text. The variant
 * in args decides everything: each visit picks the branch for the alternative held, so the record
 * kind, its name and its printed arguments stay in step. generate() reads the clock it is given
 * and leaves the entry unchanged, so it can be called again for a resend; its payload then goes to
 * to_message() or payload_text().
 */
#include "ruvo/plot_sync/message_generator.hpp"

#include <chrono>
#include <cmath>

#include "ruvo/util/pyrepr.hpp"
#include "ruvo/util/streamable.hpp"

namespace ruvo::plot_sync {

double system_wall_clock() {
  using namespace std::chrono;
  // A duration<double> without a period counts in seconds, so the fraction survives the
  // conversion.
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

namespace {

// Merges several lambdas into one visitor by inheriting their call operators. An alternative
// without a matching lambda fails to compile, so a new kind of arguments cannot be forgotten here.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string bool_text(bool value) { return std::string(util::py_bool(value)); }

}  // namespace

std::string MessageGenerator::payload_type() const {
  return std::visit(Overloaded{
                        [](const StartArgs&) { return std::string("PlotSyncStart"); },
                        [](const PlotListArgs&) { return std::string("PlotSyncPlotList"); },
                        [](const PathListArgs&) { return std::string("PlotSyncPathList"); },
                        [](const DoneArgs&) { return std::string("PlotSyncDone"); },
                    },
                    args);
}

std::pair<pool::PlotSyncIdentifier, Payload> MessageGenerator::generate(const WallClock& now) const {
  // 1700000000.9 becomes 1700000000, so two sends within the same second carry the same timestamp.
  const double seconds = std::trunc(now());
  pool::PlotSyncIdentifier identifier{qvrx_rs::uint64(seconds), sync_id, message_id};
  Payload payload = std::visit(
      Overloaded{
          [&](const StartArgs& a) -> Payload {
            // The lambdas name Payload as their return type because std::visit needs one common
            // type, while each builds a different record. The checked conversions happen here,
            // before any result is returned.
            return pool::PlotSyncStart{identifier, a.initial, qvrx_rs::uint64(a.last_sync_id),
                                            qvrx_rs::uint32(a.plot_file_count),
                                            qvrx_rs::uint8(a.harvesting_mode)};
          },
          [&](const PlotListArgs& a) -> Payload { return pool::PlotSyncPlotList{identifier, a.data, a.final}; },
          [&](const PathListArgs& a) -> Payload { return pool::PlotSyncPathList{identifier, a.data, a.final}; },
          [&](const DoneArgs& a) -> Payload { return pool::PlotSyncDone{identifier, qvrx_rs::uint64(a.duration)}; },
      },
      args);
  return {identifier, std::move(payload)};
}

std::string MessageGenerator::text() const {
  const std::string arguments = std::visit(
      Overloaded{
          [](const StartArgs& a) {
            return "initial=" + bool_text(a.initial) + ", last_sync_id=" + std::to_string(a.last_sync_id) +
                   ", plot_file_count=" + std::to_string(a.plot_file_count) +
                   ", harvesting_mode=" + std::to_string(a.harvesting_mode);
          },
          [](const PlotListArgs& a) {
            return "data=[" + std::to_string(a.data.size()) + " plots], final=" + bool_text(a.final);
          },
          [](const PathListArgs& a) {
            return "data=[" + std::to_string(a.data.size()) + " entries], final=" + bool_text(a.final);
          },
          [](const DoneArgs& a) { return "duration=" + std::to_string(a.duration); },
      },
      args);
  return "MessageGenerator(sync_id=" + qvrx_rs::to_string(sync_id) +
         ", message_type=" + std::string(protocols::message_type_name(message_type)) +
         ", message_id=" + qvrx_rs::to_string(message_id) + ", payload_type=" + payload_type() + ", args=(" +
         arguments + "))";
}

// The type is passed separately because the record does not determine it: a path list serves both
// plot_sync_invalid and plot_sync_removed.
protocols::Message to_message(protocols::ProtocolMessageTypes message_type, const Payload& payload) {
  return std::visit([&](const auto& record) { return protocols::make_msg(message_type, record); }, payload);
}

std::string payload_text(const Payload& payload) {
  return std::visit([](const auto& record) { return pool::to_string(record); }, payload);
}

}  // namespace ruvo::plot_sync
