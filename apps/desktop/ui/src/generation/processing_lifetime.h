// How long processing jobs (local notes, speaker identification) ask the
// operating system to let them run in the background, and how the
// background-processing notice asks whether that is allowed. Jobs and the
// notice are written once for every platform; this desktop's system sets
// no such limits, so its answers are fixed.
#pragma once

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace zelvan::ui {

class ProcessingLifetime {
 public:
  virtual ~ProcessingLifetime() = default;
  // Whether long processing may go on in the background; none when the
  // platform cannot tell.
  virtual QCoro::Task<std::optional<bool>> backgroundAllowed() = 0;
  // Opens the application's battery settings; whether it could.
  virtual QCoro::Task<bool> openBatterySettings() = 0;
  // A long job starts; `onStopped` is called if the system stops it.
  virtual void begin(std::function<void()> onStopped) = 0;
  // The job ended, well or not.
  virtual void end() = 0;
};

// This platform's: it cannot tell, has no battery settings to open, and
// never stops a job.
class DesktopProcessingLifetime final : public ProcessingLifetime {
 public:
  QCoro::Task<std::optional<bool>> backgroundAllowed() override;
  QCoro::Task<bool> openBatterySettings() override;
  void begin(std::function<void()>) override {}
  void end() override {}
};

}  // namespace zelvan::ui
