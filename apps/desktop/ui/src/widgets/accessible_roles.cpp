#include "widgets/accessible_roles.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QVariant>

#include <utility>

namespace zelvan::ui {

namespace {

constexpr const char* kRoleProperty = "zelvanAccessibleRole";
constexpr const char* kMarkOnProperty = "zelvanStateMarkOn";

// The text as shown: an ampersand marks a shortcut, two stand for one.
QString shownText(const QString& text) {
  QString shown;
  shown.reserve(text.size());
  for (qsizetype at = 0; at < text.size(); ++at) {
    if (text[at] == QLatin1Char('&')) {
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
  void doAction(const QString& name) override {
    if (name != action_) {
      QAccessibleWidget::doAction(name);
    } else if (widget()->isEnabled()) {
      button()->click();
    }
  }

 protected:
  QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }

 private:
  QString action_;
};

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

class PageTabListAccessible final : public QAccessibleWidget {
 public:
  explicit PageTabListAccessible(QWidget* row) : QAccessibleWidget(row, QAccessible::PageTabList) {}
};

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
  if (role == QLatin1String("pageTabList"))
    return new PageTabListAccessible(static_cast<QWidget*>(object));
  if (role == QLatin1String("stateMark")) return new StateMarkAccessible(static_cast<QWidget*>(object));
  return nullptr;
}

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
  installFactory();
  widget->setProperty(kRoleProperty, QString::fromLatin1(role));
  // Qt makes a widget's presentation as it is made (its text is set, its
  // name told): that one goes, and the next query makes this one.
  QAccessibleInterface* made = QAccessible::queryAccessibleInterface(widget);
  if (made && !dynamic_cast<Presentation*>(made)) QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
}

}  // namespace

void announceAsChoice(QAbstractButton* button) { mark<ChoiceAccessible>(button, "choice"); }

void announceAsPageTab(QAbstractButton* tab) {
  mark<PageTabAccessible>(tab, "pageTab");
  // Qt tells of a checked button's new check state, which a page tab does
  // not have: its selection is told instead.
  QObject::connect(tab, &QAbstractButton::toggled, tab, [tab](bool on) {
    QAccessibleEvent selection(tab, on ? QAccessible::SelectionAdd : QAccessible::SelectionRemove);
    QAccessible::updateAccessibility(&selection);
  });
}

void announceAsPageTabList(QWidget* row) { mark<PageTabListAccessible>(row, "pageTabList"); }

void announceAsStateMark(QWidget* widget, bool on) {
  widget->setProperty(kMarkOnProperty, on);
  mark<StateMarkAccessible>(widget, "stateMark");
}

}  // namespace zelvan::ui
