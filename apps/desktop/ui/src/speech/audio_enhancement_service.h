// What the controller and the audio tools ask of the noise reduction of a
// note's recording (`AudioEnhancement`, or a stand-in).
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <optional>

#include "engine/change_notifier.h"

namespace zelvan::ui {

class AudioEnhancementService : public ChangeNotifier {
 public:
  // Starts noise reduction of the note unless a run is under way, whose
  // operation it then answers; the run never fails.
  virtual QCoro::Task<> start(QString noteId) = 0;
  virtual void pause(const QString& reason) = 0;
  virtual void resume(const QString& reason) = 0;
  virtual QCoro::Task<> cancel() = 0;
  virtual bool running() const = 0;
  virtual void dispose() = 0;
  // What the audio tools show of the current or last run: its note, the
  // engine's progress (0 to 1), whether its work is paused, the failure
  // text, and the number of runs the engine finished.
  virtual QString noteId() const = 0;
  virtual double progress() const = 0;
  virtual bool paused() const = 0;
  virtual std::optional<QString> reason() const = 0;
  virtual std::int64_t completedRuns() const = 0;
};

}  // namespace zelvan::ui
