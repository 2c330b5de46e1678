// The user interface's client of the engine's mind maps, and the records the
// mind-map view reads. Commands go as {"op": "mind_map", "command": map
// tagged "action"} through any NotebookApi: the backend for the map of a
// note, NotebookMapApi for the map of a notebook. Nothing is caught here:
// the engine's failures reach the view unchanged. A reply that is not a map
// and a required text that is missing fail with FormatError.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <cstddef>
#include <optional>
#include <vector>

#include "engine/backend.h"
#include "json/value.h"
#include "records/source_attribution.h"

namespace zelvan::ui {

// One topic of the map: a node record of "get", kept as it came. The view
// also reads "text", "parent_id" and "archive_group" from the record.
class MapNode {
 public:
  explicit MapNode(core::json::Value record) : record_(std::move(record)) {}

  const core::json::Value& record() const { return record_; }
  QString id() const;
  bool collapsed() const;
  // The transcript source ("source") and the note or attachment source
  // ("document_source"), each when it is an object.
  std::optional<core::json::Value> source() const;
  std::optional<core::json::Value> documentSource() const;
  // Distinct entries of the document source's "input_ids" when it has them,
  // else of the transcript source's "segment_ids", else 0.
  std::size_t sourceCount() const;

 private:
  core::json::Value record_;
};

// A cross-link between two topics: an edge record of "get".
class MapConnection {
 public:
  explicit MapConnection(core::json::Value record) : record_(std::move(record)) {}

  const core::json::Value& record() const { return record_; }
  QString id() const;
  QString fromId() const;
  QString toId() const;
  QString label() const;
  bool archived() const;

 private:
  core::json::Value record_;
};

// The measured size of one node, for the layout.
struct MapNodeSize {
  QString id;
  double width = 0;
  double height = 0;
};

// What "get" lays the map out for; each is sent only when given.
struct MapLayoutOptions {
  std::optional<QString> layoutMode;  // "vertical_scroll" or "horizontal_scroll"
  std::optional<double> viewportWidth;
  std::optional<double> viewportHeight;
  std::optional<std::vector<MapNodeSize>> nodeSizes;
};

class MindMap {
 public:
  // Every node is laid out this wide.
  static constexpr double kNodeWidth = 280.0;

  explicit MindMap(NotebookApi& api) : api_(api) {}

  // Any mind-map command the view composes; the reply data unchanged.
  QCoro::Task<core::json::Value> call(core::json::Value command);
  // The map of a note with its layout: "nodes", "edges", "layout" and
  // "unreadable".
  QCoro::Task<core::json::Value> get(QString documentId, double nodeHeight, MapLayoutOptions options = {});
  // Where a topic came from.
  QCoro::Task<SourceAttribution> sources(QString nodeId);

 private:
  NotebookApi& api_;
};

}  // namespace zelvan::ui
