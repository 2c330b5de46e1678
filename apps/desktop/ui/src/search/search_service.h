// What the controller and the screens that search ask of the search service
// and of its text embeddings, and what the controller hands it.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

#include "engine/change_notifier.h"
#include "json/value.h"

namespace zelvan::ui {

class TextEmbeddingEngine {
 public:
  virtual ~TextEmbeddingEngine() = default;
};

// What the controller and the screens that search use of the search
// service; `LocalSearch` (local_search.h) has the same calls, and
// `LocalSearchAdapter` puts it in this place. Its listeners are told of
// every change of the service.
class LocalSearchService : public ChangeNotifier {
 public:
  using LexicalSink = std::function<void(const core::json::Value& page)>;

  virtual ~LocalSearchService() = default;
  virtual void start() = 0;
  virtual void pause(const QString& reason) = 0;
  virtual void resume(const QString& reason) = 0;
  virtual void pauseSemantic(const QString& reason) = 0;
  virtual void resumeSemantic(const QString& reason) = 0;
  // Holds meaning search back for a while to give memory back.
  virtual void memoryPressure() = 0;
  virtual QCoro::Task<> shutdown() = 0;
  virtual void dispose() = 0;
  // Lets a running meaning-search step yield before foreground work.
  virtual QCoro::Task<> yieldToForeground() = 0;

  // One result page of a query, which first cancels the running one:
  // {"hits", "next_offset", "snapshot" (meaning pages), "reset"}. Without
  // a snapshot, `onLexical` sees the exact-word page first. Fails with
  // "search_paused" while search is held back or when overtaken.
  virtual QCoro::Task<core::json::Value> query(QString text, core::json::Value filter, std::int64_t offset,
                                               std::optional<QString> snapshot, std::int64_t limit,
                                               LexicalSink onLexical) = 0;
  // The running query is no longer current.
  virtual void cancelQuery() = 0;
  // The status line shown under search controls.
  virtual QString meaningStatus() const = 0;

  // What the search screen reads besides; a service without devices,
  // meaning search or index status answers as one that has none.
  // The devices the notebook's sources came from: {"devices", "next_offset"}.
  virtual QCoro::Task<core::json::Value> sourceDevices(core::json::Value filter, std::int64_t offset);
  // Search neither paused nor shut down.
  virtual bool allowed() const { return true; }
  virtual bool semanticReady() const { return false; }
  virtual bool searchMatchMeaning() const { return false; }
  virtual QCoro::Task<> setMatchMeaning(bool value);
  // The index status, with "index_revision".
  virtual core::json::Value status() const { return core::json::Value::object(); }
};

// What the controller hands its search service: how the meaning-search
// preference is saved, whether search now comes first, and the current
// settings.
struct LocalSearchInputs {
  std::function<QCoro::Task<>(bool matchMeaning)> savePreference;
  std::function<bool()> hasPriority;
  std::function<core::json::Value()> settings;
};

}  // namespace zelvan::ui
