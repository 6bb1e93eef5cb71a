/*
 * Builds the four cards and four crystal sources with their fixed texts, colours and links, and
 * sums the source values. Cards start at "..." and sources at 0 until a status reply fills them.
 * The home controller writes them by index, so the order here is part of the contract.
 */
#include "ui/core/dashboard_model.hpp"

namespace quorvex::ui {

DashboardModel::DashboardModel()
    : cards{{
          {"Online Planets", "View", "...", "planet", QColor(0x6F, 0x42, 0xC1), {true, {}}},
          {"Critical Events", "View", "...", "event", QColor(0xFF, 0xC1, 0x07), {false, "/planet/event"}},
          {"Crystals", "Transaction History", "...", "crystal", QColor(0xD8, 0x1B, 0x60),
           {false, "/crystal/history"}},
          {"Invitees", "Space Traveling ", "...", "people", QColor(0x3D, 0x99, 0x70),
           {false, "/invitee/list"}},
      }},
      sources{{
          {"Keep online", "get extra in 7 days", 0, "planet", QColor(0x6F, 0x42, 0xC1),
           {false, "/planet/event"}},
          {"Invite 10 mates", "get extra monthly", 0, "people", QColor(0x3D, 0x99, 0x70),
           {false, "/user/invite"}},
          {"Use free space", "get extra monthly", 0, "space", QColor(0xD8, 0x1B, 0x60), {true, {}}},
          {"Add 1T disk", "get extra monthly", 0, "disk", QColor(0xFF, 0xC1, 0x07), {true, {}}},
      }} {}

// A source that no reply has set yet adds 0.
double DashboardModel::total() const {
  double sum = 0;
  for (const CrystalSource& source : sources) sum += source.value;
  return sum;
}

}  // namespace quorvex::ui
