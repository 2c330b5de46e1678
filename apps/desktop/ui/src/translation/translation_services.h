// What the controller and the views ask of the notebook's translations and
// of the live translation under the live transcript.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "engine/change_notifier.h"
#include "json/value.h"

namespace zelvan::ui {

class Translations : public ChangeNotifier {
 public:
  virtual QCoro::Task<> initialize(QString deviceLanguage) = 0;
  virtual QCoro::Task<> changed() = 0;
  virtual void wake() = 0;
  virtual QCoro::Task<> interrupt() = 0;
  // Stores the given preferences (the target language, automatic
  // translation) through the engine and takes its answer as the new values;
  // an engine failure reaches the caller.
  virtual QCoro::Task<> preferences(std::optional<QString> language, std::optional<bool> enabled) = 0;
  // How far a scope's translation has come: "completed" and "total".
  virtual QCoro::Task<core::json::Value> view(QString scope, QString scopeId) = 0;
  // A translated part was stored: the translation views reload.
  virtual void checkpointSaved() = 0;
  // The running scope needs work (its translation is not complete): the
  // views learn that it runs. A run that finds its scope complete ends
  // unseen.
  virtual void workStarted() {}
  virtual QCoro::Task<> shutdown() = 0;
  virtual bool shutDown() const = 0;
  // Whether the running translation was interrupted since it began.
  virtual bool interruptedSinceRun() const = 0;
  virtual bool initialized() const = 0;
  virtual bool automatic() const = 0;
  virtual bool running() const = 0;
  virtual QString targetLanguage() const = 0;

  // --- what the translation views read and ask for ---
  // The scope key ("scope/id") being translated now, or none.
  virtual std::optional<QString> currentKey() const = 0;
  // Rises when a translation checkpoint, a correction or the preferences
  // were saved.
  virtual std::uint64_t revision() const = 0;
  // The failure text held per scope key.
  virtual const std::map<QString, QString>& failures() const = 0;
  // Puts the scope first in the queue and wakes.
  virtual void request(const QString& scope, const QString& scopeId) = 0;
  // Stores the correction of a translated segment ({"id", "text"}).
  virtual QCoro::Task<> correct(QString scope, core::json::Value segment, QString text) = 0;
  // Makes a failed scope translatable again and requests it.
  virtual QCoro::Task<> retry(QString scope, QString scopeId) = 0;
};

class LiveTranslation : public ChangeNotifier {
 public:
  virtual void observe(bool allowed, bool enabled, std::optional<QString> recordingId,
                       std::vector<core::json::Value> segments, QString targetLanguage) = 0;
  virtual QCoro::Task<> interrupt() = 0;
  virtual QCoro::Task<> shutdown() = 0;
  // What the recording panel shows: whether live translation is on (as of
  // the last observation), whether the user chose the untranslated view,
  // and the translation held for a segment's exact text.
  virtual bool on() const = 0;
  virtual bool showsOriginal() const = 0;
  virtual void selectOriginal(bool original) = 0;
  virtual std::optional<QString> translationOf(const QString& text) const = 0;
  // What the controls under the live transcript show: the target language,
  // whether a batch runs, the message of the last failed batch; `retry`
  // schedules the failed sentences again.
  virtual QString targetLanguage() const = 0;
  virtual bool translating() const = 0;
  virtual std::optional<QString> error() const = 0;
  virtual void retry() = 0;
};

}  // namespace zelvan::ui
