// The general connection's Handshake exchange over a scripted transport, on
// both sides: the version our answer carries for each kind of peer, the
// version warnings and whom they are about, the order of the checks (which
// failure a message that breaks several rules gets, and whether the peer
// was answered first), the case-sensitive network id, and what a finished
// handshake records.

#include "ruvo/server/ws_ruvo_connection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <boost/asio/io_context.hpp>

#include "ruvo/protocols/shared_protocol.hpp"
#include "support/io_test_loop.hpp"
#include "support/no_api.hpp"
#include "support/scripted_transport.hpp"

namespace ruvo::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using protocols::Handshake;
using protocols::Message;
using protocols::NodeType;
using quorvex::test::ScriptedTransport;
using T = protocols::ProtocolMessageTypes;

constexpr const char* kNetwork = "testnet";

// State "0" and the unknown code 9 are dropped, the repeated BASE listed once.
protocols::CapabilityPairs peer_capabilities() {
  return {{qvrx_rs::uint16(1), "1"}, {qvrx_rs::uint16(3), "0"}, {qvrx_rs::uint16(9), "1"}, {qvrx_rs::uint16(1), "1"}};
}

// The node type is a raw number so that a case can send one no NodeType has, such as 9. The
// software version, port 8555 and the capabilities are fixed, and the test body expects them back
// from the connection.
Message peer_handshake(std::string network, std::string protocol_version, std::uint8_t node_type,
                       T type = T::handshake) {
  const Handshake record{std::move(network), std::move(protocol_version), "peer 1.2", qvrx_rs::uint16(8555),
                         qvrx_rs::uint8(node_type), peer_capabilities()};
  Message message = protocols::make_msg(T::handshake, record);
  // Replaces the type after encoding, so a well-formed handshake record can travel under another
  // message type.
  message.type = qvrx_rs::uint8(protocols::message_type_value(type));
  return message;
}

// other_failure takes in both a ProtocolError with another code and any other standard exception,
// such as that for a record that does not decode.
enum class Outcome { completes, invalid_handshake, other_network, other_failure };

// The suite fills this by position, so a change in the order of the fields must be carried into
// each case.
struct HandshakeCase {
  const char* name;
  bool outbound;  // our side dialled (and speaks first)
  NodeType local_type;
  // Called once to deliver the message and, when the handshake completes, again to work out the
  // expected values, so it must give the same message each time.
  std::function<Message()> peer_message;  // empty: the socket closes instead
  Outcome outcome;
  // The accepting side: the protocol version our answer carries; nullopt
  // when the peer gets no answer.
  std::optional<std::string> answer_version;
  // A line the handshake logs; empty: no version warning at all.
  std::string warning;
};
// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// HandshakeCase. A failing case is then printed by its name.
void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

class HandshakeTest : public ::testing::TestWithParam<HandshakeCase> {
 protected:
  // The logger writes to a ring buffer that keeps the last 200 entries, which the test reads back
  // as text.
  HandshakeTest()
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200)),
        log_(std::make_shared<spdlog::logger>("test.ws_ruvo_connection", sink_)),
        transport_(std::make_shared<ScriptedTransport>(io_)) {
    // Lets each level through, so a missing mismatch line cannot be the result of level filtering.
    log_->set_level(spdlog::level::trace);
  }

  std::shared_ptr<WSRuvoConnection> make(bool is_outbound, NodeType local_type) {
    WSRuvoConnection::CreateArgs args;
    args.local_type = local_type;
    args.ws = transport_;
    // Passed as a plain pointer to a fixture member, so the fixture must outlive the connection's
    // use of it.
    args.api = &api_;
    args.server_port = 8444;
    args.log = log_;
    args.is_outbound = is_outbound;
    args.local_capabilities_for_handshake = {{qvrx_rs::uint16(1), "1"}};
    args.timings.close_grace = 20ms;
    return WSRuvoConnection::create(std::move(args));
  }

  std::string log_text() const { return quorvex::test::sink_text(*sink_, "\n"); }

  // Declared before transport_, which is constructed from it, and so destroyed after it. For the
  // same reason sink_ stands before log_.
  asio::io_context io_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  Logger log_;
  std::shared_ptr<ScriptedTransport> transport_;
  quorvex::test::NoApi api_{"test.ws_ruvo_connection.api"};
};

