/*
 * Tells assistive technology what the program's own widgets are, beyond what Qt reports for them.
 * Most announceAs functions store a role name as a property on the widget and discard a
 * presentation Qt has already made; at the next query markedAccessible reads the property and
 * builds the matching class. Item lists are registered directly instead, because they carry a
 * function that supplies their rows. Rows and lists find each other through the widget tree at
 * each question, so little is cached that could go stale. Two further factories cover tab bars and
 * combo boxes, and the program object, which gains the marked popups as children.
 */
#include "widgets/accessible_roles.h"

#include <QAbstractButton>
#include <QApplication>
#include <QAccessible>
#include <QAccessibleObject>
#include <QAccessibleWidget>
#include <QAbstractItemView>
#include <QComboBox>
#include <QEvent>
#include <QHash>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QPointer>
#include <QTabBar>
#include <QToolButton>
#include <QVariant>

#include <utility>

#include "widgets/list_accessible.h"

namespace zelvan::ui {

namespace {

// Holds the role name that markedAccessible matches; listRows and listItemsIn also filter by it. A
// dynamic property lets any widget be marked without a subclass.
constexpr const char* kRoleProperty = "zelvanAccessibleRole";
// The on or off of a state mark, read afresh at each state query.
constexpr const char* kMarkOnProperty = "zelvanStateMarkOn";
// Kept apart from the role because a menu is marked as a popup but keeps Qt's own presentation,
// and so has no role here.
constexpr const char* kPopupProperty = "zelvanAccessiblePopup";

// The text as shown: an ampersand marks a shortcut, two stand for one.
QString shownText(const QString& text) {
  QString shown;
  shown.reserve(text.size());
  for (qsizetype at = 0; at < text.size(); ++at) {
    if (text[at] == QLatin1Char('&')) {
      // "Save && &Close" becomes "Save & Close": at the pair, the step below moves to the second
      // ampersand, which is then copied, while the single one before the C is skipped. A lone
      // ampersand at the end is dropped too.
      if (at + 1 >= text.size() || text[at + 1] != QLatin1Char('&')) continue;
      ++at;
    }
    shown += text[at];
  }
  return shown;
}

// A button named by its accessible name, else by its text as shown, whose
// action `action` clicks it while it is enabled.
class ButtonAccessible : public QAccessibleWidget {
 public:
  // Subclasses choose the action's name: toggle for a choice, press for page tabs and list rows.
  // Whatever the name, doAction performs a click.
  ButtonAccessible(QAbstractButton* button, QAccessible::Role role, QString action)
      : QAccessibleWidget(button, role), action_(std::move(action)) {}

  QString text(QAccessible::Text kind) const override {
    if (kind == QAccessible::Name) {
      const QString name = widget()->accessibleName();
      return name.isEmpty() ? shownText(button()->text()) : name;
    }
    return QAccessibleWidget::text(kind);
  }
  QStringList actionNames() const override {
    QStringList names;
    if (widget()->isEnabled()) names << action_;
    return names + QAccessibleWidget::actionNames();
  }
  // The button's own action is handled here even when it is disabled, and then does nothing; it is
  // not passed to the base class, which gets other names only.
  void doAction(const QString& name) override {
    if (name != action_) {
      QAccessibleWidget::doAction(name);
    } else if (widget()->isEnabled()) {
      button()->click();
    }
  }

 protected:
  // The cast holds because the constructor accepts nothing but a QAbstractButton.
  QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }

 private:
  QString action_;
};

// One option of several, presented as a radio button. Its check state is read from the button at
// each query, so there is nothing to keep in step.
class ChoiceAccessible final : public ButtonAccessible {
 public:
  explicit ChoiceAccessible(QAbstractButton* button)
      : ButtonAccessible(button, QAccessible::RadioButton, toggleAction()) {}

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.checkable = true;
    state.checked = button()->isChecked();
    return state;
  }
};

// A checkable button that stands for a page. The checked state is told as selected, which is why
// announceAsPageTab sends selection events to match.
class PageTabAccessible final : public ButtonAccessible {
 public:
  explicit PageTabAccessible(QAbstractButton* tab) : ButtonAccessible(tab, QAccessible::PageTab, pressAction()) {}

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.selectable = true;
    state.selected = button()->isChecked();
    return state;
  }
};

// An on/off switch told as a check box. Its action calls toggle() and not click(), so code that
// reacts to a switch must listen to `toggled`: Qt does not emit `clicked` for toggle().
class SwitchAccessible final : public QAccessibleWidget {
 public:
  explicit SwitchAccessible(QAbstractButton* button) : QAccessibleWidget(button, QAccessible::CheckBox) {}

