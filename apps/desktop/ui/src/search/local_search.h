// The one search service: exact-words pages from the engine's search
// family, a meaning-aware page when the meaning index can serve it, and the
// index kept up to date in the background by small steps, with meaning
// indexing in the gaps. Recording, the background, low memory and heavier
// work hold it back by named reasons; a raised epoch drops whatever was
// begun before.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "channel/src/clock.h"
#include "engine/backend.h"
#include "engine/change_notifier.h"
#include "engine/storage_failure.h"
#include "generation/device_resources.h"
#include "json/value.h"
#include "search/search_service.h"
#include "search/semantic_search.h"
#include "search/text_embedding_engine.h"

namespace zelvan::ui {

// "search_paused": paused, closed or overtaken by a newer pause or query.
StorageFailure searchPaused();

// Tells its listeners of every change of its status, its pauses and its
// meaning search.
class LocalSearch : public ChangeNotifier {
 public:
  using PreferenceSaver = std::function<QCoro::Task<>(bool matchMeaning)>;
  using PriorityTest = std::function<bool()>;
  using SettingsSource = std::function<core::json::Value()>;
  using LexicalSink = std::function<void(const core::json::Value& page)>;

  struct Services {
    ResourceReader readResources;
    FileHasher hashFile;
    channel::Clock& clock;
    SearchEmbeddingSpec spec = SearchEmbeddingSpec::builtIn();
  };

  static constexpr std::chrono::milliseconds kBusyStep{10};
  static constexpr std::chrono::milliseconds kMeaningStep{100};
  static constexpr std::chrono::seconds kIdleStep{2};
  static constexpr std::chrono::seconds kReadingLife{2};
  static constexpr std::chrono::seconds kMemoryPause{10};
  // Progress alone (counts, the index revision) is told at most this often.
  static constexpr std::chrono::seconds kProgressInterval{1};

  LocalSearch(NotebookApi& backend, NativeTextEmbeddingEngine& engine, PreferenceSaver savePreference,
              PriorityTest hasPriority, SettingsSource settings, Services services);
  ~LocalSearch();
  LocalSearch(const LocalSearch&) = delete;
  LocalSearch& operator=(const LocalSearch&) = delete;

  void start();
  void pause(const QString& reason);
  void resume(const QString& reason);
  void pauseSemantic(const QString& reason);
  void resumeSemantic(const QString& reason);
  // Holds meaning search until ten seconds after the last call.
  void memoryPressure();

  // One result page: the meaning-aware one when there is one, else exact
  // words (`onLexical` sees those first, for a first page).
  QCoro::Task<core::json::Value> query(QString text, core::json::Value filter, std::int64_t offset,
                                       std::optional<QString> snapshot, std::int64_t limit = 40,
                                       LexicalSink onLexical = {});
  void cancelQuery();
  QCoro::Task<core::json::Value> sourceDevices(core::json::Value filter, std::int64_t offset);
  QCoro::Task<> setMatchMeaning(bool value);
  QCoro::Task<> yieldToForeground();
  QCoro::Task<> shutdown();
  void dispose();

  void wake();
  QCoro::Task<> pump();

  bool allowed() const { return !closed_ && pauses_.empty(); }
  bool searchMatchMeaning() const;
  bool semanticReady() const;
  QString meaningStatus() const;
  const core::json::Value& status() const { return status_; }
  const std::optional<QString>& updateFailure() const { return updateFailure_; }
  std::uint64_t pauseEpoch() const { return pauseEpoch_; }

 private:
  struct Operation;
  struct InFlight;
  using Currency = std::function<bool()>;

  Currency commandCurrency(std::uint64_t epoch, Currency permitted);
  Currency queryCurrency(std::uint64_t generation, std::uint64_t epoch);
  QCoro::Task<core::json::Value> command(core::json::Value command, Currency permitted);
  QCoro::Task<core::json::Value> snapshot();
  QCoro::Task<> step(std::shared_ptr<Operation> running);
  void schedule(channel::Clock::Duration delay);
  void statusUpdate(const core::json::Value& status);
  void meaningMessage(std::optional<QString> message);
  bool meaningPermitted() const;
  void endQuery(std::uint64_t generation);
  void stopTimers();
  void notify();

  NotebookApi& backend_;
  PreferenceSaver savePreference_;
  PriorityTest hasPriority_;
  SettingsSource settings_;
  Services services_;
  std::unique_ptr<SemanticSearch> indexer_;
  core::json::Value status_ = core::json::Value::object();
  std::optional<QString> updateFailure_;
  std::set<QString> pauses_;
  std::set<QString> meaningPauses_;
  std::optional<QString> meaningMessage_;
  std::optional<QString> preferenceFailure_;
  std::optional<bool> matchMeaning_;
  std::shared_ptr<Operation> pendingSave_;
  std::uint64_t queryGeneration_ = 0;
  std::optional<std::uint64_t> activeQuery_;
  std::set<std::shared_ptr<Operation>> inFlight_;
  std::optional<channel::Clock::TimerId> stepTimer_;
  std::optional<channel::Clock::TimerId> memoryTimer_;
  std::optional<channel::Clock::TimerId> progressTimer_;
  std::shared_ptr<Operation> runningStep_;
  bool started_ = false;
  bool closed_ = false;
  std::uint64_t pauseEpoch_ = 0;
  std::optional<core::json::Value> reading_;  // null when none could be read
  std::optional<std::int64_t> readAtNs_;
};

// The search service in the place of the interface the controller and the
// screens hold; it forwards every call, and tells its listeners of every
// change of the search.
class LocalSearchAdapter : public LocalSearchService {
 public:
  explicit LocalSearchAdapter(LocalSearch& search)
      : search_(search), relay_(search, [this] { notifyListeners(); }) {}
  void start() override { search_.start(); }
  void pause(const QString& reason) override { search_.pause(reason); }
  void resume(const QString& reason) override { search_.resume(reason); }
  void pauseSemantic(const QString& reason) override { search_.pauseSemantic(reason); }
  void resumeSemantic(const QString& reason) override { search_.resumeSemantic(reason); }
  void memoryPressure() override { search_.memoryPressure(); }
  QCoro::Task<> shutdown() override { return search_.shutdown(); }
  void dispose() override { search_.dispose(); }
  QCoro::Task<> yieldToForeground() override { return search_.yieldToForeground(); }
  QCoro::Task<core::json::Value> query(QString text, core::json::Value filter, std::int64_t offset,
                                       std::optional<QString> snapshot, std::int64_t limit,
                                       LexicalSink onLexical) override {
    return search_.query(std::move(text), std::move(filter), offset, std::move(snapshot), limit,
                         std::move(onLexical));
  }
  void cancelQuery() override { search_.cancelQuery(); }
  QString meaningStatus() const override { return search_.meaningStatus(); }
  QCoro::Task<core::json::Value> sourceDevices(core::json::Value filter, std::int64_t offset) override {
    return search_.sourceDevices(std::move(filter), offset);
  }
  bool allowed() const override { return search_.allowed(); }
  bool semanticReady() const override { return search_.semanticReady(); }
  bool searchMatchMeaning() const override { return search_.searchMatchMeaning(); }
  QCoro::Task<> setMatchMeaning(bool value) override { return search_.setMatchMeaning(value); }
  core::json::Value status() const override { return search_.status(); }

 private:
  LocalSearch& search_;
  ListenerGuard relay_;
};

}  // namespace zelvan::ui
