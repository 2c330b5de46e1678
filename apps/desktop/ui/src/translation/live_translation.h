// Live translation of the recording's provisional transcript: the plan of
// one batch of sentences as a model request whose parts fit the model's
// context, and the service that follows the transcript, gathers its recent
// sentences for 600 ms, translates them one batch at a time and keeps what
// the capture panel shows.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "channel/src/clock.h"
#include "engine/storage_scheduler.h"
#include "json/value.h"
#include "translation/translation_services.h"

class QLabel;
class QPushButton;
class QRadioButton;

namespace zelvan::ui {

// The model request of a batch ("chunks": one part map per piece of a
// sentence) and, for each part, the index of its sentence.
struct LiveTranslationPlan {
  core::json::Value request;
  std::vector<std::int64_t> sentenceOfPart;
};

// Plans the request for `sentences` in the language `language` within the
// budget's "context_tokens" and "note_chunk_bytes"; fails "invalid_language"
// or "context_too_small".
LiveTranslationPlan prepareLiveTranslation(const std::vector<QString>& sentences, const QString& language,
                                           const core::json::Value& budget);

// The system prompt of a translation into `language`.
QString liveTranslationPrompt(const QString& language);

class LiveTranslationService final : public LiveTranslation {
 public:
  using Allowed = std::function<bool()>;
  using OnTranslated = std::function<void(const QString& source, const QString& translation)>;
  using Translate = std::function<QCoro::Task<>(std::vector<QString> sentences, QString language, Allowed allowed,
                                                OnTranslated onTranslated)>;
  using Cancel = std::function<QCoro::Task<>()>;

  static constexpr std::chrono::milliseconds kBatchDelay{600};
  static constexpr std::size_t kRecentSentences = 64;
  static constexpr qsizetype kRecentUnits = 16000;
  static inline const QString kOtherFailure =
      QStringLiteral("Live translation paused. Original speech is still available.");

  LiveTranslationService(Cancel cancel, Translate translate, channel::Clock& clock);
  ~LiveTranslationService() override;
  LiveTranslationService(const LiveTranslationService&) = delete;
  LiveTranslationService& operator=(const LiveTranslationService&) = delete;

  void observe(bool allowed, bool enabled, std::optional<QString> transcriptId, std::vector<core::json::Value> segments,
               QString targetLanguage) override;
  QCoro::Task<> interrupt() override;
  QCoro::Task<> shutdown() override;
  void retry() override;
  void selectOriginal(bool original) override;

  bool on() const override { return enabled_; }
  bool showsOriginal() const override { return showOriginal_; }
  std::optional<QString> translationOf(const QString& text) const override;
  // "off", "paused", "ready", "translating" or "error".
  const QString& state() const { return state_; }
  std::optional<QString> error() const override { return error_; }
  QString targetLanguage() const override { return targetLanguage_; }
  const std::vector<QString>& recentSentences() const { return recent_; }
  bool failed(const QString& sentence) const { return failed_.contains(sentence); }
  bool translating() const override { return run_.has_value(); }

 private:
  QString settledState() const;
  void _wake();
  void fired();
  QCoro::Task<> _run();
  bool batchAllowed(std::uint64_t generation) const;
  void delivered(std::uint64_t generation, const QString& source, const QString& translation);
  void ranToEnd();
  void abandon();
  void stopTimer();
  void notify();

  Cancel cancel_;
  Translate translate_;
  channel::Clock& clock_;
  QString targetLanguage_ = QStringLiteral("en");
  QString state_ = QStringLiteral("off");
  bool showOriginal_ = false;
  bool enabled_ = false;
  bool allowed_ = false;
  bool closed_ = false;
  std::optional<QString> transcriptId_;
  std::uint64_t generation_ = 0;
  std::vector<QString> recent_;
  std::map<QString, QString> translations_;
  std::set<QString> failed_;
  std::optional<QString> error_;
  std::optional<channel::Clock::TimerId> batchTimer_;
  std::optional<Latch> run_;
};

// The row under the live transcript: the original or the translation,
// "Translating locally…" while a batch runs, and after a failure its
// message with a retry button.
class LiveTranslationControls final : public QWidget {
  Q_OBJECT

 public:
  static inline const QString kRetryName = QStringLiteral("Retry translation");

  // The service outlives the controls.
  explicit LiveTranslationControls(LiveTranslation& service, QWidget* parent = nullptr);
  ~LiveTranslationControls() override;
  // Shows the service's current state.
  void refresh();

 private:
  LiveTranslation& service_;
  std::uint64_t listener_;
  QRadioButton* original_;
  QRadioButton* translated_;
  QLabel* translating_;
  QPushButton* retry_;
  QLabel* error_;
};

}  // namespace zelvan::ui