  QString text(QAccessible::Text kind) const override {
    if (kind == QAccessible::Name && widget()->accessibleName().isEmpty()) return shownText(button()->text());
    return QAccessibleWidget::text(kind);
  }
  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.checkable = true;
    state.checked = button()->isChecked();
    state.pressed = button()->isDown();
    return state;
  }
  // The contents rectangle leaves out the widget's margins, so the reported area is the drawn
  // switch and not the space around it. A hidden switch has no area.
  QRect rect() const override {
    if (!widget()->isVisible()) return {};
    const QRect drawn = widget()->contentsRect();
    return {widget()->mapToGlobal(drawn.topLeft()), drawn.size()};
  }
  QStringList actionNames() const override {
    QStringList names;
    if (widget()->isEnabled()) names << toggleAction();
    return names + QAccessibleWidget::actionNames();
  }
  void doAction(const QString& name) override {
    if (name != toggleAction()) {
      QAccessibleWidget::doAction(name);
    } else if (widget()->isEnabled()) {
      button()->toggle();
    }
  }

 private:
  QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }
};

class PageTabListAccessible final : public QAccessibleWidget {
 public:
  explicit PageTabListAccessible(QWidget* row) : QAccessibleWidget(row, QAccessible::PageTabList) {}
};

// Only the role; the event that makes a reader speak is sent by showNotice.
class NoticeAccessible final : public QAccessibleWidget {
 public:
  explicit NoticeAccessible(QWidget* notice) : QAccessibleWidget(notice, QAccessible::Notification) {}
};

// A check box that can be read but not operated. The widget need not be a button, so its state
// comes from a property, and a missing property reads as off.
class StateMarkAccessible final : public QAccessibleWidget {
 public:
  explicit StateMarkAccessible(QWidget* mark) : QAccessibleWidget(mark, QAccessible::CheckBox) {}

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.checkable = true;
    state.readOnly = true;
    state.checked = widget()->property(kMarkOnProperty).toBool();
    return state;
  }
};

// The entries of a list marked by `announceAsList`, in their order.
QList<QWidget*> listRows(const QWidget* list) {
  QList<QWidget*> rows;
  // Null is allowed because rowIndex() passes a parent that may not exist.
  if (!list) return rows;
  for (QObject* child : list->children()) {
    auto* row = qobject_cast<QWidget*>(child);
    // isHidden() is true for a row hidden itself, not for one that is out of sight because an
    // ancestor is hidden, so closing the window does not change the numbering. The order is that
    // of children(), not that of a layout.
    if (row && !row->isHidden() && row->property(kRoleProperty).toString() == QLatin1String("listRow")) rows << row;
  }
  return rows;
}

// A row that is a button and, at the same time, a cell of a one-column table. It must be a direct
// child of the widget marked as the list: both the row number and table() go by the parent.
class ListRowAccessible final : public ButtonAccessible, public OneColumnCell {
 public:
  explicit ListRowAccessible(QAbstractButton* row) : ButtonAccessible(row, QAccessible::ListItem, pressAction()) {}

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.selectable = true;
    state.selected = isSelected();
    return state;
  }
  void* interface_cast(QAccessible::InterfaceType type) override {
    // The interface travels as void*, so it must point at the cell part of this object. The cast
    // shifts the pointer there; a plain `this` would be read as the wrong base. Other interfaces,
    // such as actions, come from the button class.
    if (type == QAccessible::TableCellInterface) return static_cast<QAccessibleTableCellInterface*>(this);
    return ButtonAccessible::interface_cast(type);
  }

  bool isSelected() const override { return widget()->hasFocus(); }
  // Counted anew at each call; a hidden row gives -1.
  int rowIndex() const override { return int(listRows(widget()->parentWidget()).indexOf(widget())); }
  QAccessibleInterface* table() const override { return parent(); }
};

// Tells of the row the keys come to and leave as of its selection.
class ListRowFocus final : public QObject {
 public:
  using QObject::QObject;

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
      QAccessibleEvent selection(watched, event->type() == QEvent::FocusIn ? QAccessible::SelectionAdd
                                                                            : QAccessible::SelectionRemove);
      QAccessible::updateAccessibility(&selection);
    }
    // The event goes on to the row, which still needs it to handle its focus.
    return false;
  }
};

// The row the keys are on is the selected one.
class ListAccessible final : public OneColumnListAccessible {
 public:
  using OneColumnListAccessible::OneColumnListAccessible;

