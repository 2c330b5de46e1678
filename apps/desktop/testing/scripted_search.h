// The search service of the view tests: every query is kept with its
// reply, which the test gives when it says so.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "engine/storage_failure.h"
#include "engine/storage_scheduler.h"
#include "json/value.h"
#include "search/search_service.h"

namespace desktop_testing {

class ScriptedSearch final : public zelvan::ui::LocalSearchService {
 public:
  struct Query {
    QString text;
    core::json::Value filter;
    std::int64_t offset;
    std::optional<QString> snapshot;
    std::int64_t limit;
    LexicalSink lexical;
    zelvan::ui::OneShot<core::json::Value> reply;
  };
  void start() override {}
  void pause(const QString&) override {}
  void resume(const QString&) override {}
  void pauseSemantic(const QString&) override {}
  void resumeSemantic(const QString&) override {}
  void memoryPressure() override {}
  QCoro::Task<> shutdown() override { co_return; }
  void dispose() override {}
  QCoro::Task<> yieldToForeground() override { co_return; }
  QCoro::Task<core::json::Value> query(QString text, core::json::Value filter, std::int64_t offset,
                                       std::optional<QString> snapshot, std::int64_t limit,
                                       LexicalSink onLexical) override {
    zelvan::ui::OneShot<core::json::Value> reply;
    queries.push_back({text, std::move(filter), offset, std::move(snapshot), limit, std::move(onLexical), reply});
    co_return co_await reply;
  }
  void cancelQuery() override { ++cancels; }
  QString meaningStatus() const override { return QStringLiteral("Searched on this device"); }
  QCoro::Task<core::json::Value> sourceDevices(core::json::Value filter, std::int64_t offset) override {
    zelvan::ui::OneShot<core::json::Value> reply;
    deviceQueries.push_back({std::move(filter), offset, reply});
    co_return co_await reply;
  }
  bool allowed() const override { return searchAllowed; }
  bool semanticReady() const override { return meaningReady; }
  bool searchMatchMeaning() const override { return matchMeaning; }
  QCoro::Task<> setMatchMeaning(bool value) override {
    if (matchMeaningRefusal) throw *matchMeaningRefusal;
    matchMeaning = value;
    co_return;
  }
  core::json::Value status() const override { return indexStatus; }
  // Tells the listeners of a change, as the service does.
  void notify() { notifyListeners(); }
  // Fails the queries still waiting, so that no search is left behind.
  void closeAll() {
    for (Query& query : queries) {
      if (!query.reply.done()) query.reply.fail(zelvan::ui::StorageFailure::closed());
    }
    for (DeviceQuery& query : deviceQueries) {
      if (!query.reply.done()) query.reply.fail(zelvan::ui::StorageFailure::closed());
    }
  }

  struct DeviceQuery {
    core::json::Value filter;
    std::int64_t offset;
    zelvan::ui::OneShot<core::json::Value> reply;
  };

  std::vector<Query> queries;
  std::vector<DeviceQuery> deviceQueries;
  core::json::Value indexStatus = core::json::Value::object();
  bool searchAllowed = true;
  bool meaningReady = false;
  bool matchMeaning = false;
  // The failure a change of the choice of meaning search fails with, if any.
  std::optional<zelvan::ui::StorageFailure> matchMeaningRefusal;
  int cancels = 0;
};

}  // namespace desktop_testing
