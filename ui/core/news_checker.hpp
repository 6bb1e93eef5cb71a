#pragma once
// The web service's one news item: asked for at start and every hour, shown
// once per installation as a card whose button opens the item's page.

#include <QObject>
#include <functional>

#include "ui/core/app_context.hpp"

namespace quorvex::ui {

class NewsChecker : public QObject {
  Q_OBJECT
 public:
  NewsChecker(AppContext& context, QObject* parent = nullptr)
      : QObject(parent), context_(context) {}

  // checkNews: `done` runs when the exchange and the storing are over; every
  // failure ends the check silently. The card shows only while `showCards`.
  void check(std::function<void()> done);
  void setShowCards(bool show) { showCards_ = show; }

 private:
  AppContext& context_;
  bool showCards_ = true;
};

}  // namespace quorvex::ui