  int rowCount() const override { return int(listRows(widget()).size()); }
  QAccessibleInterface* child(int index) const override {
    const QList<QWidget*> rows = listRows(widget());
    // The range check also covers a row that has gone since the caller asked for the count, as the
    // rows are collected anew here.
    return index >= 0 && index < rows.size() ? QAccessible::queryAccessibleInterface(rows[index]) : nullptr;
  }
  QAccessibleInterface* focusChild() const override {
    const QList<int> selected = selectedRows();
    return selected.isEmpty() ? nullptr : child(selected.front());
  }

  // At most one row is returned, since only one widget has the keys.
  QList<int> selectedRows() const override {
    const QList<QWidget*> rows = listRows(widget());
    for (int row = 0; row < rows.size(); ++row) {
      if (rows[row]->hasFocus()) return {row};
    }
    return {};
  }
  bool selectRow(int row) override {
    const QList<QWidget*> rows = listRows(widget());
    if (row < 0 || row >= rows.size() || !rows[row]->isEnabled()) return false;
    rows[row]->setFocus(Qt::OtherFocusReason);
    // Asking for the focus does not guarantee it, so the answer tells whether the row really has
    // it now.
    return rows[row]->hasFocus();
  }
  // A row is left by choosing another, as in a list of one choice.
  bool unselectRow(int) override { return false; }
};

// Whether `row` or a control inside it has the keys.
bool holdsFocus(const QWidget* row) {
  // `row` may be null, as item lists hold null for rows not made yet. A button inside the row
  // counts as the row having the keys.
  const QWidget* focused = QApplication::focusWidget();
  return row && focused && (row == focused || row->isAncestorOf(focused));
}

// Declared ahead because a pending row points to its list while the list creates pending rows. The
// two pending-row methods that need the full class are defined after it.
class ItemListAccessible;

// A row of an item list not made yet: an item that does not show.
class PendingRowAccessible final : public QAccessibleInterface, public OneColumnCell {
 public:
  // No widget stands behind this object, so object() is null and Qt cannot tie its life to one.
  // ItemListAccessible registers it and deletes it in its destructor, which keeps the bare `list_`
  // pointer valid.
  PendingRowAccessible(const ItemListAccessible* list, int row) : list_(list), row_(row) {}

  void* interface_cast(QAccessible::InterfaceType type) override {
    return type == QAccessible::TableCellInterface ? static_cast<QAccessibleTableCellInterface*>(this) : nullptr;
  }
  bool isValid() const override;
  QObject* object() const override { return nullptr; }
  QAccessibleInterface* parent() const override;
  QAccessibleInterface* child(int) const override { return nullptr; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessible::Role role() const override { return QAccessible::ListItem; }
  QString text(QAccessible::Text) const override { return {}; }
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override { return {}; }
  QAccessible::State state() const override {
    QAccessible::State state;
    // Turns invalid once the real row has been made or the list has become shorter than this
    // index. A client still holding the placeholder learns from this to ask again.
    state.invalid = !isValid();
    state.invisible = true;
    state.offscreen = true;
    state.selectable = true;
    return state;
  }

  bool isSelected() const override { return false; }
  int rowIndex() const override { return row_; }
  QAccessibleInterface* table() const override { return parent(); }

 private:
  const ItemListAccessible* list_;
  int row_;
};

// A list whose rows may be made only when needed. `rows_` returns one entry for every row, null
// where no widget exists yet, so the count and the positions are those of the whole list. Its rows
// may sit several widgets deep.
class ItemListAccessible final : public OneColumnListAccessible {
 public:
  ItemListAccessible(QWidget* list, std::function<QList<QWidget*>()> rows)
      : OneColumnListAccessible(list), rows_(std::move(rows)) {}
  // Registered interfaces belong to Qt's cache, which does not know that these point back to this
  // list. They have to go with it.
  ~ItemListAccessible() override {
    for (const QAccessible::Id id : std::as_const(pending_)) QAccessible::deleteAccessibleInterface(id);
  }

  QList<QWidget*> rows() const { return rows_(); }

