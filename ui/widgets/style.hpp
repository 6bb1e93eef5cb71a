#pragma once
// Colours and small building blocks shared by the screens.

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QString>
#include <QStringList>

class QComboBox;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace quorvex::ui::style {

inline const QColor kAccent(0x6F, 0x42, 0xC1);
inline const QColor kOk(0x4C, 0xAF, 0x50);
inline const QColor kError(0xFF, 0x52, 0x52);
inline const QColor kOrange(0xFF, 0x98, 0x00);

// WCAG contrast ratio of two colours (1 to 21).
double contrastRatio(const QColor& a, const QColor& b);
// The colour, darkened in its own hue as far as needed for text on the
// background to reach the ratio (4.5:1 is WCAG's level for body text).
QColor readableOn(const QColor& colour, const QColor& background, double ratio = 4.5);

// A label with a point size and weight.
QLabel* text(const QString& content, int pointSize = 10, bool bold = false, QWidget* parent = nullptr);
// A rounded white box with a title line; its layout takes the content.
QFrame* box(const QString& title, QVBoxLayout** content, QWidget* parent = nullptr);
// An icon drawn for a role ("planet", "event", "crystal", "people", "space",
// "disk", "dashboard", "explore", "settings", "folder", "remove", "clear",
// "done", "error", "info") in a colour.
QPixmap icon(const QString& role, const QColor& colour, int size = 24);

// What a button is for; the app's style sheet draws each kind. Every button
// of the screens gets one, so none falls back to the platform's plain look.
enum class ButtonRole { kPrimary, kSecondary, kDanger, kSuccess, kLink, kIcon, kMenu };
// The role's name, as stored in the button's "buttonRole" property.
QString roleName(ButtonRole role);
// All role names the style sheet knows.
const QStringList& roleNames();
void setButtonRole(QPushButton* button, ButtonRole role);
QPushButton* button(const QString& label, ButtonRole role, QWidget* parent = nullptr);
// The style sheet of the whole user interface (set on its root).
QString appStyleSheet();

// A field with its label. While the field is empty the label is its
// placeholder; once it has content the label stands above it, so the member
// still sees what the field is for. Returns the holder of label and field.
QWidget* labelledField(QLineEdit* field, const QString& label, QWidget* parent = nullptr);
QWidget* labelledField(QComboBox* field, const QString& label, QWidget* parent = nullptr);
// The label of a labelled field, or null.
QLabel* fieldLabel(const QWidget* field);
// Shows or hides the label for the field's content now (for changes made
// while the field's signals were blocked).
void refreshFieldLabel(QWidget* field);

// Lets a notice's text take its natural width, up to maxWidth, instead of
// wrapping into a narrow column.
void fitNoticeText(QLabel* label, int maxWidth);

}  // namespace quorvex::ui::style
