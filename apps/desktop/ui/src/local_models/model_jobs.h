// What the controller asks of the models' long jobs on this device:
// transcription, notes, adaptive and live translation.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

#include "generation/processing_lifetime.h"
#include "json/value.h"
#include "records/note.h"
#include "translation/translation_job.h"

namespace zelvan::ui {

class LocalModelJobs {
 public:
  using Progress = std::function<void(const QString&)>;
  // Run once the transcript is stored.
  using AfterTranscription = std::function<QCoro::Task<>()>;
  // Told why the processing lifetime stopped the work ("cancelled" or another text).
  using Stopped = std::function<void(const QString& reason)>;
  virtual ~LocalModelJobs() = default;
  // Transcribes a recording on this device and stores its transcript.
  virtual QCoro::Task<> transcribe(Note note, core::json::Value settings, AfterTranscription after,
                                   Stopped stopped) = 0;
  // The notes of a document or the overview of a notebook, with the notes
  // model of the settings.
  virtual QCoro::Task<> generate(core::json::Value settings, std::optional<QString> documentId,
                                 std::optional<QString> notebookId) = 0;
  // Runs a prepared translation job part by part.
  virtual QCoro::Task<> generateAdaptivePrepared(core::json::Value settings, TranslationPrepare prepare,
                                                 TranslationSave save) = 0;
  virtual bool running() const = 0;
  virtual bool runningLiveTranslation() const = 0;
  // Set by a recording start, cleared when the capture reservation ends.
  virtual void setPausedForCapture(bool paused) = 0;
  virtual bool pausedForCapture() const = 0;
  virtual QCoro::Task<> cancel(bool resourcePressure = false) = 0;
  // Stops a running local notes job as resource pressure ("memory_pressure");
  // does nothing otherwise.
  virtual void memoryPressure() = 0;
  // A local notes generation runs.
  virtual bool runningNotesJob() const = 0;
  // The processing lifetime of the models' long jobs.
  virtual ProcessingLifetime& lifetime() = 0;
  // Translates sentences of the live transcript while `keepGoing` holds;
  // each translated sentence is handed to `onTranslated` with its source.
  using LiveTranslated = std::function<void(const QString& source, const QString& translation)>;
  virtual QCoro::Task<> translateLive(core::json::Value settings, std::vector<QString> sentences,
                                      QString targetLanguage, std::function<bool()> keepGoing,
                                      LiveTranslated onTranslated) = 0;
};

}  // namespace zelvan::ui