  int rowCount() const override { return int(rows().size()); }
  // A made row answers with its own presentation. For a null entry a placeholder is created once
  // per index and reused, so repeated questions get the same object. It stays registered after the
  // row is made and serves again if that index loses its widget.
  QAccessibleInterface* child(int index) const override {
    const QList<QWidget*> rows = this->rows();
    if (index < 0 || index >= rows.size()) return nullptr;
    if (rows[index]) return QAccessible::queryAccessibleInterface(rows[index]);
    // value() gives 0 for an index not in the table, which is no registered id.
    if (const QAccessible::Id id = pending_.value(index)) return QAccessible::accessibleInterface(id);
    auto* pending = new PendingRowAccessible(this, index);
    pending_.insert(index, QAccessible::registerAccessibleInterface(pending));
    return pending;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    if (!child) return -1;
    // A child with no object may be a placeholder, but a tab has none either, hence the checked
    // cast. The parent comparison rejects placeholders of another list.
    if (!child->object()) {
      auto* pending = dynamic_cast<const PendingRowAccessible*>(child);
      return pending && pending->parent() == this ? pending->rowIndex() : -1;
    }
    return int(rows().indexOf(child->object()));
  }
  // The keys are on a control inside a row, not on the row, so the focus is looked up among the
  // widgets and not taken from the selected row.
  QAccessibleInterface* focusChild() const override { return QAccessibleWidget::focusChild(); }

  QList<int> selectedRows() const override {
    const QList<QWidget*> rows = this->rows();
    for (int row = 0; row < rows.size(); ++row) {
      if (holdsFocus(rows[row])) return {row};
    }
    return {};
  }
  // Selecting a row means giving the keys to its first control that can take them. A row not made
  // yet has no control and is refused. After the first fitting control the search ends, whether or
  // not the focus arrived.
  bool selectRow(int row) override {
    const QList<QWidget*> rows = this->rows();
    if (row < 0 || row >= rows.size() || !rows[row]) return false;
    for (QWidget* control : rows[row]->findChildren<QWidget*>()) {
      // A row of a list that Tab enters once takes the keys by a click.
      if (control->focusPolicy() != Qt::NoFocus && control->isVisibleTo(rows[row]) && control->isEnabled()) {
        control->setFocus(Qt::OtherFocusReason);
        return control->hasFocus();
      }
    }
    return false;
  }
  bool unselectRow(int) override { return false; }

 private:
  std::function<QList<QWidget*>()> rows_;
  mutable QHash<int, QAccessible::Id> pending_;
};

// The range is tested first so that the index into rows() holds even after the list has shrunk.
bool PendingRowAccessible::isValid() const { return row_ < list_->rowCount() && !list_->rows()[row_]; }
// Qt asks for a non-const interface, while the list creates its rows from a const method.
QAccessibleInterface* PendingRowAccessible::parent() const { return const_cast<ItemListAccessible*>(list_); }

// The item list around `row`, if any.
ItemListAccessible* itemListAround(const QWidget* row) {
  // Starts at the parent and climbs as far as needed, because a scroll area or a body widget may
  // lie between the row and its list. Without an item list around it the result is null, which the
  // callers handle.
  for (QWidget* around = row->parentWidget(); around; around = around->parentWidget()) {
    if (auto* list = dynamic_cast<ItemListAccessible*>(QAccessible::queryAccessibleInterface(around))) return list;
  }
  return nullptr;
}

// A made row of an item list. Its parent() skips the widgets in between, so that the row names as
// its parent the same list whose child() returned it; a client walking up and down would otherwise
// see two different trees.
class ListItemAccessible final : public QAccessibleWidget, public OneColumnCell {
 public:
  explicit ListItemAccessible(QWidget* row) : QAccessibleWidget(row, QAccessible::ListItem) {}

  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::TableCellInterface) return static_cast<QAccessibleTableCellInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }
  QAccessibleInterface* parent() const override {
    ItemListAccessible* list = itemListAround(widget());
    return list ? list : QAccessibleWidget::parent();
  }
  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.selectable = true;
    state.selected = isSelected();
    return state;
  }

  bool isSelected() const override { return holdsFocus(widget()); }
  int rowIndex() const override {
    const ItemListAccessible* list = itemListAround(widget());
    // This passes through the list's indexOfChild, so the number counts rows not made yet as well.
    return list ? list->indexOfChild(this) : -1;
  }
  QAccessibleInterface* table() const override { return itemListAround(widget()); }
};

