// The memory warnings of this device, read from its resources.
#pragma once

#include <QCoro/QCoroTask>

#include <chrono>
#include <optional>

#include "channel/src/clock.h"
#include "engine/platform_signals.h"
#include "generation/device_resources.h"

namespace zelvan::ui {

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
