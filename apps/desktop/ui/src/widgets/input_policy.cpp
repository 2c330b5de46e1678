#include "widgets/input_policy.h"

#include <QAbstractButton>
#include <QAbstractItemView>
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
#include <QWindow>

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

// A key pressed with no modifier; the keypad's keys count as unmodified.
bool unmodified(const QKeyEvent* key) {
  return (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

bool isEnter(const QKeyEvent* key) {
  return (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && unmodified(key);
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
  return (key->key() == Qt::Key_Home || key->key() == Qt::Key_End) && unmodified(key);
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

// The offset along one axis at which an area whose view is `view` long,
// now at `value`, shows the span of `length` from `start`: where it is
// while the span is whole in view, or larger than the view and partly in
// it; else with the span's near edge `margin` inside the view.
int revealedAt(int value, int start, int length, int view, int margin) {
  const int end = start + length;
  if (start >= value && end <= value + view) return value;
  if (length > view) return start < value + view && end > value ? value : start;
  return start < value ? start - margin : end + margin - view;
}

// How far inside the edge of its area a control that takes the keyboard
// is brought.
constexpr int kRevealMargin = 8;

// Scrolls every area around `focused` to show it; of a control larger than
// an area, where the keyboard is inside it (a text's cursor, a map's topic).
void revealInItsAreas(QWidget* focused) {
  QRect shown = focused->rect();
  const QRect cursor = focused->inputMethodQuery(Qt::ImCursorRectangle).toRect();
  if (cursor.isValid() && cursor != focused->QWidget::inputMethodQuery(Qt::ImCursorRectangle).toRect()) {
    // Of a control larger than an area, where the keyboard is inside it.
    for (QWidget* around = focused->parentWidget(); around; around = around->parentWidget()) {
      auto* area = qobject_cast<QScrollArea*>(around);
      if (!area || !area->widget() || !area->widget()->isAncestorOf(focused)) continue;
      const QSize view = area->viewport()->size();
      if (shown.width() > view.width() || shown.height() > view.height()) {
        shown = cursor;
        break;
      }
    }
  }
  revealInScrollAreas(focused, shown, kRevealMargin);
}

// The column of like controls a row's control belongs to.
constexpr const char* kRowColumn = "zelvanRowColumn";

// A key that moves the focus from control to control, or along a list or a
// map: what it reaches is the whole of its action.
bool isNavigationKey(const QKeyEvent* key) {
  switch (key->key()) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
      return true;
    default:
      return false;
  }
}

bool isPagingKey(const QKeyEvent* key) {
  return unmodified(key) && (key->key() == Qt::Key_PageUp || key->key() == Qt::Key_PageDown ||
                             key->key() == Qt::Key_Home || key->key() == Qt::Key_End);
}

// Up or Down, which step along a list's rows.
bool isRowStep(const QKeyEvent* key) {
  return unmodified(key) && (key->key() == Qt::Key_Up || key->key() == Qt::Key_Down);
}

// The innermost scrolling area whose body holds `widget`.
QScrollArea* scrollAreaAround(QWidget* widget) {
  for (QWidget* around = widget->parentWidget(); around; around = around->parentWidget()) {
    auto* area = qobject_cast<QScrollArea*>(around);
    if (area && area->widget() && area->widget()->isAncestorOf(widget)) return area;
  }
  return nullptr;
}

// The key on one of a column of row controls: the area scrolls a page (or
// to its end) and the focus goes to the first (Page Up, Home) or the last
// (Page Down, End) of the column that is then in view.
bool pageAlongTheColumn(QWidget* focused, int key) {
  const QVariant column = focused->property(kRowColumn);
  QScrollArea* area = column.isValid() ? scrollAreaAround(focused) : nullptr;
  if (!area) return false;
  QWidget* body = area->widget();
  QList<QWidget*> controls;
  // Every row's, also those of rows that Tab passes over (a list it
  // enters once leaves them to the keys and clicks).
  for (QWidget* widget : body->findChildren<QWidget*>()) {
    if (widget->property(kRowColumn) == column && widget->focusPolicy() != Qt::NoFocus && widget->isVisible() &&
        widget->isEnabled())
      controls << widget;
  }
  const auto top = [body](const QWidget* widget) { return widget->mapTo(body, QPoint()).y(); };
  std::stable_sort(controls.begin(), controls.end(),
                   [&top](const QWidget* a, const QWidget* b) { return top(a) < top(b); });
  if (controls.isEmpty()) return false;
  QScrollBar* bar = area->verticalScrollBar();
  const bool up = key == Qt::Key_PageUp || key == Qt::Key_Home;
  QWidget* target = nullptr;
  if (key == Qt::Key_Home || key == Qt::Key_End) {
    target = up ? controls.front() : controls.back();
  } else {
    bar->setValue(bar->value() + (up ? -bar->pageStep() : bar->pageStep()));
    const int from = -body->pos().y();
    const int to = from + area->viewport()->height();
    const auto inView = [&](const QWidget* widget) { return top(widget) >= from && top(widget) + widget->height() <= to; };
    if (up) {
      const auto first = std::find_if(controls.begin(), controls.end(), inView);
      target = first != controls.end() ? *first : nullptr;
    } else {
      const auto last = std::find_if(controls.rbegin(), controls.rend(), inView);
      target = last != controls.rend() ? *last : nullptr;
    }
    // None whole in view (rows taller than the view): the next one that way.
    if (!target) {
      const qsizetype at = controls.indexOf(focused);
      target = controls[std::clamp<qsizetype>(at + (up ? -1 : 1), 0, controls.size() - 1)];
    }
  }
  target->setFocus(up ? Qt::BacktabFocusReason : Qt::TabFocusReason);
  return true;
}

// The key on a control over a list view's rows (a row's menu button): the
// list moves its current row as it does with the focus, and the focus goes
// to the same control of the row it reaches, else to the list.
bool pageAlongTheRows(QWidget* focused, QKeyEvent* key) {
  QWidget* viewport = qobject_cast<QAbstractButton*>(focused) ? focused->parentWidget() : nullptr;
  auto* view = viewport ? qobject_cast<QAbstractItemView*>(viewport->parentWidget()) : nullptr;
  if (!view || view->viewport() != viewport) return false;
  QKeyEvent moved(QEvent::KeyPress, key->key(), key->modifiers(), key->text());
  QCoreApplication::sendEvent(view, &moved);
  const QRect row = view->visualRect(view->currentIndex());
  for (QObject* child : viewport->children()) {
    auto* control = qobject_cast<QWidget*>(child);
    if (control && control->metaObject() == focused->metaObject() && takesTab(control) &&
        control->geometry().intersects(row)) {
      control->setFocus(Qt::OtherFocusReason);
      return true;
    }
  }
  view->setFocus(Qt::OtherFocusReason);
  return true;
}

// Whether the bus is told of a focus on `widget`: not while it only holds
// the focus for a control to come (it takes none of its own), nor once it
// is hidden.
bool toldAsFocused(const QWidget* widget) {
  return widget->isVisible() && (widget->focusPolicy() != Qt::NoFocus || widget->focusProxy());
}

// The control that stands for `widget` as focused: a list's current row,
// a map's topic, else the widget.
QAccessibleInterface* focusedPart(QWidget* widget) {
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
  QAccessibleInterface* part = accessible ? accessible->focusChild() : nullptr;
  return part ? part : accessible;
}

// Whether `part` is in a menu or popup: a widget of one, or an entry
// (no widget of its own) in one.
bool inPopup(QAccessibleInterface* part) {
  while (part && !(part->object() && part->object()->isWidgetType())) part = part->parent();
  return part && static_cast<QWidget*>(part->object())->window()->windowType() == Qt::Popup;
}

InputPolicy* tellingPolicy = nullptr;

}  // namespace

void revealInScrollAreas(QWidget* inside, const QRect& rect, int margin) {
  for (QWidget* around = inside->parentWidget(); around; around = around->parentWidget()) {
    auto* area = qobject_cast<QScrollArea*>(around);
    QWidget* body = area ? area->widget() : nullptr;
    if (!body || !body->isAncestorOf(inside)) continue;
    const QSize view = area->viewport()->size();
    const QRect shown(inside->mapTo(body, rect.topLeft()), rect.size());
    const QPoint at = -body->pos();
    QScrollBar* horizontal = area->horizontalScrollBar();
    QScrollBar* vertical = area->verticalScrollBar();
    horizontal->setValue(horizontal->value() +
                         revealedAt(at.x(), shown.x(), shown.width(), view.width(), margin) - at.x());
    vertical->setValue(vertical->value() + revealedAt(at.y(), shown.y(), shown.height(), view.height(), margin) -
                       at.y());
  }
}

void setRowColumn(QWidget* control, const char* column) { control->setProperty(kRowColumn, QString::fromLatin1(column)); }

bool passesTabThrough(const QWidget* widget) {
  const auto* area = qobject_cast<const QScrollArea*>(widget);
  const QWidget* body = area ? area->widget() : nullptr;
  return body && holdsTabStop(body);
}

InputPolicy::InputPolicy(QObject* parent) : QObject(parent) {
  QCoreApplication::instance()->installEventFilter(this);
  settling_.setSingleShot(true);
  connect(&settling_, &QTimer::timeout, this, [this] { tell(); });
  if (!tellingPolicy) {
    tellingPolicy = this;
    tells_ = true;
    previousHandler_ = QAccessible::installUpdateHandler(&InputPolicy::heard);
  }
}

InputPolicy::~InputPolicy() {
  if (!tells_) return;
  tellingPolicy = nullptr;
  // Another handler installed since (a test's) stays.
  const QAccessible::UpdateHandler installed = QAccessible::installUpdateHandler(previousHandler_);
  if (installed != &InputPolicy::heard) QAccessible::installUpdateHandler(installed);
}

void InputPolicy::heard(QAccessibleEvent* event) {
  if (tellingPolicy && event->type() == QAccessible::Focus) {
    tellingPolicy->hear(event);
  } else {
    pass(event);
  }
}

void InputPolicy::pass(QAccessibleEvent* event) {
  if (tellingPolicy && tellingPolicy->previousHandler_) {
    tellingPolicy->previousHandler_(event);
    return;
  }
  QAccessible::installUpdateHandler(nullptr);
  QAccessible::updateAccessibility(event);
  QAccessible::installUpdateHandler(&InputPolicy::heard);
}

void InputPolicy::hear(QAccessibleEvent* event) {
  if (QAccessibleInterface* focus = event->accessibleInterface()) tellLater(focus);
}

void InputPolicy::tellFocusAgain(QWidget* focused) {
  if (QAccessibleInterface* focus = focusedPart(focused)) tellLater(focus);
}

// A menu's entry, and what a key that moves the focus reaches (Tab, the
// arrows, the paging keys), is told once the event loop is back: only the
// last one of the turn, at once. Any other focus is told once it has
// stayed for the settle: an action often moves it again in a later turn (a
// dialog that closes gives it back to the window before the action places
// it, a list made anew a turn later, a reply that comes in), and only where
// it ends is told. The next key or click tells at once what waits, so that
// each action is told.
void InputPolicy::tellLater(QAccessibleInterface* focus) {
  heard_ = Heard{QAccessible::uniqueId(focus), focus->object()};
  if (!inPopup(focus) && !navigating_) {
    settling_.start(kFocusSettle);
    return;
  }
  settling_.stop();
  if (std::exchange(turnEnding_, true)) return;
  QMetaObject::invokeMethod(this, [this] {
    turnEnding_ = false;
    if (!settling_.isActive()) tell();
  }, Qt::QueuedConnection);
}

void InputPolicy::tell() {
  settling_.stop();
  const std::optional<Heard> last = std::exchange(heard_, std::nullopt);
  if (!last) return;
  QAccessibleInterface* told = QAccessible::accessibleInterface(last->id);
  QWidget* focused = QApplication::focusWidget();
  // A widget's focus (not a menu's entry) that went on since, or is gone,
  // is told where it is now.
  auto* widget = qobject_cast<QWidget*>(last->object.data());
  const bool inPopup = widget && widget->window()->windowType() == Qt::Popup;
  if (!told || !told->isValid() || (widget && !inPopup && widget != focused)) {
    if (!focused) return;
    told = QAccessible::queryAccessibleInterface(focused);
    widget = focused;
  }
  // A part that is no widget of its own (a list's cell) may be told while
  // no widget has the focus, as in a file dialog.
  if (!told || (focused && widget == focused && told->object() == focused && !toldAsFocused(focused))) return;
  const Told now = toldOf(told);
  const bool again = lastTold_ && toldAlready(*lastTold_, now);
  lastTold_ = now;
  if (again) return;
  QAccessibleEvent event(told, QAccessible::Focus);
  pass(&event);
}

InputPolicy::Told InputPolicy::toldOf(QAccessibleInterface* told) {
  return Told{told->object(), told->text(QAccessible::Name), told->role(), told->rect()};
}

bool InputPolicy::toldAlready(const Told& before, const Told& now) {
  if (!now.object || now.name.isEmpty() || before.name != now.name || before.role != now.role) return false;
  // The focus given again to the control told last, as it was told (a
  // page laid out again moves it and gives it back): nothing new.
  if (before.object == now.object) return true;
  const auto* widget = qobject_cast<const QWidget*>(before.object.data());
  const bool gone = !before.object || (widget && !widget->isVisible());
  return gone && before.rect == now.rect;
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
      if (settling_.isActive()) tell();
      return false;
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
      if (event->type() == QEvent::KeyPress) keyed_ = true;
      if (event->type() == QEvent::KeyPress && settling_.isActive()) tell();
      auto* key = static_cast<QKeyEvent*>(event);
      // Until the turn ends, the focus moves by this key.
      if (event->type() == QEvent::KeyPress && isNavigationKey(key) && !std::exchange(navigating_, true))
        QMetaObject::invokeMethod(this, [this] { navigating_ = false; }, Qt::QueuedConnection);
      if (auto* menu = qobject_cast<QMenu*>(widget); menu && isMenuEnd(key)) {
        if (event->type() == QEvent::KeyPress) chooseEdgeEntry(menu, key->key() == Qt::Key_End);
        return true;
      }
      if (event->type() == QEvent::KeyPress && isPagingKey(key) && widget->hasFocus() &&
          (pageAlongTheColumn(widget, key->key()) || pageAlongTheRows(widget, key))) {
        return true;
      }
      if (event->type() == QEvent::KeyPress && isRowStep(key) && widget->hasFocus() && pageAlongTheRows(widget, key))
        return true;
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
      // A popup the active window as the dialog closes is the dialog's own
      // (the dialog blocked every other window): a file name's completions
      // closed, which the window system's late word made active.
      if (under && under->isVisible() && (!active || active == dialog || active->windowType() == Qt::Popup))
        under->activateWindow();
      // A popup of the dialog (a file name's completions) may hold the
      // keyboard as the dialog closes: the window system gives the window
      // its focus back while the dialog still blocks it, and no window is
      // active after. Once the dialog is gone, the window is.
      if (under) {
        QTimer::singleShot(0, under, [under] {
          if (under->isVisible() && !QApplication::activeWindow() && under->windowHandle() &&
              under->windowHandle() == QGuiApplication::focusWindow()) {
            QApplication::setActiveWindow(under);
          }
        });
      }
      return false;
    }
    case QEvent::FocusIn: {
      auto* area = qobject_cast<QScrollArea*>(widget);
      const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
      // Back from a menu or popup: assistive technology still reads its
      // entry, gone, until told. A menu takes the keyboard the same way at
      // its first arrow key, while the entry it chooses is told.
      if (reason == Qt::PopupFocusReason && tells_ && widget->window()->windowType() != Qt::Popup)
        tellFocusAgain(widget);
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