// One tab of a tab bar as Qt presents it, also selected while it is the
// current one: Qt tells only that it has the focus.
class TabAccessible final : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  // Stands for a position, not for a particular tab: after tabs are moved or removed, the object
  // for index 1 describes whichever tab is second then.
  TabAccessible(QTabBar* bar, int index) : bar_(bar), index_(index) {}

  void* interface_cast(QAccessible::InterfaceType type) override {
    return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
  }
  // The guarded pointer becomes null when the bar is destroyed, so an object a client still holds
  // answers as invalid and does not touch the bar.
  bool isValid() const override { return bar_ && index_ < bar_->count(); }
  QObject* object() const override { return nullptr; }
  QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(bar_.data()); }
  QAccessibleInterface* child(int) const override { return nullptr; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessible::Role role() const override { return QAccessible::PageTab; }

  QString text(QAccessible::Text kind) const override {
    if (!isValid()) return {};
    switch (kind) {
      case QAccessible::Name: {
        const QString name = bar_->accessibleTabName(index_);
        return name.isEmpty() ? shownText(bar_->tabText(index_)) : name;
      }
      case QAccessible::Description:
        return bar_->tabToolTip(index_);
      default:
        return {};
    }
  }
  void setText(QAccessible::Text, const QString&) override {}

  QAccessible::State state() const override {
    QAccessible::State state;
    // Must return here: the lines below use the bar and its presentation, and either may be gone.
    if (!isValid()) {
      state.invalid = true;
      return state;
    }
    // Starts from the bar's state, so a disabled or hidden bar makes its tabs disabled or
    // invisible too. The lines below then only add to those two flags, and set selection and focus
    // for this tab.
    state = parent()->state();
    state.selectable = true;
    state.selected = index_ == bar_->currentIndex();
    state.focused = state.selected && bar_->hasFocus();
    state.disabled = state.disabled || !bar_->isTabEnabled(index_);
    // A tab scrolled out of the bar counts as invisible. In a bar 400 wide, a tab beginning at x =
    // 420 does not meet the bar's rectangle, while one beginning at 380 still shows in part.
    state.invisible = state.invisible || !bar_->isTabVisible(index_) || !bar_->rect().intersects(bar_->tabRect(index_));
    return state;
  }

  QRect rect() const override {
    if (!isValid()) return {};
    const QRect tab = bar_->tabRect(index_);
    return {bar_->mapToGlobal(tab.topLeft()), tab.size()};
  }

  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& name) override {
    // Changes the current tab directly, with no mouse event. An index beyond the last tab is
    // ignored.
    if (isValid() && name == pressAction()) bar_->setCurrentIndex(index_);
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

  int index() const { return index_; }

 private:
  QPointer<QTabBar> bar_;
  int index_;
};

// A tab bar as Qt presents it, named by its accessible name (else, as Qt
// names it, by its open tab), whose tabs tell
// which one is selected; after the tabs come its two scroll buttons.
class TabBarAccessible final : public QAccessibleWidget {
 public:
  explicit TabBarAccessible(QTabBar* bar) : QAccessibleWidget(bar, QAccessible::PageTabList) {}
  ~TabBarAccessible() override {
    // The tabs have no object of their own, so they are removed from Qt's cache here.
    for (const QAccessible::Id id : std::as_const(tabs_)) QAccessible::deleteAccessibleInterface(id);
  }

  int childCount() const override { return bar()->count() + 2; }

  // With three tabs, indexes 0 to 2 are the tabs, 3 the left and 4 the right scroll button, and 5
  // gives null. Tab objects are made at the first question and kept by index.
  QAccessibleInterface* child(int index) const override {
    if (index < 0) return nullptr;
    if (index < bar()->count()) {
      if (const QAccessible::Id id = tabs_.value(index)) return QAccessible::accessibleInterface(id);
      auto* tab = new TabAccessible(bar(), index);
      tabs_.insert(index, QAccessible::registerAccessibleInterface(tab));
      return tab;
    }
    if (index > bar()->count() + 1) return nullptr;
    const char* name = index == bar()->count() ? "ScrollLeftButton" : "ScrollRightButton";
    // Qt's tab bar gives its scroll buttons these object names. Only direct children are searched,
    // so a button placed deeper in a tab is not mistaken for one.
    return QAccessible::queryAccessibleInterface(
        bar()->findChild<QToolButton*>(QLatin1String(name), Qt::FindDirectChildrenOnly));
  }

  int indexOfChild(const QAccessibleInterface* child) const override {
    if (!child) return -1;
    // Role and parent together stand in for a type check before the cast: the page tabs that name
    // this bar as parent are the ones child() makes.
    if (child->role() == QAccessible::PageTab && child->parent() == this) {
      return static_cast<const TabAccessible*>(child)->index();
    }
    for (int index = bar()->count(); index < childCount(); ++index) {
      const QAccessibleInterface* button = this->child(index);
      // Compared by the widget behind them, as the caller may hold a different interface pointer
      // for the same button.
      if (button && child->object() && button->object() == child->object()) return index;
    }
    return -1;
  }

  // The tabs are not widgets and cannot hold the focus, so while the bar has it, the current tab
  // is named in its place.
  QAccessibleInterface* focusChild() const override {
    const int current = bar()->currentIndex();
    return bar()->hasFocus() && current >= 0 ? child(current) : nullptr;
  }

