#pragma once
// Colours and small building blocks shared by the screens.

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QString>

class QVBoxLayout;

namespace quorvex::ui::style {

inline const QColor kAccent(0x6F, 0x42, 0xC1);
inline const QColor kOk(0x4C, 0xAF, 0x50);
inline const QColor kError(0xFF, 0x52, 0x52);
inline const QColor kOrange(0xFF, 0x98, 0x00);

// A label with a point size and weight.
QLabel* text(const QString& content, int pointSize = 10, bool bold = false, QWidget* parent = nullptr);
// A rounded white box with a title line; its layout takes the content.
QFrame* box(const QString& title, QVBoxLayout** content, QWidget* parent = nullptr);
// An icon drawn for a role ("planet", "event", "crystal", "people", "space",
// "disk", "dashboard", "explore", "settings", "folder", "remove", "done",
// "error", "info") in a colour.
QPixmap icon(const QString& role, const QColor& colour, int size = 24);

}  // namespace quorvex::ui::style
