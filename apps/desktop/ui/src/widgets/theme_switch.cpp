/*
 * Offers the appearance modes in a button's popup menu and stores the chosen one in the shared
 * appearance preferences. A choice starts a detached save, and the check marks follow what the
 * preferences report through their change signal, not the click. The icon depends on the
 * brightness of the theme around the button, so in system mode it can show either symbol.
 */
#include "widgets/theme_switch.h"

#include <QActionGroup>
#include <QEvent>
#include <QMenu>

#include "engine/lifetime.h"
#include "widgets/icons.h"
#include "widgets/theme.h"
#include "widgets/workspace_message.h"

namespace zelvan::ui {

ThemeSwitch::ThemeSwitch(channel::Clock& clock, QWidget* parent) : QToolButton(parent), clock_(clock) {
  const QString tip = QStringLiteral("Appearance: light, dark or system");
  setToolTip(tip);
  setAccessibleName(tip);
  setIconSize(QSize(20, 20));
  setPopupMode(QToolButton::InstantPopup);
  setCursor(Qt::PointingHandCursor);
  menu_ = new QMenu(this);
  // The menu is a window of its own; this lets it take palette and font from the button.
  menu_->setAttribute(Qt::WA_WindowPropagation);
  menu_->setAccessibleName(tip);
  auto* group = new QActionGroup(menu_);
  const std::pair<const char*, ThemeMode> items[] = {
      {"Light", ThemeMode::light}, {"Dark", ThemeMode::dark}, {"Use system appearance", ThemeMode::system}};
  for (const auto& item : items) {
    QAction* action = menu_->addAction(QString::fromLatin1(item.first));
    action->setCheckable(true);
    action->setData(int(item.second));
    group->addAction(action);
    const ThemeMode mode = item.second;
    connect(action, &QAction::triggered, this, [this, mode] { choose(mode); });
  }
  setMenu(menu_);
  connect(menu_, &QMenu::aboutToShow, this, &ThemeSwitch::refresh);
  connect(&AppearancePreferences::instance(), &AppearancePreferences::changed, this, &ThemeSwitch::refresh);
  refresh();
}

QList<QAction*> ThemeSwitch::entries() const { return menu_->actions(); }

void ThemeSwitch::choose(ThemeMode mode) {
  // Triggering a checkable entry has already moved the mark to it. This puts it back on the stored
  // mode, so a save that fails leaves no wrong mark.
  refresh();
  runDetached(saveMode(mode));
}

QCoro::Task<> ThemeSwitch::saveMode(ThemeMode mode) {
  // The button can be destroyed while the save is pending, so `life` is tested before any member
  // is used again.
  const Lifetime life(this);
  bool failed = false;
  try {
    co_await AppearancePreferences::instance().save(AppearanceChange().withTheme(mode));
  } catch (...) {
    failed = true;
  }
  if (failed && life && isVisible())
    showTransientMessage(this, QStringLiteral("Could not save appearance. Try again."), clock_, kFailureShown);
}

void ThemeSwitch::refresh() {
  const ThemeMode current = AppearancePreferences::instance().theme();
  for (QAction* action : menu_->actions()) action->setChecked(ThemeMode(action->data().toInt()) == current);
  // Outside any theme the brightness is empty, which compares unequal to dark and gives the light
  // symbol.
  const bool dark = themeBrightness(this) == Brightness::dark;
  if (painted_ && dark == darkIcon_) return;
  painted_ = true;
  darkIcon_ = dark;
  setIcon(makeIcon(dark ? Icon::darkMode : Icon::lightMode, palette().color(QPalette::ButtonText), 20));
}

void ThemeSwitch::changeEvent(QEvent* event) {
  QToolButton::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
    // The icon is drawn in the palette's text colour, so it must be redrawn even when the
    // brightness stays the same.
    painted_ = false;
    refresh();
  }
}

}  // namespace zelvan::ui
