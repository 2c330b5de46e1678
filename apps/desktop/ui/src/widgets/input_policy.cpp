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

// Chooses the first entry of a menu that shows with none chosen, once its
// showing is done. A menu whose first entry is a widget of its own (a
// popover) gives the focus inside it itself.
void chooseFirstEntry(QMenu* menu) {
  QMetaObject::invokeMethod(menu, [menu = QPointer<QMenu>(menu)] {
    if (!menu || !menu->isVisible() || menu->activeAction()) return;
    for (QAction* action : menu->actions()) {
      if (action->isSeparator() || !action->isVisible()) continue;
      if (action->isEnabled() && !qobject_cast<QWidgetAction*>(action)) menu->setActiveAction(action);
      if (action->isEnabled() || qobject_cast<QWidgetAction*>(action)) return;
    }
  }, Qt::QueuedConnection);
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
      if (!area || (reason != Qt::TabFocusReason && reason != Qt::BacktabFocusReason) || !passesTabThrough(area))
        return false;
      // Only a way through: Tab goes on to what it holds.
      settleTabStop(area);
      focusOnward(area, reason == Qt::TabFocusReason);
      return false;
    }
    default:
      return false;
  }
}

}  // namespace zelvan::ui
