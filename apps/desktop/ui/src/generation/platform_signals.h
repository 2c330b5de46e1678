// What the home screen hears of the platform: the application's lifecycle
// and the system's memory warnings. Each is a source that tests replace.
#pragma once

#include <QObject>

#include <chrono>
#include <optional>

#include "channel/src/clock.h"
#include "engine/lifecycle_policy.h"
#include "generation/device_resources.h"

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

// Reads the device's resources every 10 seconds and warns when "low_memory"
// turns true; a failed reading counts as no change.
class ResourceMemoryWarnings final : public MemoryWarnings {
  Q_OBJECT

 public:
  static constexpr std::chrono::seconds kInterval{10};

  // The clock must outlive the source.
  ResourceMemoryWarnings(ResourceReader reader, channel::Clock& clock, QObject* parent = nullptr);
  ~ResourceMemoryWarnings() override;

  bool low() const { return low_; }

 private:
  void schedule();
  QCoro::Task<> check();

  ResourceReader reader_;
  channel::Clock& clock_;
  std::optional<channel::Clock::TimerId> timer_;
  bool low_ = false;
};

}  // namespace zelvan::ui