  QString text(QAccessible::Text kind) const override {
    // A name given to the bar wins and is returned by the base class. A bar with no current tab
    // goes the same way, since there is no tab to take a name from.
    if (kind != QAccessible::Name || !bar()->accessibleName().isEmpty()) return QAccessibleWidget::text(kind);
    const int current = bar()->currentIndex();
    if (current < 0) return QAccessibleWidget::text(kind);
    const QString name = bar()->accessibleTabName(current);
    return name.isEmpty() ? shownText(bar()->tabText(current)) : name;
  }

 private:
  QTabBar* bar() const { return static_cast<QTabBar*>(widget()); }

  // Keyed by position. Entries stay when tabs are removed, report themselves invalid, and are used
  // again when the bar grows back.
  mutable QHash<int, QAccessible::Id> tabs_;
};

// Keeps the list of a combo box's closed popup at no size: Qt tells an item
// of a list as showing when it lies inside the list's rectangle, whether
// or not the list shows. The popup's layout gives the list its size again
// when it opens.
class ClosedPopupList final : public QObject {
 public:
  // The class declares no Q_OBJECT, so findChild cannot tell it from other children by type.
  // controlAccessible recognises it by this name.
  static constexpr char kName[] = "closedPopupList";

  // Owned by the popup, which makes the plain `popup_` pointer valid for as long as this lives.
  // The list is guarded because it can be replaced or deleted before the popup.
  ClosedPopupList(QWidget* popup, QAbstractItemView* list) : QObject(popup), popup_(popup), list_(list) {
    setObjectName(QLatin1String(kName));
    popup->installEventFilter(this);
    // The popup may already be closed when this is installed, and then no Hide event would come to
    // shrink the list.
    if (!popup->isVisible()) list->resize(0, 0);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != popup_) return false;
    if (event->type() == QEvent::Hide && list_) {
      list_->resize(0, 0);
    } else if (event->type() == QEvent::Show) {
      if (QLayout* layout = popup_->layout()) {
        // The layout did not notice the resize to nothing and would take its last result as
        // current. Invalidating it makes activate() compute the geometry again.
        layout->invalidate();
        layout->activate();
      }
    }
    return false;
  }

 private:
  QWidget* popup_;
  QPointer<QAbstractItemView> list_;
};

// A popup of controls: a window to assistive technology, named by its
// accessible name.
class PopupAccessible final : public QAccessibleWidget {
 public:
  explicit PopupAccessible(QWidget* popup) : QAccessibleWidget(popup, QAccessible::Window) {}
};

// The popups marked by `announceAsPopup` that show now.
QList<QWidget*> shownPopups() {
  QList<QWidget*> shown;
  // Collected at each question, so a popup appears among the program's children when it shows and
  // leaves when it hides, with no bookkeeping.
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window->isVisible() && window->property(kPopupProperty).toBool()) shown << window;
  }
  return shown;
}

// The program as Qt presents it, whose windows leave out every popup (a
// popup names the program its parent all the same): its windows, then the
// marked popups that show.
class ProgramAccessible final : public QAccessibleApplication {
 public:
  // The popups are numbered after Qt's windows: with two windows and one popup the count is 3 and
  // the popup is child 2. child() and indexOfChild() must keep to the same numbering.
  int childCount() const override { return QAccessibleApplication::childCount() + int(shownPopups().size()); }
  QAccessibleInterface* child(int index) const override {
    const int windows = QAccessibleApplication::childCount();
    if (index < windows) return QAccessibleApplication::child(index);
    const QList<QWidget*> popups = shownPopups();
    return index - windows < popups.size() ? QAccessible::queryAccessibleInterface(popups[index - windows]) : nullptr;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    const int window = QAccessibleApplication::indexOfChild(child);
    QObject* object = child ? child->object() : nullptr;
    // Qt's answer stands if it found the child, and also for a null child or one with no widget,
    // which cannot be a popup. The type test makes the cast below valid.
    if (window >= 0 || !object || !object->isWidgetType()) return window;
    const qsizetype popup = shownPopups().indexOf(static_cast<QWidget*>(object));
    return popup < 0 ? -1 : QAccessibleApplication::childCount() + int(popup);
  }
};

// Qt asks its factories once per class name up the inheritance chain, so a subclass of
// QApplication is reached as well. Null leaves the object to the other factories.
QAccessibleInterface* programAccessible(const QString& className, QObject* object) {
  if (className != QLatin1String("QApplication") || object != QCoreApplication::instance()) return nullptr;
  return new ProgramAccessible;
}

