/*
 * Walks a widget tree in the order its layouts give, moves the focus along that order, and finds a
 * control again after its surroundings were rebuilt. The walk collects the Tab stops afresh on
 * each request, so no order is cached. A focus place records what identifies the focused control
 * and how many like it come before; a focus hold parks the focus on another widget until that
 * place can be focused again. Take the place before the focus is moved or the old control deleted,
 * since it is read from the window's current focus.
 */
#include "widgets/reading_order.h"

#include <QAccessible>
#include <QApplication>
#include <QGridLayout>
#include <QLayout>
#include <QSet>
#include <QWidget>

#include <algorithm>
#include <tuple>
#include <vector>

#include "widgets/input_policy.h"

namespace zelvan::ui {

namespace {

// The accessible interface also gives names that were not set by hand, such as a button's text;
// the plain property is the fallback.
QString accessibleNameOf(QWidget* widget) {
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
  return accessible ? accessible->text(QAccessible::Name) : widget->accessibleName();
}

// A widget with a focus proxy is left out because the proxy is the one that receives the focus.
// Visibility is checked in visit().
bool takesTabStop(const QWidget* widget) {
  return widget->isEnabled() && (widget->focusPolicy() & Qt::TabFocus) && !widget->focusProxy() &&
         !passesTabThrough(widget);
}

// Depth first, a widget before its contents. Good for one call of from(), as found_ is not
// emptied.
class Walk {
 public:
  explicit Walk(QWidget* root) : root_(root) {}

  QList<QWidget*> from() {
    visit(root_);
    return found_;
  }

 private:
  void visit(QWidget* widget) {
    // A hidden widget cuts off its whole subtree, and so does a child window such as a dialog; the
    // root may itself be a window.
    if (!widget->isVisible() || (widget != root_ && widget->isWindow())) return;
    if (takesTabStop(widget)) found_ << widget;
    // Collects the widgets of nested layouts too, so that the loop over the children visits just
    // what no layout placed.
    QSet<QWidget*> laidOut;
    if (QLayout* layout = widget->layout()) visitLayout(layout, laidOut);
    for (QObject* child : widget->children()) {
      auto* inner = qobject_cast<QWidget*>(child);
      if (inner && !laidOut.contains(inner)) visit(inner);
    }
  }

  // A grid's items in rows, then columns; any other layout's in its order.
  void visitLayout(QLayout* layout, QSet<QWidget*>& laidOut) {
    // Outside a grid, row and column stay 0 and the item index decides. In a grid, items added at
    // (1,0), (0,1), (0,0) become (1,0,0), (0,1,1), (0,0,2) and are visited as items 2, 1, 0.
    std::vector<std::tuple<int, int, int>> places;
    auto* grid = qobject_cast<QGridLayout*>(layout);
    for (int at = 0; at < layout->count(); ++at) {
      int row = 0, column = 0, rows = 0, columns = 0;
      if (grid) grid->getItemPosition(at, &row, &column, &rows, &columns);
      places.emplace_back(row, column, at);
    }
    std::stable_sort(places.begin(), places.end());
    for (const auto& [row, column, at] : places) {
      QLayoutItem* item = layout->itemAt(at);
      if (QWidget* widget = item->widget()) {
        laidOut.insert(widget);
        visit(widget);
      } else if (QLayout* inner = item->layout()) {
        visitLayout(inner, laidOut);
      }
    }
  }

