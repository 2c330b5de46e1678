// How the keyboard and the mouse wheel reach the program's controls, for
// every window of the program:
// - a wheel over a combo box, spin box or slider that does not have the
//   focus scrolls the page it sits on instead of changing the control (the
//   page around that one where it cannot scroll further that way); once
//   the control has the focus (a click or Tab), the wheel changes it;
// - Enter and Return press the focused push or tool button, as Space does;
// - a scrolling area that holds controls of its own takes no focus: Tab
//   goes on to the controls inside it. An area with nothing to focus
//   inside is a stop while it has something to scroll (a long text), so
//   that the keys still scroll it, and no stop while all it shows is in
//   view;
// - a control that takes the keyboard (by Tab, a shortcut or the program)
//   scrolls into view in every scrolling area around it, once it is laid
//   out; one that takes it in the place of the control that had it (a list
//   made anew) leaves the areas where they are, as a click does;
// - a dialog that closes gives the keyboard back to the window it was
//   opened over, whose focus returns to the control that had it (no window
//   manager does this for every desktop);
// - a menu opened by the keyboard (the menu key, Shift+F10, Space or Enter
//   on a button with a menu) opens with its first entry chosen, so that
//   Enter takes it at once, as a menu bar's menus do; one opened by the
//   mouse opens with none. Home and End in a menu choose its first and
//   its last entry.
#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <optional>

namespace zelvan::ui {

// Whether `widget` is a scrolling area that holds a control taking Tab:
// only a way through to it, no stop of its own.
bool passesTabThrough(const QWidget* widget);

class InputPolicy final : public QObject {
 public:
  // Watches every widget of the application while it lives.
  explicit InputPolicy(QObject* parent = nullptr);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Whether the last press was of a key rather than of the mouse.
  bool keyed_ = false;

  // Where a control was in its window.
  struct Place {
    QPointer<QWidget> window;
    QRect rect;
  };
  static Place placeOf(QWidget* widget);
  void revealLater(QWidget* focused, bool inPlaceStays);
  void reveal();

  // Where the control that last lost the keyboard was.
  Place left_;
  // The control to bring into view once it is laid out, and where the one
  // before it was when that is to keep the areas as they are.
  QPointer<QWidget> revealing_;
  std::optional<Place> replaced_;
};

}  // namespace zelvan::ui
