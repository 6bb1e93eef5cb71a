#pragma once
// What the controllers ask of the screens: overlays, notices, dialogs and the
// two routes. Implemented by the widgets, and by a recording fake in tests.
// GUI thread only.

#include <QString>
#include <functional>
#include <vector>

namespace quorvex::ui {

class HomeController;

struct DialogText {
  QString text;
  bool bold = false;
};

struct DialogButton {
  QString key;
  QString label;
};

struct DialogSpec {
  QString id;                        // one dialog per id at a time
  QString title;
  std::vector<DialogText> paragraphs;
  QString image;                     // asset-relative image above the text, or empty
  std::vector<DialogButton> buttons; // in display order
  // A click beside the dialog runs onButton with an empty key (the controller
  // then closes it); otherwise such clicks do nothing.
  bool closeOnOutsideClick = false;
  std::function<void(const QString& buttonKey)> onButton;
};

class Presenter {
 public:
  virtual ~Presenter() = default;
  // One overlay at a time: loading, or a notice; showing one replaces the other.
  virtual void showLoading() = 0;
  virtual void dismissLoading() = 0;
  // Error icon above the text, removed after 2 s.
  virtual void showErrorNotice(const QString& text) = 0;
  // A plain notice in the middle of the window for 2 s.
  virtual void showNotice(const QString& text) = 0;
  // The news card: title above a button labelled `action`.
  virtual void showNewsCard(const QString& title, const QString& action,
                            std::function<void()> onAction) = 0;

  // Buttons do not close a dialog by themselves; the controller closes it.
  virtual void openDialog(const DialogSpec& dialog) = 0;
  virtual void closeDialog(const QString& id) = 0;
  // Dialogs stack in the order they opened, the newest on top; this brings an
  // open one to the top (nothing when it is not open).
  virtual void raiseDialog(const QString& id) = 0;

  // Route "home" on top of the start screen, and its removal.
  virtual void showHome(HomeController* home) = 0;
  virtual void closeHome() = 0;
  // The start screen redraws from its controller's state.
  virtual void rebuildStart() = 0;
};

}  // namespace quorvex::ui