  QWidget* root_;
  QList<QWidget*> found_;
};

}  // namespace

QList<QWidget*> readingOrder(QWidget* root) { return root ? Walk(root).from() : QList<QWidget*>(); }

bool focusInReadingOrder(QWidget* root, bool next) {
  QWidget* focused = QApplication::focusWidget();
  if (!root || !focused || (focused != root && !root->isAncestorOf(focused))) return false;
  return focusInOrder(readingOrder(root), next);
}

bool focusInOrder(const QList<QWidget*>& order, bool next) {
  QWidget* focused = QApplication::focusWidget();
  if (!focused || order.isEmpty()) return false;
  // The focused control, or the innermost one in the order that holds it.
  qsizetype at = -1;
  // The last match wins, hence no break: the order has to list a container before the controls
  // inside it, as readingOrder() does.
  for (qsizetype i = 0; i < order.size(); ++i) {
    if (order[i] == focused || order[i]->isAncestorOf(focused)) at = i;
  }
  if (at < 0) return false;
  const qsizetype count = order.size();
  // Adding count - 1 steps back without a negative remainder: from 0 of 3, (0 + 2) % 3 = 2.
  // Forward from 2, (2 + 1) % 3 = 0.
  QWidget* target = order[(at + (next ? 1 : count - 1)) % count];
  target->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  return true;
}

bool focusFirstInReadingOrder(QWidget* root) {
  const QList<QWidget*> order = readingOrder(root);
  if (order.isEmpty()) return false;
  order.front()->setFocus(Qt::OtherFocusReason);
  return true;
}

FocusPlace::FocusPlace(QWidget* root) {
  QWidget* focused = root ? root->window()->focusWidget() : nullptr;
  if (!focused || !root->isAncestorOf(focused)) return;
  focused_ = focused;
  className_ = focused->metaObject()->className();
  name_ = accessibleNameOf(focused);
  objectName_ = focused->objectName();
  // Counts the matches ahead of the focused control: for the second of two equal "Use" buttons
  // occurrence_ becomes 1. holds() compares with the fields set above, so they have to be filled
  // first, and find() must count by the same conditions.
  for (QWidget* widget : root->findChildren<QWidget*>()) {
    if (widget == focused) return;
    if (widget->isVisibleTo(root) && holds(widget)) ++occurrence_;
  }
}

void FocusPlace::release() const {
  if (focused_ && focused_ == QApplication::focusWidget()) focused_->clearFocus();
}

bool FocusPlace::holds(QWidget* widget) const {
  return widget->metaObject()->className() == className_ && widget->objectName() == objectName_ &&
         accessibleNameOf(widget) == name_;
}

bool FocusPlace::restore(QWidget* root) const {
  QWidget* widget = find(root);
  // A disabled match ends the attempt with the focus unchanged; no other control is tried.
  if (!widget || !widget->isEnabled() || widget->focusPolicy() == Qt::NoFocus) return false;
  widget->setFocus(Qt::OtherFocusReason);
  return true;
}

QWidget* FocusPlace::find(QWidget* root) const {
  if (empty() || !root) return nullptr;
  const QList<QWidget*> widgets = root->findChildren<QWidget*>();
  qsizetype seen = 0;
  for (QWidget* widget : widgets) {
    if (!widget->isVisibleTo(root) || !holds(widget)) continue;
    // With occurrence_ 1 the first match is skipped and the second returned. If fewer matches
    // remain, the looser search below decides.
    if (seen++ < occurrence_) continue;
    return widget;
  }
  // None quite the same: the control of that kind whose object name is the
  // same (whose text changed with what it shows), else, for a control with
  // no object name, whose name is. A control named by an object name is
  // that control: another of the same text (the "Use" of another track) is
  // not in its place.
  const auto first = [&](auto&& same) -> QWidget* {
    for (QWidget* widget : widgets) {
      if (widget->isVisibleTo(root) && widget->metaObject()->className() == className_ && same(widget)) return widget;
    }
    return nullptr;
  };
  if (!objectName_.isEmpty()) return first([this](QWidget* w) { return w->objectName() == objectName_; });
  // Without any name the class alone would match, which could pick an unrelated control.
  if (name_.isEmpty()) return nullptr;
  return first([this](QWidget* w) { return w->objectName().isEmpty() && accessibleNameOf(w) == name_; });
}

void FocusHold::hold(QWidget* holder, const FocusPlace& place) {
  // The holder must not be null. It and the place are stored before setFocus(), so code run by the
  // focus change already sees the hold.
  holder_ = holder;
  place_ = place;
  holder->setFocus(Qt::OtherFocusReason);
}

bool FocusHold::holding() const {
  return holder_ && !place_.empty() && holder_->window()->focusWidget() == holder_;
}

bool FocusHold::giveBack(QWidget* root) {
  if (!holding() || !root) return false;
  QWidget* same = place_.focused();
  // The original control is tried first because its text may have changed meanwhile, from "Pause"
  // to "Resume" for instance, and a search by name would miss it.
  if (same && root->isAncestorOf(same) && same->isVisible() && same->isEnabled()) {
    same->setFocus(Qt::OtherFocusReason);
  } else if (!place_.restore(root)) {
    // The hold is kept, so the call can be repeated once the control is there and enabled.
    return false;
  }
  clear();
  return true;
}

void FocusHold::clear() {
  holder_.clear();
  // A place made from null has no class name, which is what empty() tests.
  place_ = FocusPlace(nullptr);
}

}  // namespace zelvan::ui