// One body serves all cases: it runs the handshake against a single scripted item, then checks the
// result, what was sent, what was logged and what the connection recorded.
TEST_P(HandshakeTest, ChecksAnswersAndRecords) {
  const HandshakeCase& c = GetParam();
  // Stays empty if the coroutine reaches neither the end of the handshake nor a handler, and an
  // empty value equals no expected outcome.
  std::optional<Outcome> outcome;
  // Lives outside the coroutine because its state is checked after the run has ended.
  std::shared_ptr<WSRuvoConnection> connection;
  quorvex::test::run_to_end(
      io_,
      [&]() -> asio::awaitable<void> {
        connection = make(c.outbound, c.local_type);
        // The peer's item is delivered before the handshake starts, on the dialling side too,
        // where the answer is thus in place before our own handshake has gone out.
        if (c.peer_message)
          transport_->deliver(c.peer_message());
        else
          transport_->deliver_item(WsItem{WsItemKind::closed, {}, std::nullopt, {}});
        try {
          co_await connection->perform_handshake(kNetwork, 8444, c.local_type);
          outcome = Outcome::completes;
        } catch (const util::ProtocolError& e) {
          // Handlers are tried in order, so the specific one stands before the general one. Only
          // the two codes the handshake promises get an outcome of their own.
          outcome = e.code() == util::Err::INVALID_HANDSHAKE        ? Outcome::invalid_handshake
                    : e.code() == util::Err::INCOMPATIBLE_NETWORK_ID ? Outcome::other_network
                                                                     : Outcome::other_failure;
        } catch (const std::exception&) {
          outcome = Outcome::other_failure;
        }
        // Closes after failures as well, since perform_handshake leaves that to its caller. It
        // stands after the handlers because co_await is not allowed inside a catch block.
        co_await connection->close();
      },
      30s);
  EXPECT_EQ(outcome, c.outcome);

  // What we sent: the dialling side its own handshake first, the accepting
  // side only its answer, and only once every check has passed.
  std::vector<Handshake> ours;
  for (const auto& message : transport_->sent) {
    EXPECT_EQ(message.type, protocols::message_type_value(T::handshake));
    ours.push_back(util::from_bytes<Handshake>(message.data));
  }
  // The dialler has spoken before it reads, so exactly one message is expected even when the
  // handshake fails. answer_version is not looked at on this side.
  if (c.outbound) {
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_EQ(ours[0].protocol_version, protocols::protocol_version(c.local_type));
  } else if (c.answer_version) {
    // An ASSERT, not an EXPECT, so that the test stops before indexing an empty vector.
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_EQ(ours[0].protocol_version, *c.answer_version);
  } else {
    EXPECT_TRUE(ours.empty());
  }
  // Whichever version was sent, the other fields describe our side: a wallet (type 6) that reaches
  // a full node is answered with 0.0.38, but with the full node's own type and port 8444.
  for (const auto& record : ours) {
    EXPECT_EQ(record.network_id, kNetwork);
    EXPECT_EQ(record.node_type, protocols::node_type_value(c.local_type));
    EXPECT_EQ(record.server_port, 8444);
    EXPECT_EQ(record.capabilities, (protocols::CapabilityPairs{{qvrx_rs::uint16(1), "1"}}));
  }

  if (c.warning.empty()) {
    EXPECT_THAT(log_text(), ::testing::Not(::testing::HasSubstr("protocol version mismatch")));
  } else {
    EXPECT_THAT(log_text(), ::testing::HasSubstr(c.warning));
  }

  // Read after close(), so tasks_started() must go on reporting true once the tasks have been
  // started.
  EXPECT_EQ(connection->tasks_started(), c.outcome == Outcome::completes);
  if (c.outcome == Outcome::completes) {
    // A completing case always has a peer message, so the call cannot meet an empty function here.
    const Handshake theirs = util::from_bytes<Handshake>(c.peer_message().data);
    EXPECT_EQ(connection->connection_type(), protocols::node_type_from_value(theirs.node_type.value()));
    EXPECT_EQ(connection->get_version(), "peer 1.2");
    EXPECT_EQ(connection->protocol_version(), VersionValue::parse(theirs.protocol_version));
    EXPECT_EQ(connection->peer_server_port(), 8555);
    EXPECT_EQ(connection->peer_capabilities(), std::vector<protocols::Capability>{protocols::Capability::BASE});
  } else {
    // Holds even where the peer was answered: with the version text "x.y" the failure must leave
    // the node type unset.
    EXPECT_FALSE(connection->connection_type().has_value());
  }
}

// A record that is no Handshake (its text length runs past the end).
Message not_a_handshake(T type) {
  // The type is free so that the order of checks shows: under respond_plots the accepting side
  // reports an invalid handshake, while the dialling side fails on the record.
  return Message{qvrx_rs::uint8(protocols::message_type_value(type)), std::nullopt, ruvo::Bytes{1, 2}};
}

