#pragma once
// The dashboard's two program-wide lists. They live as long as the program
// and keep their last values across home screens; only the status refresh
// sets their values.

#include <QColor>
#include <QString>
#include <array>

namespace quorvex::ui {

// Where a tap on a card or a crystal source leads: the Explore page, or a web
// page under the web service's base address.
struct DashboardLink {
  bool explorePage = false;
  QString webPath;
};

struct DashboardCard {
  QString title;
  QString action;
  QString value;
  QString icon;  // icon role, shared where the roles match
  QColor colour;
  DashboardLink link;
};

struct CrystalSource {
  QString title;
  QString subtitle;
  double value = 0;
  QString icon;
  QColor colour;
  DashboardLink link;
};

struct DashboardModel {
  DashboardModel();
  std::array<DashboardCard, 4> cards;
  std::array<CrystalSource, 4> sources;

  // The sum of the four source values, in list order.
  double total() const;
};

}  // namespace quorvex::ui