// Replaces the presentation of tab bars. For a combo box it only uses the moment of the first
// query to install the list guard, then returns null so that Qt presents the box itself.
QAccessibleInterface* controlAccessible(const QString& className, QObject* object) {
  // Qt presents a combo box itself; its popup's list is kept from telling
  // its items as showing while the popup is closed.
  if (className == QLatin1String("QComboBox")) {
    if (auto* combo = qobject_cast<QComboBox*>(object)) {
      QAbstractItemView* list = combo->view();
      QWidget* popup = list ? list->parentWidget() : nullptr;
      // The query can come again, for instance after a presentation was deleted, and a second
      // guard on the same popup would do the work twice.
      if (popup && !popup->findChild<ClosedPopupList*>(QLatin1String(ClosedPopupList::kName),
                                                       Qt::FindDirectChildrenOnly)) {
        new ClosedPopupList(popup, list);
      }
    }
    return nullptr;
  }
  if (className != QLatin1String("QTabBar")) return nullptr;
  auto* bar = qobject_cast<QTabBar*>(object);
  return bar ? new TabBarAccessible(bar) : nullptr;
}

// Decides by the role property and ignores the class name, so a mark wins whatever the widget's
// class. The texts must match those passed to mark(). A button role on a widget that is no button
// falls through to null, which leaves the widget to Qt's usual presentation.
QAccessibleInterface* markedAccessible(const QString&, QObject* object) {
  if (!object || !object->isWidgetType()) return nullptr;
  const QString role = object->property(kRoleProperty).toString();
  if (role.isEmpty()) return nullptr;
  if (role == QLatin1String("choice")) {
    if (auto* button = qobject_cast<QAbstractButton*>(object)) return new ChoiceAccessible(button);
  }
  if (role == QLatin1String("pageTab")) {
    if (auto* tab = qobject_cast<QAbstractButton*>(object)) return new PageTabAccessible(tab);
  }
  if (role == QLatin1String("switch")) {
    if (auto* button = qobject_cast<QAbstractButton*>(object)) return new SwitchAccessible(button);
  }
  if (role == QLatin1String("pageTabList"))
    return new PageTabListAccessible(static_cast<QWidget*>(object));
  if (role == QLatin1String("notice")) return new NoticeAccessible(static_cast<QWidget*>(object));
  if (role == QLatin1String("popup")) return new PopupAccessible(static_cast<QWidget*>(object));
  if (role == QLatin1String("stateMark")) return new StateMarkAccessible(static_cast<QWidget*>(object));
  if (role == QLatin1String("list")) return new ListAccessible(static_cast<QWidget*>(object));
  if (role == QLatin1String("listItem")) return new ListItemAccessible(static_cast<QWidget*>(object));
  if (role == QLatin1String("listRow")) {
    if (auto* row = qobject_cast<QAbstractButton*>(object)) return new ListRowAccessible(row);
  }
  return nullptr;
}

// The static's initializer runs at the first call only, so each mark() can call this freely.
void installFactory() {
  static const bool installed = [] {
    QAccessible::installFactory(markedAccessible);
    return true;
  }();
  (void)installed;
}

// Gives `widget` the role `role` to assistive technology from now on.
template <class Presentation>
void mark(QWidget* widget, const char* role) {
  // The factory and the property have to be in place before the query below, which may build the
  // presentation on the spot. If it comes out as the wanted type, or the widget was marked so
  // before, it is kept.
  installFactory();
  widget->setProperty(kRoleProperty, QString::fromLatin1(role));
  // Qt makes a widget's presentation as it is made (its text is set, its
  // name told): that one goes, and the next query makes this one.
  QAccessibleInterface* made = QAccessible::queryAccessibleInterface(widget);
  if (made && !dynamic_cast<Presentation*>(made)) QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
}

}  // namespace

// Affects presentations made from now on: unlike mark(), it discards none that a tab bar already
// has.
void installControlAccessibility() {
  static const bool installed = [] {
    QAccessible::installFactory(controlAccessible);
    return true;
  }();
  (void)installed;
}

void announceAsChoice(QAbstractButton* button) { mark<ChoiceAccessible>(button, "choice"); }

// To be called once per tab, since each call adds another connection and the selection would then
// be told more than once. The connection ends with the tab.
void announceAsPageTab(QAbstractButton* tab) {
  mark<PageTabAccessible>(tab, "pageTab");
  // Qt tells of a checked button's new check state, which a page tab does
  // not have: its selection is told instead.
  QObject::connect(tab, &QAbstractButton::toggled, tab, [tab](bool on) {
    QAccessibleEvent selection(tab, on ? QAccessible::SelectionAdd : QAccessible::SelectionRemove);
    QAccessible::updateAccessibility(&selection);
  });
}

