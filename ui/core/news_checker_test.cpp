/*
 * Runs the news check against a fake web service, preferences and presenter, and looks at the
 * stored id, the number of cards and the request body. The table covers replies that are ignored,
 * stored without a card, or stored and shown; the last test presses the card's button.
 */
#include "ui/core/news_checker.hpp"

#include <gmock/gmock.h>

#include "ui/test/fakes.hpp"

namespace quorvex::ui {
namespace {

using test::Harness;
using test::waitUntil;

// Waits until done has run, so the results can be read right after it returns.
void check(NewsChecker& news) {
  bool done = false;
  news.check([&] { done = true; });
  ASSERT_TRUE(waitUntil([&] { return done; }));
}

struct NewsCase {
  friend void PrintTo(const NewsCase& c, std::ostream* out) { *out << c.name; }
  const char* name;
  const char* reply;
  const char* storedBefore;  // nullptr: absent
  const char* storedAfter;   // nullptr: absent
  int cards;
};

class News : public ::testing::TestWithParam<NewsCase> {};

TEST_P(News, StoresAndShowsAsTheReplySays) {
  const NewsCase& c = GetParam();
  Harness h;
  if (c.storedBefore) h.preferences.setValue("newsID", c.storedBefore);
  h.replyJson("/api/news", c.reply);
  NewsChecker news(h.context);
  check(news);
  const auto stored = h.preferences.text("newsID");
  if (c.storedAfter) {
    EXPECT_EQ(stored, QString(c.storedAfter));
  } else {
    EXPECT_FALSE(stored.has_value());
  }
  EXPECT_EQ(h.presenter.newsCards.size(), c.cards);
  const QJsonObject body = test::bodyOf(h.web.requestsTo("/api/news")[0]);
  EXPECT_EQ(body.value("ext").toString(), "exe");
  EXPECT_EQ(body.value("version").toString(), "1.0.5");
}

// The number 7 is no string id, so nothing is stored. noTitle has a new id, so 8 is stored, but
// the missing title means no card.
INSTANTIATE_TEST_SUITE_P(
    Replies, News,
    ::testing::Values(
        NewsCase{"emptyId", R"({"id":""})", nullptr, nullptr, 0},
        NewsCase{"sameId", R"({"id":"7","title":"T","action":"A","url":"https://x.example/"})", "7", "7", 0},
        NewsCase{"numberId", R"({"id":7,"title":"T","action":"A","url":"https://x.example/"})", nullptr, nullptr, 0},
        NewsCase{"noTitle", R"({"id":"8","action":"A","url":"https://x.example/"})", nullptr, "8", 0},
        NewsCase{"fresh", R"({"id":"9","title":"T","action":"A","url":"https://x.example/"})", "7", "9", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NewsCard, OpensOnlyHttpsPagesAndClosesNoRoute) {
  Harness h;
  h.replyJson("/api/news", R"({"id":"1","title":"T","action":"Read","url":"https://news.example/1"})");
  NewsChecker news(h.context);
  check(news);
  ASSERT_TRUE(h.presenter.newsAction);
  h.presenter.newsAction();
  ASSERT_EQ(h.urls.opened.size(), 1u);
  EXPECT_EQ(h.urls.opened[0].toString(), "https://news.example/1");
  EXPECT_EQ(h.presenter.homeClosed, 0);

  // The id has to differ from the stored 1, or the check would end before making a new card. Its
  // javascript link is refused when pressed, so the count of opened pages stays 1.
  h.replyJson("/api/news", R"j({"id":"2","title":"T","action":"Read","url":"javascript:alert(1)"})j");
  check(news);
  h.presenter.newsAction();
  EXPECT_EQ(h.urls.opened.size(), 1u);
}

}  // namespace
}  // namespace quorvex::ui