// Each case name becomes part of the test's name, so names must be unique and made of letters,
// digits and underscores. Version 0.0.35 shows the warning rule: from a farmer (type 3) it differs
// from the 0.0.36 looked up for that type and is logged, yet the handshake completes; from a full
// node (type 1) the same text passes without a warning. A dialling harvester is compared by its
// own type, so its line says local_type=2.
INSTANTIATE_TEST_SUITE_P(
    BothSides, HandshakeTest,
    ::testing::Values(
        // Accepting side: the answer carries the version of the peer's kind.
        HandshakeCase{"inbound_wallet_is_answered_0_0_38", false, NodeType::FULL_NODE,
                      [] { return peer_handshake(kNetwork, "0.0.38", 6); }, Outcome::completes, "0.0.38", ""},
        HandshakeCase{"inbound_harvester_is_answered_0_0_36", false, NodeType::FARMER,
                      [] { return peer_handshake(kNetwork, "0.0.36", 2); }, Outcome::completes, "0.0.36", ""},
        HandshakeCase{"inbound_farmer_of_another_version_is_warned_about_and_answered", false, NodeType::FULL_NODE,
                      [] { return peer_handshake(kNetwork, "0.0.35", 3); }, Outcome::completes, "0.0.36",
                      "protocol version mismatch: remote_type=3 incoming=0.0.35 our=0.0.36"},
        HandshakeCase{"inbound_full_node_of_another_version_is_not_warned_about", false, NodeType::FULL_NODE,
                      [] { return peer_handshake(kNetwork, "0.0.35", 1); }, Outcome::completes, "0.0.36", ""},
        HandshakeCase{"inbound_network_id_in_other_letter_case", false, NodeType::FULL_NODE,
                      [] { return peer_handshake("Testnet", "0.0.36", 1); }, Outcome::other_network, std::nullopt,
                      ""},
        // Order: the type before the record, the network before the node
        // type, the node type before the answer, the version text after it.
        HandshakeCase{"inbound_other_type_is_refused_before_its_data_is_read", false, NodeType::FULL_NODE,
                      [] { return not_a_handshake(T::respond_plots); }, Outcome::invalid_handshake, std::nullopt,
                      ""},
        HandshakeCase{"inbound_handshake_type_with_a_bad_record", false, NodeType::FULL_NODE,
                      [] { return not_a_handshake(T::handshake); }, Outcome::other_failure, std::nullopt, ""},
        HandshakeCase{"inbound_other_network_before_unknown_node_type", false, NodeType::FULL_NODE,
                      [] { return peer_handshake("othernet", "0.0.36", 9); }, Outcome::other_network, std::nullopt,
                      ""},
        HandshakeCase{"inbound_unknown_node_type_gets_no_answer", false, NodeType::FULL_NODE,
                      [] { return peer_handshake(kNetwork, "0.0.36", 9); }, Outcome::other_failure, std::nullopt,
                      ""},
        HandshakeCase{"inbound_version_text_that_does_not_parse_fails_after_the_answer", false,
                      NodeType::FULL_NODE, [] { return peer_handshake(kNetwork, "x.y", 1); },
                      Outcome::other_failure, "0.0.36", ""},
        HandshakeCase{"inbound_socket_closed_before_anything", false, NodeType::FULL_NODE, nullptr,
                      Outcome::invalid_handshake, std::nullopt, ""},
        // Dialling side: our type's version; the record before its type.
        HandshakeCase{"outbound_harvester_warns_about_its_own_version", true, NodeType::HARVESTER,
                      [] { return peer_handshake(kNetwork, "0.0.35", 3); }, Outcome::completes, std::nullopt,
                      "protocol version mismatch: local_type=2 incoming=0.0.35 our=0.0.36"},
        HandshakeCase{"outbound_full_node_does_not_compare_versions", true, NodeType::FULL_NODE,
                      [] { return peer_handshake(kNetwork, "0.0.35", 1); }, Outcome::completes, std::nullopt, ""},
        HandshakeCase{"outbound_network_id_in_other_letter_case", true, NodeType::FULL_NODE,
                      [] { return peer_handshake("TESTNET", "0.0.36", 1); }, Outcome::other_network, std::nullopt,
                      ""},
        HandshakeCase{"outbound_other_type_with_a_bad_record_fails_on_the_record", true, NodeType::FULL_NODE,
                      [] { return not_a_handshake(T::respond_plots); }, Outcome::other_failure, std::nullopt, ""},
        HandshakeCase{"outbound_other_type_with_a_good_record", true, NodeType::FULL_NODE,
                      [] { return peer_handshake(kNetwork, "0.0.36", 1, T::respond_plots); },
                      Outcome::invalid_handshake, std::nullopt, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ruvo::server
