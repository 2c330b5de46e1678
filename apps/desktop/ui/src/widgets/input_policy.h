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
//   mouse opens with none; Home and End in a menu choose its first and
//   its last entry;
// - assistive technology hears of the focus once an action is done, on the
//   control that has it then: a control it passed on the way, in the same
//   turn (one hidden, one drawn anew) or in the turns that follow within a
//   short settle (a dialog that closes, a list made anew, a reply that
//   comes), is not told, nor a widget that only holds it while the control
//   it is for is disabled or not there yet (a widget of no Tab stop of its
//   own, which `enableKeepingFocus` and the redrawn views give it to); the
//   next key or click tells at once what still settles; a menu's entries,
//   and what Tab, the arrows and the paging keys reach, are told at once; a menu or popup that closes (Escape) tells
//   the control that has the focus again;
// - Page Up and Page Down on one of a column of controls in a scrolling
//   area (a button per row of a list) scroll a page and move the focus
//   with it, to the first or the last of the column in view; Home and End
//   go to the first and the last of the column. On a control over the
//   rows of a list view, the keys, and Up and Down, move the list's
//   current row, and the focus goes to the same control of the row they
//   reach, else the list.
#pragma once

#include <QAccessible>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <optional>

namespace zelvan::ui {

// Whether `widget` is a scrolling area that holds a control taking Tab:
// only a way through to it, no stop of its own.
bool passesTabThrough(const QWidget* widget);

// Scrolls each scroll area around `inside`, innermost first, as little as
// brings `rect` (in the coordinates of `inside`) into its view with
// `margin` around it. A rect larger than an area that it already shows in
// part leaves that area where it is (a long text whose cursor is in view).
// What takes the keyboard comes into view through this, and so does
// anything else a view brings into sight.
void revealInScrollAreas(QWidget* inside, const QRect& rect, int margin);

// Makes `control` one of the column `column` of like controls, one a row
// of a list in a scrolling area (each row's time, each hit): Page Up, Page
// Down, Home and End on it move the focus along that column.
void setRowColumn(QWidget* control, const char* column);

class InputPolicy final : public QObject {
 public:
  // Watches every widget of the application while it lives.
  explicit InputPolicy(QObject* parent = nullptr);
  ~InputPolicy() override;

  // How long a control keeps the focus, with no key or click, before the
  // bus is told of it.
  static constexpr std::chrono::milliseconds kFocusSettle{300};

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

  // The focus events of the turn: the last one heard, told once the turn
  // is done.
  static void heard(QAccessibleEvent* event);
  static void pass(QAccessibleEvent* event);
  void hear(QAccessibleEvent* event);
  void tellFocusAgain(QWidget* focused);
  void tellLater(QAccessibleInterface* focus);
  void tell();
  QAccessible::UpdateHandler previousHandler_ = nullptr;
  bool tells_ = false;
  struct Heard {
    QAccessible::Id id;
    QPointer<QObject> object;
  };
  std::optional<Heard> heard_;
  // The control the bus was told of last, as it was told: the focus given
  // again to it, or to its like made anew in its place (a page drawn again
  // as a reply comes), is the same control to a listener, and is not told
  // again.
  struct Told {
    QPointer<QObject> object;
    QString name;
    QAccessible::Role role = QAccessible::NoRole;
    QRect rect;
  };
  static Told toldOf(QAccessibleInterface* told);
  static bool toldAlready(const Told& before, const Told& now);
  std::optional<Told> lastTold_;
  // Until a control's focus is told; whether a menu's entry waits for the
  // turn's end.
  QTimer settling_;
  bool turnEnding_ = false;
  // Whether a key that moves the focus is being handled this turn.
  bool navigating_ = false;
};

}  // namespace zelvan::ui
