// The order in which Tab walks a screen's controls: its reading order, as
// the layouts place them (top to bottom, left to right, a column before the
// one beside it), whatever order the controls were made or remade in.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QString>

class QWidget;

namespace zelvan::ui {

// The shown, enabled controls under `root` (itself included) that take a
// Tab stop, in the order of their layouts; a widget outside any layout
// (a panel floating over the others) comes after those its parent lays out.
QList<QWidget*> readingOrder(QWidget* root);

// Moves the keyboard focus to the control after (or before) the focused one
// in the reading order of `root`, going round at the ends. False when the
// focus is not under `root` or no control there takes it.
bool focusInReadingOrder(QWidget* root, bool next);

// The same along a given order of controls; false when the focused one is
// not among them (nor inside one of them).
bool focusInOrder(const QList<QWidget*>& order, bool next);

// Gives the first control of `root` in reading order the focus; false when
// there is none.
bool focusFirstInReadingOrder(QWidget* root);

// The place of the focused control among the shown controls under a
// widget whose content is made anew (a redraw after a menu's action or a
// chip): the focus goes back to the control that takes that place, the
// one of the same kind, name and object name, the first of several as the
// first, the second as the second.
class FocusPlace {
 public:
  // The place of the focus of `root`'s window, when it is under `root`
  // (while a menu or a dialog is open too: the control it goes back to).
  explicit FocusPlace(QWidget* root);

  bool empty() const { return className_.isEmpty(); }
  // The focused control, until it goes.
  QWidget* focused() const { return focused_; }
  // The focused control gives the focus up without passing it on to the
  // next control, as hiding or removing it would.
  void release() const;
  // Focuses the control in that place under `root`; when none is there,
  // the control of the same kind and object name, else, for a control
  // with no object name, of the same kind and name (whose other text
  // changed). False when none is.
  bool restore(QWidget* root) const;
  // The control in that place under `root` as `restore` finds it, enabled
  // or not; none when none is there.
  QWidget* find(QWidget* root) const;

 private:
  bool holds(QWidget* widget) const;

  QPointer<QWidget> focused_;
  QByteArray className_;
  QString name_;
  QString objectName_;
  qsizetype occurrence_ = 0;
};

// The focus held for a control that cannot take it for a while (disabled
// while its work runs, or drawn anew and not there yet), so that it never
// passes on to the control beside it: a widget with no Tab stop of its own
// (the control's parent, a part's page) keeps it, which assistive
// technology is not told of, and the control in that place takes it back
// once it can. Every view holds the focus through one of these.
class FocusHold {
 public:
  // Holds the focus on `holder` for the control in `place`.
  void hold(QWidget* holder, const FocusPlace& place);
  // Whether the holder still has the focus of its window, for a place.
  bool holding() const;
  // The place the focus is held for; empty when none.
  const FocusPlace& place() const { return place_; }
  // Gives the focus back to the control in that place under `root` (the
  // very control, while it is there, else the one in its place) when the
  // holder still has it and that control can take it; the hold ends then.
  // False when it did not.
  bool giveBack(QWidget* root);
  // Holds for nothing any more.
  void clear();

 private:
  QPointer<QWidget> holder_;
  FocusPlace place_{nullptr};
};

}  // namespace zelvan::ui
