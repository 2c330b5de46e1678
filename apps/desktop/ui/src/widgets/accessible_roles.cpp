#include "widgets/accessible_roles.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QVariant>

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

class ChoiceAccessible final : public QAccessibleWidget {
 public:
  explicit ChoiceAccessible(QAbstractButton* button) : QAccessibleWidget(button, QAccessible::RadioButton) {}

  QString text(QAccessible::Text kind) const override {
    if (kind == QAccessible::Name) {
      const QString name = widget()->accessibleName();
      return name.isEmpty() ? shownText(button()->text()) : name;
    }
    return QAccessibleWidget::text(kind);
  }
  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.checkable = true;
    state.checked = button()->isChecked();
    return state;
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
      button()->click();
    }
  }

 private:
  QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }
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

void announceAsStateMark(QWidget* widget, bool on) {
  widget->setProperty(kMarkOnProperty, on);
  mark<StateMarkAccessible>(widget, "stateMark");
}

}  // namespace zelvan::ui
