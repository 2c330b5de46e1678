// The audio of one recording: derive cleaner audio on this device (noise
// reduction, two separated voices) and choose which variant the recording
// uses. The services run beside the panel, which only observes them and
// disables what would collide; the variant in use lives in the engine. Only
// the reply of the latest load applies.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/backend.h"
#include "engine/change_signal.h"
#include "json/value.h"
#include "widgets/controls.h"

class QLabel;
class QProgressBar;
class QVBoxLayout;

namespace zelvan::ui {

// What the panel reads of a service that derives audio.
struct DerivedAudioStatus {
  bool running = false;
  QString recordingId;
  double progress = 0;
  bool paused = false;
  QString status;
  // The failure text of the last run.
  std::optional<QString> message;
  std::int64_t completions = 0;
};

// What the panel works through: the notebook and its services, or a fake.
class AudioToolsHost {
 public:
  virtual ~AudioToolsHost() = default;
  virtual NotebookApi& backend() = 0;
  virtual bool busy() const = 0;
  virtual bool processingRunning() const = 0;
  virtual bool identifyingSpeakers() const = 0;
  virtual DerivedAudioStatus noiseReduction() const = 0;
  virtual DerivedAudioStatus separation() const = 0;
  virtual bool separationAvailable() const = 0;
  virtual void reduceNoise(QString recordingId) = 0;
  virtual void cancelNoiseReduction() = 0;
  virtual void separateVoices(QString recordingId) = 0;
  virtual void cancelSeparation() = 0;
  // A track id, or none for the original audio.
  virtual void preview(QString recordingId, std::optional<QString> trackId, std::function<bool()> stillWanted) = 0;
  virtual void pausePreview() = 0;
  virtual bool previewing(const QString& recordingId, const std::optional<QString>& trackId) const = 0;
  virtual QCoro::Task<> chooseAudio(QString recordingId, std::optional<QString> trackId) = 0;
  // Its `changed()` signal tells of every change of the host's state.
  virtual ChangeSignal* changes() = 0;
};

class AudioTools final : public QWidget {
  Q_OBJECT

 public:
  static inline const QString kLoadFailed = QStringLiteral("Audio options could not be loaded.");

  // `host` outlives the panel. Loads at once.
  AudioTools(AudioToolsHost& host, QString recordingId, bool hasAudio, QWidget* parent = nullptr);

  // Another recording, or a finished run of either service, reloads.
  void setInputs(QString recordingId, bool hasAudio);
  QCoro::Task<> load();
  QCoro::Task<> use(std::optional<QString> trackId, bool always = false);

  const std::optional<core::json::Value>& reply() const { return reply_; }
  const std::optional<QString>& error() const { return error_; }

 private:
  void hostChanged();
  // What the panel shows, but for the progress of a run, which changes in
  // place: the panel is built again only when this changes.
  struct Shown {
    bool busy = false;
    bool processing = false;
    bool identifying = false;
    bool available = false;
    bool hasAudio = false;
    bool noiseHere = false;
    bool noiseRunning = false;
    bool noisePaused = false;
    std::optional<QString> noiseMessage;
    bool separationRunning = false;
    bool separationHere = false;
    QString separationStatus;
    std::optional<QString> separationMessage;
    std::vector<bool> previewing;
    std::int64_t loads = 0;
    bool operator==(const Shown&) const = default;
  };
  // A progress row that changes in place.
  struct Progress {
    QPointer<QProgressBar> bar;
    QPointer<QLabel> text;
  };

  Shown shown() const;
  void redraw();
  void build();
  Progress addProgress(double progress, const QString& text, const QString& name, std::function<void()> cancel);

  AudioToolsHost& host_;
  QString recordingId_;
  bool hasAudio_;
  std::optional<core::json::Value> reply_;
  std::int64_t seenNoise_ = -1;
  std::int64_t seenSeparation_ = -1;
  int generation_ = 0;
  std::optional<QString> error_;
  // Raised by each load's answer.
  std::int64_t loads_ = 0;
  std::optional<Shown> shown_;
  Progress noiseProgress_;
  Progress separationProgress_;
  RedrawnBody body_{this};
  // The column of the body being drawn.
  QVBoxLayout* column_ = nullptr;
};

}  // namespace zelvan::ui
