// What the screens hear of the platform: the application's lifecycle and
// the system's memory warnings. Each is a source that tests replace.
#pragma once

#include <QObject>

#include "engine/lifecycle_policy.h"

namespace zelvan::ui {

class LifecycleSource : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

 signals:
  void changed(zelvan::ui::LifecycleState state);
};

// The toolkit's application state (active, inactive, hidden, suspended as
// resumed, inactive, hidden, paused) and the end of the application
// (detached).
class ApplicationLifecycle final : public LifecycleSource {
  Q_OBJECT

 public:
  explicit ApplicationLifecycle(QObject* parent = nullptr);
  static LifecycleState stateOf(Qt::ApplicationState state);
};

class MemoryWarnings : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

 signals:
  void warning();
};

}  // namespace zelvan::ui
