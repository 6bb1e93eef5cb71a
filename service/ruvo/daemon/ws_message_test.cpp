/*
 * These tests pin the exact text and field rules of the daemon link's envelope. Requests are built
 * both as a struct and as text, and since the id is random, a test first reads it back and then
 * places it in the expected string. Replies are checked through a table of incoming and expected
 * texts, so key order and spacing count as much as values. The last tests cover the liveness
 * answer and reading an envelope back from JSON.
 */
#include "ruvo/daemon/ws_message.hpp"

#include <set>

#include <gtest/gtest.h>

#include "base/error_kinds.hpp"

namespace ruvo::daemon {
namespace {

// Both halves are needed: the character search alone would accept an empty string, and the length
// alone would accept upper-case or non-hex characters.
bool is_request_id(const std::string& id) {
  return id.size() == 64 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(WsMessage, RequestTextHasSortedKeysSpacedSeparatorsAndAFreshId) {
  Json data = Json::object();
  data["zeta"] = 1;
  data["alpha"] = "\u00e9";  // reverse order in, sorted out; non-ASCII escaped
  const WsRpcMessage message = create_payload_dict("ping", data, "client", "daemon");
  ASSERT_TRUE(is_request_id(message.request_id)) << message.request_id;
  // This second call draws its own id, so the text cannot be compared with message.request_id; the
  // id is taken from the parsed text instead.
  const std::string text = create_payload("ping", data, "client", "daemon");
  const Json parsed = Json::parse(text);
  const std::string id = parsed["request_id"];
  EXPECT_TRUE(is_request_id(id));
  EXPECT_EQ(text, "{\"ack\": false, \"command\": \"ping\", \"data\": {\"alpha\": \"\\u00e9\", \"zeta\": 1}, "
                  "\"destination\": \"daemon\", \"origin\": \"client\", \"request_id\": \"" + id + "\"}");
}

TEST(WsMessage, TwoRequestsDifferOnlyInTheirId) {
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    WsRpcMessage m = create_payload_dict("x", std::nullopt, "o", "d");
    EXPECT_EQ(m.data, Json::object());
    ids.insert(m.request_id);
    // With the random part emptied, the rest of the envelope can be compared as one fixed string.
    m.request_id.clear();
    // dump() keeps the declared order because Json is an ordered map; only the text builders sort
    // keys.
    EXPECT_EQ(m.to_json().dump(), R"({"command":"x","ack":false,"data":{},"request_id":"","destination":"d","origin":"o"})");
  }
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(create_payload_dict("x", Json(nullptr), "o", "d").data, Json::object());
}

struct ResponseCase {
  const char* incoming;
  const char* expected;
};

// GoogleTest finds this overload through the argument's namespace and prints the incoming JSON
// when a case fails, instead of the struct's raw bytes.
void PrintTo(const ResponseCase& c, std::ostream* out) { *out << c.incoming; }

class FormatResponse : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(FormatResponse, CopiesCommandAndIdAndSwapsTheEnds) {
  const Json incoming = Json::parse(GetParam().incoming);
  // The data goes in as b, a and must come out as a, b.
  EXPECT_EQ(format_response(incoming, Json{{"b", 2}, {"a", 1}}), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatResponse,
    ::testing::Values(
        ResponseCase{R"({"command": "ping", "ack": false, "data": {"x": 1}, "request_id": "ab", "destination": "daemon", "origin": "client"})",
                     R"({"ack": true, "command": "ping", "data": {"a": 1, "b": 2}, "destination": "client", "origin": "daemon", "request_id": "ab"})"},
        // A reply answered again: swapped once more, still ack true.
        ResponseCase{R"({"command": "c", "ack": true, "request_id": "r", "destination": "client", "origin": "daemon"})",
                     R"({"ack": true, "command": "c", "data": {"a": 1, "b": 2}, "destination": "daemon", "origin": "client", "request_id": "r"})"},
        ResponseCase{R"({})",
                     R"({"ack": true, "command": "", "data": {"a": 1, "b": 2}, "destination": "", "origin": "", "request_id": ""})"},
        // Values of another kind are copied unchanged.
        ResponseCase{R"({"command": 7, "request_id": [1]})",
                     R"({"ack": true, "command": 7, "data": {"a": 1, "b": 2}, "destination": "", "origin": "", "request_id": [1]})"}));

TEST(WsMessage, AnswerToANonObjectIsATypeError) {
  for (const char* text : {"[1, 2]", "3", "\"text\"", "null"})
    EXPECT_THROW(format_response(Json::parse(text), Json::object()), ruvo::TypeError) << text;
}

TEST(WsMessage, PongIsANewMapEachTime) {
  Json first = pong();
  first["extra"] = 1;
  EXPECT_EQ(pong(), (Json{{"success", true}}));
}

TEST(WsMessage, ReadsAnEnvelopeAndRefusesAnIncompleteOne) {
  const WsRpcMessage sent = create_payload_dict("get_keys", Json{{"a", 1}}, "client", "daemon");
  const WsRpcMessage read = WsRpcMessage::from_json(sent.to_json());
  // The struct declares no equality operator, so the round trip is compared through the JSON form.
  EXPECT_EQ(read.to_json(), sent.to_json());
  Json missing = sent.to_json();
  // A missing "ack" must raise an error rather than fall back to the struct's default of false.
  missing.erase("ack");
  EXPECT_THROW(WsRpcMessage::from_json(missing), ruvo::TypeError);
  EXPECT_THROW(WsRpcMessage::from_json(Json::array()), ruvo::TypeError);
}

}  // namespace
}  // namespace ruvo::daemon
