// The topics and connections of every document's mind map: one sealed
// record per row of map_nodes and map_edges, keyed by the document and the
// record ("map-node:<document id>:<id>"), so that a payload opens only in
// the row and under the document it was sealed for. Rows are never removed:
// topics and connections are archived and restored instead.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/engine_error.h"
#include "capture_gate/capture_gate.h"
#include "mindmap/map_record.h"
#include "store/notebook_store.h"

namespace zelvan::mindmap {

using core::domain::Uuid;
using core::mindmap::MapEdge;
using core::mindmap::MapNode;

std::string node_associated_data(const Uuid& document_id, const Uuid& id);

// One record in its row form.
struct SealedMapRow {
  std::string id;
  std::string document_id;
  std::vector<std::uint8_t> payload;
};

// Writes and seals a record; a text that cannot be written is Json.
EngineResult<SealedMapRow> seal_node(const vault::Vault& vault, const MapNode& node);
EngineResult<SealedMapRow> seal_edge(const vault::Vault& vault, const MapEdge& edge);

// Opens a row's payload for the document it is read under; a record that
// names another id or document is AuthenticationFailed.
EngineResult<MapNode> open_node_payload(const vault::Vault& vault, const Uuid& id, const Uuid& document_id,
                                        std::span<const std::uint8_t> payload);

// A record by id, whatever its document and whether archived; NotFound
// without a row.
EngineResult<MapNode> load_node(NotebookStore& store, const Uuid& id);
EngineResult<MapEdge> load_edge(NotebookStore& store, const Uuid& id);

// A topic of `document_id` that is not archived: Conflict for a topic of
// another document or an archived one, NotFound without a row.
EngineResult<MapNode> load_live_node(NotebookStore& store, const Uuid& document_id, const Uuid& id);

template <class Record>
struct MapListing {
  std::vector<Record> records;   // ascending id text, archived ones included
  std::uint64_t unreadable = 0;  // the document's rows that did not open
};
// A damaged row is counted and left as it is; the listing goes on.
// CapturePriority when the capture counter moves during the listing.
EngineResult<MapListing<MapNode>> list_nodes(NotebookStore& store, const Uuid& document_id);
EngineResult<MapListing<MapEdge>> list_edges(NotebookStore& store, const Uuid& document_id);

// Writes the batch, all or nothing: every record is sealed first, then the
// rows are written in one savepoint, the gate checked before each row and
// once at the end. A record whose id is stored (or given earlier in the
// batch) under another document is Conflict, found before anything is
// written: its row would keep the other document and never open again.
EngineResult<void> save_records(NotebookStore& store, std::span<const MapNode> nodes, std::span<const MapEdge> edges,
                                const CaptureGate& gate);

}  // namespace zelvan::mindmap
