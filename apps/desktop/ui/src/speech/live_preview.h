// The live transcript of a recording: the streaming preview models, what
// the preview reads of the capture and is handed by the controller, and
// what the controller and the recording views ask of it.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/change_notifier.h"
#include "json/value.h"

namespace zelvan::ui {

// A streaming recogniser fed a recording's samples as they arrive.
class PcmPreview {
 public:
  virtual ~PcmPreview() = default;
};

// The registry of the installed streaming preview models.
class StreamingPreviewModels {
 public:
  virtual ~StreamingPreviewModels() = default;
  // Forgets what the registry remembers of the installed models.
  virtual QCoro::Task<> refresh() = 0;
  // Opens the installed streaming preview model; fails with a
  // NativeStateError when none is installed.
  virtual QCoro::Task<std::unique_ptr<PcmPreview>> open() = 0;
};

// What a live preview reads of the capture, fresh at every use.
struct LiveCaptureSnapshot {
  // The selected session has a recording and is neither starting nor stopping.
  bool live = false;
  std::optional<QString> recordingId;
  bool pausedOrChanging = false;
  // Captured bytes not yet journalled.
  std::int64_t pendingBytes = 0;
};

// What the controller hands a live preview: the capture snapshot, its
// current settings, whether notebook work may run now, whether other
// local work runs, and the notebook's root folder.
struct LiveTranscriptionInputs {
  std::function<LiveCaptureSnapshot()> captureSnapshot;
  std::function<core::json::Value()> settings;
  std::function<bool()> workAvailable;
  std::function<bool()> otherWorkRunning;
  QString root;
};

class LiveTranscription : public ChangeNotifier {
 public:
  virtual void observe() = 0;
  // Drops the preview to give memory back.
  virtual void memoryPressure() = 0;
  virtual bool enabled() const = 0;
  // Turns the optional local preview on or off.
  virtual void setEnabled(bool enabled) = 0;
  // What the preview runs with, in a few words.
  virtual QString description() const = 0;
  virtual bool acceptsTranslation() const = 0;
  virtual std::optional<QString> recordingId() const = 0;
  virtual std::vector<core::json::Value> segments() const = 0;
  // A recogniser is open or work is pending.
  virtual bool occupied() const = 0;
  // Ends the preview of the current recording; done once its recogniser
  // has been let go.
  virtual QCoro::Task<> stop() = 0;
  virtual QCoro::Task<> shutdown() = 0;
  virtual void dispose() = 0;
};

}  // namespace zelvan::ui
