/*
 * Posts the app version and compares the reply's id with the stored one; a new string id is stored
 * and may lead to a card. Each path of the reply handler calls done once, even after the checker
 * is destroyed.
 */
#include "ui/core/news_checker.hpp"

#include <QPointer>

namespace quorvex::ui {

void NewsChecker::check(std::function<void()> done) {
  const QString storedId = context_.preferences->text("newsID").value_or(QString());
  QPointer<NewsChecker> self(this);
  context_.webService->post(
      "/api/news", {{"ext", "exe"}, {"version", context_.session.appVersion}},
      [self, storedId, done = std::move(done)](std::optional<QJsonObject> reply) {
        if (!self || !reply || !reply->contains("id")) return done();
        const QJsonValue id = reply->value("id");
        if (!id.isString() || id.toString() == storedId) return done();
        // Stored before the card is decided, so an item with a missing field, or one that arrives
        // while cards are off, counts as seen and is not shown by the next check.
        self->context_.preferences->setValue("newsID", id.toString());
        const QJsonValue title = reply->value("title");
        const QJsonValue action = reply->value("action");
        const QJsonValue url = reply->value("url");
        if (self->showCards_ && title.isString() && action.isString() && url.isString()) {
          AppContext* context = &self->context_;
          const QUrl page(url.toString());
          // The card's button opens the page and closes nothing: closing the
          // topmost route would end the home screen and every task with it.
          context->presenter->showNewsCard(title.toString(), action.toString(), [context, page] {
            if (isSafeWebLink(page)) context->urls->open(page);
          });
        }
        done();
      });
}

}  // namespace quorvex::ui
