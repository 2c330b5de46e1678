// What the controller and the speaker tools ask of speaker identification
// and voice separation.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

#include "engine/change_notifier.h"
#include "json/value.h"

namespace zelvan::ui {

// Speaker identification and voice separation.
class SpeakerWork : public ChangeNotifier {
 public:
  // Runs over one recording with the settings and ends when the work ends;
  // `speakers` is the number of speakers to tell apart (identification only).
  virtual QCoro::Task<> start(QString recordingId, core::json::Value settings, std::optional<int> speakers) = 0;
  virtual QCoro::Task<> cancel(std::optional<QString> reason = std::nullopt) = 0;
  virtual bool running() const = 0;
  // After a cancel or a stop, the message to show; none otherwise.
  virtual std::optional<QString> reason() const = 0;
  virtual void dispose() = 0;
};

}  // namespace zelvan::ui
