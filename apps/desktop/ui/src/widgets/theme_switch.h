// The small appearance menu (light, dark, system) of the sidebar, the
// settings title bar and the narrow library header: it reads and saves the
// theme mode of the appearance preferences.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QToolButton>

#include "channel/src/clock.h"
#include "widgets/appearance_settings.h"

class QMenu;

namespace zelvan::ui {

class ThemeSwitch final : public QToolButton {
  Q_OBJECT

 public:
  // `clock` times the message of a failed save.
  explicit ThemeSwitch(channel::Clock& clock, QWidget* parent = nullptr);

  // The entries in their order: "Light", "Dark", "Use system appearance".
  QList<QAction*> entries() const;
  // Whether the icon shows the dark-mode symbol: the theme shown is dark.
  bool darkSymbol() const { return darkIcon_; }
  // Saves `mode`, as choosing its entry does.
  void choose(ThemeMode mode);

  static constexpr channel::Clock::Duration kFailureShown = std::chrono::seconds(4);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void refresh();
  QCoro::Task<> saveMode(ThemeMode mode);

  channel::Clock& clock_;
  QMenu* menu_;
  bool darkIcon_ = false;
  bool painted_ = false;
};

}  // namespace zelvan::ui
