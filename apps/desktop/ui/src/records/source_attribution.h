// Where a generated topic or task came from, as the engine answers
// "sources": per place its saved source, whether it can still be played and
// the sentence shown beside it. The mind maps and the tasks read it alike.
#pragma once

#include <QString>

#include <optional>
#include <utility>
#include <vector>

#include "json/value.h"

namespace zelvan::ui {

// One place a topic or a task came from, with the sentence shown beside it.
class AttributedSource {
 public:
  explicit AttributedSource(core::json::Value record) : record_(std::move(record)) {}

  const core::json::Value& record() const { return record_; }
  // The item's "source" object; an empty object when it has none.
  core::json::Value source() const;
  std::optional<QString> topicText() const;
  // A related source rather than the topic's own.
  bool related() const;
  // Available, marked playable, and a recording range that is not empty.
  bool playable() const;
  QString explanation() const;

 private:
  core::json::Value record_;
};

// The answer of "sources".
struct SourceAttribution {
  std::vector<AttributedSource> items;
  std::optional<QString> status;  // "attribution" / "status"
  std::optional<QString> scope;

  static SourceAttribution fromJson(const core::json::Value& reply);
};

}  // namespace zelvan::ui
