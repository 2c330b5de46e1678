/*
 * Turns the application object's state changes and its coming end into the single changed signal
 * that listeners hear.
 */
#include "engine/platform_signals.h"

#include <QGuiApplication>

namespace zelvan::ui {

ApplicationLifecycle::ApplicationLifecycle(QObject* parent) : LifecycleSource(parent) {
  auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  // Without a GUI application nothing is connected, and this source stays silent.
  if (!application) return;
  connect(application, &QGuiApplication::applicationStateChanged, this,
          [this](Qt::ApplicationState state) { emit changed(stateOf(state)); });
  connect(application, &QCoreApplication::aboutToQuit, this, [this] { emit changed(LifecycleState::detached); });
}

LifecycleState ApplicationLifecycle::stateOf(Qt::ApplicationState state) {
  switch (state) {
    case Qt::ApplicationActive:
      return LifecycleState::resumed;
    case Qt::ApplicationInactive:
      return LifecycleState::inactive;
    case Qt::ApplicationHidden:
      return LifecycleState::hidden;
    case Qt::ApplicationSuspended:
      return LifecycleState::paused;
  }
  // Reached only by a value outside the four named states, which then counts as resumed.
  return LifecycleState::resumed;
}

}  // namespace zelvan::ui
