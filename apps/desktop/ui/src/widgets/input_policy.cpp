#include "widgets/input_policy.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVariant>
#include <QWheelEvent>
#include <QWidgetAction>

#include <algorithm>
#include <utility>

namespace zelvan::ui {

namespace {

// Controls whose value the wheel changes.
bool turnsWithTheWheel(const QWidget* widget) {
  if (qobject_cast<const QScrollBar*>(widget)) return false;
  return qobject_cast<const QComboBox*>(widget) || qobject_cast<const QAbstractSpinBox*>(widget) ||
         qobject_cast<const QAbstractSlider*>(widget);
}

// The wheel over an unfocused control goes to the nearest scrolling area
// around it that scrolls with it, or on up the parents when none does. An
// area that cannot go further that way (a page that fits, or one at its
// end) leaves the wheel to the one around it, as Qt does for a wheel over
// the area itself: a wheel sent by hand is not passed on by Qt.
bool passWheelOn(QWidget* control, QWheelEvent* wheel) {
  for (QWidget* above = control->parentWidget(); above; above = above->parentWidget()) {
    auto* area = qobject_cast<QAbstractScrollArea*>(above);
    if (!area) continue;
    QWidget* viewport = area->viewport();
    const QPointF at = viewport->mapFromGlobal(wheel->globalPosition());
    QWheelEvent moved(at, wheel->globalPosition(), wheel->pixelDelta(), wheel->angleDelta(), wheel->buttons(),
                      wheel->modifiers(), wheel->phase(), wheel->inverted(), wheel->source(), wheel->pointingDevice());
    QCoreApplication::sendEvent(viewport, &moved);
    if (!moved.isAccepted()) continue;
    wheel->accept();
    return true;
  }
  wheel->ignore();
  return true;
}

bool isEnter(const QKeyEvent* key) {
  const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
  return (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && modifiers == Qt::NoModifier;
}

// Push and tool buttons, which Enter presses when they have the focus.
QAbstractButton* pressable(QWidget* widget) {
  if (!qobject_cast<QPushButton*>(widget) && !qobject_cast<QToolButton*>(widget)) return nullptr;
  return widget->hasFocus() && widget->isEnabled() ? static_cast<QAbstractButton*>(widget) : nullptr;
}

// Enter on a focused button does what Space does: a press and a release,
// so that a button with a menu opens it and a checkable one toggles.
void pressWithSpace(QAbstractButton* pressed) {
  const QPointer<QAbstractButton> button = pressed;
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
  QCoreApplication::sendEvent(button, &press);
  if (!button) return;
  QKeyEvent release(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
  QCoreApplication::sendEvent(button, &release);
}

// Chooses the first (or the last) entry of a menu that can be chosen. A
// menu whose first entry is a widget of its own (a popover) gives the focus
// inside it itself: none is chosen then.
void chooseEdgeEntry(QMenu* menu, bool last) {
  QList<QAction*> actions = menu->actions();
  if (last) std::reverse(actions.begin(), actions.end());
  for (QAction* action : actions) {
    if (action->isSeparator() || !action->isVisible()) continue;
    if (action->isEnabled() && !qobject_cast<QWidgetAction*>(action)) menu->setActiveAction(action);
    if (action->isEnabled() || qobject_cast<QWidgetAction*>(action)) return;
  }
}

// Chooses the first entry of a menu that shows with none chosen, once its
// showing is done.
void chooseFirstEntry(QMenu* menu) {
  QMetaObject::invokeMethod(menu, [menu = QPointer<QMenu>(menu)] {
    if (menu && menu->isVisible() && !menu->activeAction()) chooseEdgeEntry(menu, false);
  }, Qt::QueuedConnection);
}

// Home and End in a menu choose its first and its last entry, as in a list.
bool isMenuEnd(const QKeyEvent* key) {
  const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
  return (key->key() == Qt::Key_Home || key->key() == Qt::Key_End) && modifiers == Qt::NoModifier;
}

bool takesTab(const QWidget* widget) {
  return (widget->focusPolicy() & Qt::TabFocus) && widget->isVisible() && widget->isEnabled();
}

// Whether `widget`, or one under it that it shows (or will show with
// itself), takes Tab; the first one found ends the search.
bool holdsTabStop(const QWidget* widget) {
  if ((widget->focusPolicy() & Qt::TabFocus) && widget->isEnabled()) return true;
  for (const QObject* child : widget->children()) {
    const auto* inner = qobject_cast<const QWidget*>(child);
    if (inner && !inner->isHidden() && !inner->isWindow() && holdsTabStop(inner)) return true;
  }
  return false;
}

// The scrolling area that `widget` is, or whose content it is.
QScrollArea* areaOf(QWidget* widget) {
  if (auto* area = qobject_cast<QScrollArea*>(widget)) return area;
  QWidget* viewport = widget->parentWidget();
  auto* area = viewport ? qobject_cast<QScrollArea*>(viewport->parentWidget()) : nullptr;
  return area && area->widget() == widget ? area : nullptr;
}

// The focus policy of its own that an area gave up while it is no stop.
constexpr const char* kOwnFocusPolicy = "zelvanOwnFocusPolicy";

// An area takes a Tab stop of its own only while there is nothing inside
// to focus and something to scroll (a long text): otherwise the keys reach
// what it holds, and a person has nothing to do on the area itself. What
// it shows comes and goes, so this is settled again as it does.
void settleTabStop(QScrollArea* area) {
  const QWidget* body = area->widget();
  const QWidget* viewport = area->viewport();
  const bool scrolls = body && viewport &&
                       (body->width() > viewport->width() || body->height() > viewport->height());
  const bool stop = scrolls && !passesTabThrough(area);
  const QVariant own = area->property(kOwnFocusPolicy);
  if (!stop && !own.isValid() && area->focusPolicy() != Qt::NoFocus) {
    area->setProperty(kOwnFocusPolicy, int(area->focusPolicy()));
    area->setFocusPolicy(Qt::NoFocus);
  } else if (stop && own.isValid()) {
    area->setProperty(kOwnFocusPolicy, QVariant());
    area->setFocusPolicy(Qt::FocusPolicy(own.toInt()));
  }
}

// Moves the focus from `from` to the next (or previous) control of its
// window that takes Tab.
void focusOnward(QWidget* from, bool forward) {
  QWidget* next = from;
  do {
    next = forward ? next->nextInFocusChain() : next->previousInFocusChain();
  } while (next != from && (next->window() != from->window() || !takesTab(next)));
  if (next != from) next->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
}

// How far inside the edge of its area a control that takes the keyboard
// is brought.
constexpr int kRevealMargin = 8;

// The offset along one axis at which an area whose view is `view` long,
// now at `value`, shows the span of `length` from `start`: where it is
// while the span is whole in view, or larger than the view and partly in
// it; else with the span's near edge just inside the view.
int revealedAt(int value, int start, int length, int view) {
  const int end = start + length;
  if (start >= value && end <= value + view) return value;
  if (length > view) return start < value + view && end > value ? value : start;
  return start < value ? start - kRevealMargin : end + kRevealMargin - view;
}

// Scrolls every area around `focused` to show it; of a control larger than
// an area, where the keyboard is inside it (a text's cursor, a map's topic).
void revealInItsAreas(QWidget* focused) {
  for (QWidget* around = focused->parentWidget(); around; around = around->parentWidget()) {
    auto* area = qobject_cast<QScrollArea*>(around);
    QWidget* body = area ? area->widget() : nullptr;
    if (!body || !body->isAncestorOf(focused)) continue;
    const QSize view = area->viewport()->size();
    QRect shown(focused->mapTo(body, QPoint()), focused->size());
    if (shown.width() > view.width() || shown.height() > view.height()) {
      const QRect cursor = focused->inputMethodQuery(Qt::ImCursorRectangle).toRect();
      if (cursor.isValid() && cursor != focused->QWidget::inputMethodQuery(Qt::ImCursorRectangle).toRect())
        shown = QRect(focused->mapTo(body, cursor.topLeft()), cursor.size());
    }
    const QPoint at = -body->pos();
    QScrollBar* horizontal = area->horizontalScrollBar();
    QScrollBar* vertical = area->verticalScrollBar();
    horizontal->setValue(horizontal->value() + revealedAt(at.x(), shown.x(), shown.width(), view.width()) - at.x());
    vertical->setValue(vertical->value() + revealedAt(at.y(), shown.y(), shown.height(), view.height()) - at.y());
  }
}

}  // namespace

bool passesTabThrough(const QWidget* widget) {
  const auto* area = qobject_cast<const QScrollArea*>(widget);
  const QWidget* body = area ? area->widget() : nullptr;
  return body && holdsTabStop(body);
}

InputPolicy::InputPolicy(QObject* parent) : QObject(parent) {
  QCoreApplication::instance()->installEventFilter(this);
}

bool InputPolicy::eventFilter(QObject* watched, QEvent* event) {
  if (!watched->isWidgetType()) return false;
  auto* widget = static_cast<QWidget*>(watched);
  switch (event->type()) {
    case QEvent::Polish:
      // A wheel gives these no focus: it scrolls past them.
      if (turnsWithTheWheel(widget) && widget->focusPolicy() == Qt::WheelFocus)
        widget->setFocusPolicy(Qt::StrongFocus);
      if (auto* area = qobject_cast<QScrollArea*>(widget)) settleTabStop(area);
      return false;
    case QEvent::Show:
      if (auto* menu = qobject_cast<QMenu*>(widget); menu && keyed_) chooseFirstEntry(menu);
      [[fallthrough]];
    case QEvent::Resize:
    case QEvent::LayoutRequest:
      if (QScrollArea* area = areaOf(widget)) settleTabStop(area);
      return false;
    case QEvent::Wheel:
      if (!turnsWithTheWheel(widget) || widget->hasFocus()) return false;
      return passWheelOn(widget, static_cast<QWheelEvent*>(event));
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
      keyed_ = false;
      return false;
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
      if (event->type() == QEvent::KeyPress) keyed_ = true;
      auto* key = static_cast<QKeyEvent*>(event);
      if (auto* menu = qobject_cast<QMenu*>(widget); menu && isMenuEnd(key)) {
        if (event->type() == QEvent::KeyPress) chooseEdgeEntry(menu, key->key() == Qt::Key_End);
        return true;
      }
      QAbstractButton* button = isEnter(key) ? pressable(widget) : nullptr;
      if (!button) return false;
      // The release, and a held key's repeats, are the button's too.
      if (event->type() == QEvent::KeyPress && !key->isAutoRepeat()) pressWithSpace(button);
      return true;
    }
    case QEvent::Hide: {
      auto* dialog = qobject_cast<QDialog*>(widget);
      QWidget* under = dialog && dialog->isWindow() && dialog->parentWidget() ? dialog->parentWidget()->window() : nullptr;
      const QWidget* active = QApplication::activeWindow();
      if (under && under->isVisible() && (!active || active == dialog)) under->activateWindow();
      return false;
    }
    case QEvent::FocusIn: {
      auto* area = qobject_cast<QScrollArea*>(widget);
      const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
      const bool tab = reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason;
      if (area && tab && passesTabThrough(area)) {
        // Only a way through: Tab goes on to what it holds.
        settleTabStop(area);
        focusOnward(area, reason == Qt::TabFocusReason);
        return false;
      }
      // A click takes what it shows; a window or a menu gives the keyboard
      // back to where it was, wherever the reader has scrolled since.
      if (tab || reason == Qt::ShortcutFocusReason || reason == Qt::OtherFocusReason)
        revealLater(widget, reason == Qt::OtherFocusReason);
      return false;
    }
    case QEvent::FocusOut:
      left_ = placeOf(widget);
      return false;
    default:
      return false;
  }
}

InputPolicy::Place InputPolicy::placeOf(QWidget* widget) {
  QWidget* window = widget->window();
  return {window, QRect(widget->mapTo(window, QPoint()), widget->size())};
}

// What takes the keyboard is often made that moment, before its layout
// places it: it is brought into view once the event loop has laid out
// what waits for it.
void InputPolicy::revealLater(QWidget* focused, bool inPlaceStays) {
  const bool pending = revealing_;
  revealing_ = focused;
  replaced_ = inPlaceStays ? std::optional<Place>(left_) : std::nullopt;
  if (!pending) QMetaObject::invokeMethod(this, [this] { reveal(); }, Qt::QueuedConnection);
}

void InputPolicy::reveal() {
  QWidget* focused = std::exchange(revealing_, nullptr);
  const std::optional<Place> replaced = std::exchange(replaced_, std::nullopt);
  if (!focused || focused != QApplication::focusWidget()) return;
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  if (focused != QApplication::focusWidget()) return;
  const Place now = placeOf(focused);
  if (replaced && replaced->window == now.window && replaced->rect == now.rect) return;
  revealInItsAreas(focused);
}

}  // namespace zelvan::ui
