// Automatic translation of saved notes and notebooks: the preferences the
// engine keeps, a queue of scopes with the most recently requested first,
// and one scope at a time handed to the controller's translate operation
// when the program is otherwise idle, 800 ms after something changed.
// Failures are kept per scope until the user retries it or changes the
// preferences; an interrupt stops the running scope and puts it back.
// Listeners hear of a run only when it shows: its scope needs work, it
// fails, or another change was announced while it ran.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "channel/src/clock.h"
#include "engine/backend.h"
#include "engine/storage_scheduler.h"
#include "json/value.h"
#include "translation/translation_services.h"

namespace zelvan::ui {

class TranslationsService final : public Translations {
 public:
  using IdleTest = std::function<bool()>;
  using CancelOperation = std::function<QCoro::Task<>()>;
  using TranslateOperation = std::function<QCoro::Task<>(core::json::Value scope, QString targetLanguage)>;

  static constexpr std::chrono::milliseconds kWakeDelay{800};
  static inline const QString kPausedFailure = QStringLiteral("Translation paused. Original content is available.");

  TranslationsService(IdleTest idle, NotebookApi& backend, CancelOperation cancel, TranslateOperation translate,
                      channel::Clock& clock);
  ~TranslationsService() override;
  TranslationsService(const TranslationsService&) = delete;
  TranslationsService& operator=(const TranslationsService&) = delete;

  QCoro::Task<> initialize(QString deviceLanguage) override;
  QCoro::Task<> changed() override;
  void wake() override;
  QCoro::Task<> interrupt() override;
  QCoro::Task<> preferences(std::optional<QString> language, std::optional<bool> enabled) override;
  QCoro::Task<core::json::Value> view(QString scope, QString scopeId) override;
  void checkpointSaved() override;
  void workStarted() override;
  QCoro::Task<> shutdown() override;

  static QString key(const QString& scope, const QString& scopeId);
  void request(const QString& scope, const QString& scopeId) override;
  QCoro::Task<> correct(QString scope, core::json::Value segment, QString text) override;
  QCoro::Task<> retry(QString scope, QString scopeId) override;
  // {"op":"translation","command": command} through the backend; the data.
  QCoro::Task<core::json::Value> call(core::json::Value command);

  bool shutDown() const override { return closed_; }
  bool interruptedSinceRun() const override { return runGeneration_ != generation_; }
  bool initialized() const override { return loaded_; }
  bool automatic() const override { return automatic_; }
  bool running() const override { return running_; }
  QString targetLanguage() const override { return targetLanguage_; }
  std::optional<QString> currentKey() const override { return currentKey_; }
  std::uint64_t revision() const override { return revision_; }
  const std::map<QString, QString>& failures() const override { return failures_; }
  // The keys waiting, in queue order.
  std::vector<QString> queuedKeys() const;

 private:
  using Queue = std::vector<std::pair<QString, core::json::Value>>;

  QCoro::Task<> _run();
  // The body of `changed`, which holds the refreshing flag around it.
  QCoro::Task<> refresh();
  // Whether a refresh begun at `preferenceRevision` must stop.
  bool refreshStale(std::uint64_t preferenceRevision) const;
  void _applyPreferences(const core::json::Value& answer);
  void fired();
  // Puts the engine's scopes at the end of the queue, each one already
  // queued updated in its place.
  void enqueueAll(const core::json::Array& scopes);
  void requeue(const QString& key, core::json::Value item);
  void stopWake();
  void notify();

  IdleTest idle_;
  NotebookApi& backend_;
  CancelOperation cancel_;
  TranslateOperation translate_;
  channel::Clock& clock_;
  QString targetLanguage_ = QStringLiteral("en");
  bool automatic_ = true;
  bool loaded_ = false;
  bool running_ = false;
  std::optional<QString> currentKey_;
  std::uint64_t revision_ = 0;
  std::optional<channel::Clock::TimerId> wakeTimer_;
  std::optional<Latch> run_;
  bool closed_ = false;
  bool refreshing_ = false;
  std::uint64_t generation_ = 0;
  std::uint64_t runGeneration_ = 0;
  // The current run has been announced, or seen by a change announced
  // during it: its end is announced too.
  bool runShown_ = false;
  std::uint64_t preferenceRevision_ = 0;
  bool writingPreferences_ = false;
  Queue queue_;
  std::map<QString, QString> failures_;
};

}  // namespace zelvan::ui
