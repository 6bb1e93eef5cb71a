/*
 * Runs WebService against a local test server and checks what is sent, how replies are decoded,
 * how requests fail and which URLs are accepted. The tests that need a particular answer set it in
 * h.web first, then send through h.service and wait for the callback. The URL checks send no
 * request.
 */
#include "ui/core/web_service.hpp"

#include <gmock/gmock.h>

#include "ui/test/fakes.hpp"

namespace quorvex::ui {
namespace {

using quorvex::test::WebServiceDouble;
using test::Harness;
using test::waitUntil;

// The outer optional tells whether done ran within 8000 ms, the inner one whether it brought an
// object. Tests must check the outer one before they read the inner one.
std::optional<std::optional<QJsonObject>> postAndWait(Harness& h, const QString& path, const Fields& fields) {
  std::optional<std::optional<QJsonObject>> result;
  h.service->post(path, fields, [&](std::optional<QJsonObject> reply) { result = reply; });
  waitUntil([&] { return result.has_value(); }, 8000);
  return result;
}

TEST(WebService, PostsOneJsonObjectOfStringsInOrder) {
  Harness h;
  h.replyJson("/api/signin", R"({"success": true})");
  // username must stay ahead of apikey, though a QJsonObject would sort apikey first. The values
  // also cover escaped quotes, a non-ASCII letter sent as raw UTF-8 and an empty string that is
  // still sent.
  const auto result = postAndWait(h, "/api/signin", {{"username", "Zoë \"z\""}, {"apikey", ""}});
  ASSERT_TRUE(result && *result);
  const auto requests = h.web.requestsTo("/api/signin");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json; charset=UTF-8");
  EXPECT_EQ(requests[0].body, "{\"username\":\"Zo\xc3\xab \\\"z\\\"\",\"apikey\":\"\"}");
}

struct DecodeCase {
  // Lets the test framework print a case by its name instead of its raw bytes.
  friend void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.name; }
  const char* name;
  int status;
  const char* contentType;
  std::string body;
  bool accepted;
};

class WebServiceDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(WebServiceDecoding, DecodesTheReplyAsTheContentTypeSays) {
  const DecodeCase& c = GetParam();
  Harness h;
  WebServiceDouble::Reply reply;
  reply.status = c.status;
  reply.contentType = c.contentType;
  reply.body = c.body;
  h.web.setReply("/api/x", reply);
  const auto result = postAndWait(h, "/api/x", {});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->has_value(), c.accepted);
}

// The byte E9 appears in three cases: text/plain falls back to Latin-1 and a declared ISO-8859-1
// decodes it too, but plain application/json fails, since a quote cannot continue the UTF-8
// sequence that E9 begins.
INSTANTIATE_TEST_SUITE_P(
    Replies, WebServiceDecoding,
    ::testing::Values(
        DecodeCase{"json", 200, "application/json", R"({"a":"b"})", true},
        // The status is not examined: a 500 with a JSON object is a reply.
        DecodeCase{"status500", 500, "application/json", R"({"success":true})", true},
        DecodeCase{"html", 200, "text/html", "<html><body>oops</body></html>", false},
        DecodeCase{"latin1", 200, "text/plain", "{\"a\":\"\xe9\"}", true},
        DecodeCase{"badUtf8", 200, "application/json", "{\"a\":\"\xe9\"}", false},
        DecodeCase{"declaredLatin1", 200, "application/json; charset=ISO-8859-1", "{\"a\":\"\xe9\"}", true},
        DecodeCase{"unknownCharset", 200, "application/json; charset=x-none", "{}", false},
        DecodeCase{"array", 200, "application/json", "[1,2]", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WebService, ASilentServerEndsTheRequestWithinItsTimeLimit) {
  Harness h;
  WebServiceDouble::Reply slow;
  // The delay of 20000 ms exceeds the 8000 ms that postAndWait() allows, so a result in time must
  // come from the client's own limit, which has to act in under 6000 ms.
  slow.delay = std::chrono::milliseconds(20000);
  h.web.setReply("/api/signin", slow);
  QElapsedTimer timer;
  timer.start();
  test::QtMessageCapture messages;
  const auto result = postAndWait(h, "/api/signin", {});
  ASSERT_TRUE(result.has_value()) << "the request never ended";
  EXPECT_FALSE(result->has_value());
  EXPECT_LT(timer.elapsed(), 6000);
  EXPECT_THAT(messages.lines(), ::testing::IsEmpty()) << "a request that ran out of time printed on the console";
}

TEST(WebService, NoServerIsAFailure) {
  Harness h;
  // Declared after h, so it is destroyed before the client it borrows.
  WebService nowhere(h.client.get(), "http://127.0.0.1:1");
  std::optional<std::optional<QJsonObject>> result;
  nowhere.post("/api/signin", {}, [&](std::optional<QJsonObject> reply) { result = reply; });
  ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
  EXPECT_FALSE(result->has_value());
}

TEST(WebService, TrustsDownloadsOnlyFromItsOwnHostOverHttps) {
  Harness h;
  WebService real(h.client.get(), "https://www.quorvex.net");
  EXPECT_TRUE(real.isTrustedDownload(QUrl("https://www.quorvex.net/download/Quorvex_Setup.exe")));
  EXPECT_FALSE(real.isTrustedDownload(QUrl("http://www.quorvex.net/download/Quorvex_Setup.exe")));
  EXPECT_FALSE(real.isTrustedDownload(QUrl("https://evil.example/Quorvex_Setup.exe")));
  // Same host and scheme, but port 8443 is not the 443 that the base implies.
  EXPECT_FALSE(real.isTrustedDownload(QUrl("https://www.quorvex.net:8443/Quorvex_Setup.exe")));
  // A loopback test service may use its own scheme, on its own port only.
  const QString base = QString::fromStdString(h.web.baseUrl());
  EXPECT_TRUE(h.service->isTrustedDownload(QUrl(base + "/setup.exe")));
  EXPECT_FALSE(h.service->isTrustedDownload(QUrl("http://127.0.0.1:1/setup.exe")));
  EXPECT_TRUE(isSafeWebLink(QUrl("https://news.example/item")));
  EXPECT_FALSE(isSafeWebLink(QUrl("http://news.example/item")));
  EXPECT_FALSE(isSafeWebLink(QUrl("file:///etc/passwd")));
}

}  // namespace
}  // namespace quorvex::ui