void announceAsSwitch(QAbstractButton* button) { mark<SwitchAccessible>(button, "switch"); }

void announceAsPageTabList(QWidget* row) { mark<PageTabListAccessible>(row, "pageTabList"); }

// Only direct children marked with announceAsListRow count as rows; deeper ones need an item list.
void announceAsList(QWidget* list) { mark<ListAccessible>(list, "list"); }

void announceAsListRow(QAbstractButton* row) {
  mark<ListRowAccessible>(row, "listRow");
  // The filter is owned by the row and goes with it. Each call adds one, so a row is to be
  // announced once.
  row->installEventFilter(new ListRowFocus(row));
}

// `rows` is called for nearly every question about the list, so it must stay callable as long as
// the widget lives, return quickly and give rows in display order, with null for those not made.
// An earlier presentation is removed first, whatever its type, because the new one brings its own
// function.
void announceAsItemList(QWidget* list, std::function<QList<QWidget*>()> rows) {
  if (QAccessibleInterface* made = QAccessible::queryAccessibleInterface(list)) {
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
  }
  QAccessible::registerAccessibleInterface(new ItemListAccessible(list, std::move(rows)));
}

// Takes the rows in layout order, which may differ from the order of creation. Spacers and nested
// layouts have no widget and are skipped. A null body or one without a layout gives an empty list.
QList<QWidget*> listItemsIn(const QWidget* body) {
  QList<QWidget*> rows;
  QLayout* layout = body ? body->layout() : nullptr;
  for (int at = 0; layout && at < layout->count(); ++at) {
    QWidget* row = layout->itemAt(at)->widget();
    if (row && row->property(kRoleProperty).toString() == QLatin1String("listItem")) rows << row;
  }
  return rows;
}

void announceAsItemList(QWidget* list, QWidget* body) {
  // The body can be deleted before the list; the guarded pointer then turns null and the list
  // reports no rows.
  announceAsItemList(list, [body = QPointer<QWidget>(body)] { return listItemsIn(body); });
}

void announceAsListItem(QWidget* row) { mark<ListItemAccessible>(row, "listItem"); }

void announceAsNotice(QWidget* notice) { mark<NoticeAccessible>(notice, "notice"); }

void showNotice(QLabel* label, const std::optional<QString>& text) {
  // Marks the label at its first use, so callers need no separate announceAsNotice.
  if (label->property(kRoleProperty).toString() != QLatin1String("notice")) announceAsNotice(label);
  // Told once as it comes: a redraw that shows the same message again
  // tells nothing.
  const bool fresh = text && (label->isHidden() || label->text() != *text);
  // Comes after the comparison with the old text, which would otherwise find every message
  // unchanged. Without a message the label is emptied and hidden, so the same words shown later
  // count as new and are told again.
  label->setText(text.value_or(QString()));
  label->setAccessibleName(text.value_or(QString()));
  label->setVisible(text.has_value());
  if (!fresh) return;
  // Sent last, when the label is visible and named, because a reader that reacts to the alert asks
  // for the name at once.
  QAccessibleEvent alert(label, QAccessible::Alert);
  QAccessible::updateAccessibility(&alert);
}

// The program's own presentation is replaced at the first popup only. Each popup is then marked,
// so that it is listed while it shows, and given its name, which is all a reader has to tell it
// by.
void announceAsPopup(QWidget* popup, const QString& name) {
  static const bool installed = [] {
    QAccessible::installFactory(programAccessible);
    // Qt's presentation of the program, made as the bridge came up, goes:
    // the next question makes this one.
    QAccessibleInterface* made = QAccessible::queryAccessibleInterface(QCoreApplication::instance());
    if (made && !dynamic_cast<ProgramAccessible*>(made)) {
      QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
    }
    return true;
  }();
  (void)installed;
  popup->setProperty(kPopupProperty, true);
  popup->setAccessibleName(name);
  // Qt presents a menu with its entries itself.
  if (!qobject_cast<QMenu*>(popup)) mark<PopupAccessible>(popup, "popup");
}

void announceAsStateMark(QWidget* widget, bool on) {
  // Set before the mark, so that the first presentation already reads the right state. Calling
  // this again with a new value keeps the presentation and changes only the property.
  widget->setProperty(kMarkOnProperty, on);
  mark<StateMarkAccessible>(widget, "stateMark");
}

}  // namespace zelvan::ui
