/*
 * Stores mind map nodes and edges as sealed JSON, one row per record, through templates that take
 * their SQL, word and JSON functions from NodeKind or EdgeKind. On the way in a record is written
 * as text, sealed against data naming its kind, document and id, and upserted. On the way out the
 * same data is rebuilt from the row's columns, the payload is opened, and the ids inside the
 * record are compared with the row. Saving seals and checks the whole batch before its savepoint
 * opens, and the capture gate can stop a save or a listing between rows.
 */
#include "mind_maps/map_store.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "sql/run.h"
#include "sql/transaction.h"
#include "text/secure.h"
#include "vault/sealed_json.h"
#include "vault/vault.h"

namespace zelvan::mindmap {
namespace {

using core::domain::format_uuid;
using core::domain::parse_uuid;

// What differs between the two kinds of record.
struct NodeKind {
  using Record = MapNode;
  // Part of the associated data, so a node and an edge with equal ids still seal differently.
  // Changing the word would leave payloads already stored under it unable to open.
  static constexpr std::string_view kWord = "node";
  static constexpr sql::Sql kLoad{"SELECT document_id,payload FROM map_nodes WHERE id=?1"};
  static constexpr sql::Sql kList{"SELECT id,payload FROM map_nodes WHERE document_id=?1 ORDER BY id"};
  static constexpr sql::Sql kCount{"SELECT count(*) FROM map_nodes WHERE document_id=?1"};
  static constexpr sql::Sql kStoredDocument{"SELECT document_id FROM map_nodes WHERE id=?1"};
  // On a known id only the payload is replaced and the document_id column keeps its old value.
  // That is why check_documents has to run before these writes.
  static constexpr sql::Sql kUpsert{
      "INSERT INTO map_nodes VALUES (?1,?2,?3) ON CONFLICT(id) DO UPDATE SET payload=excluded.payload"};
  static core::json::Decoded<MapNode> read(std::string_view text) { return core::mindmap::read_map_node_text(text); }
  static std::optional<std::string> write(const MapNode& node) { return core::mindmap::write_map_node(node); }
};

struct EdgeKind {
  using Record = MapEdge;
  static constexpr std::string_view kWord = "edge";
  static constexpr sql::Sql kLoad{"SELECT document_id,payload FROM map_edges WHERE id=?1"};
  static constexpr sql::Sql kList{"SELECT id,payload FROM map_edges WHERE document_id=?1 ORDER BY id"};
  static constexpr sql::Sql kCount{"SELECT count(*) FROM map_edges WHERE document_id=?1"};
  static constexpr sql::Sql kStoredDocument{"SELECT document_id FROM map_edges WHERE id=?1"};
  static constexpr sql::Sql kUpsert{
      "INSERT INTO map_edges VALUES (?1,?2,?3) ON CONFLICT(id) DO UPDATE SET payload=excluded.payload"};
  static core::json::Decoded<MapEdge> read(std::string_view text) { return core::mindmap::read_map_edge_text(text); }
  static std::optional<std::string> write(const MapEdge& edge) { return core::mindmap::write_map_edge(edge); }
};

// The record id must stay the last part: RowData overwrites exactly that many characters at the
// end of the string.
std::string associated_data(std::string_view word, const Uuid& document_id, const Uuid& id) {
  return "map-" + std::string(word) + ":" + format_uuid(document_id) + ":" + format_uuid(id);
}

template <class Kind>
EngineResult<SealedMapRow> seal(const vault::Vault& vault, const typename Kind::Record& record) {
  std::optional<std::string> text = Kind::write(record);
  if (!text) return engine_failure(EngineError::Json, "a number that JSON cannot hold");
  // The data comes from the record's own ids, the same ones that fill the row below, so the row's
  // columns are enough to rebuild it when opening.
  auto sealed = vault::seal_record(vault, associated_data(Kind::kWord, record.document_id, record.id), *text);
  // Wiped before the result is looked at, so the plain text is cleared whether sealing succeeded
  // or failed.
  core::text::wipe(*text);
  if (!sealed) return core::fail(std::move(sealed).error());
  return SealedMapRow{format_uuid(record.id), format_uuid(record.document_id), std::move(*sealed)};
}

// The associated data of one document's rows, its id part rewritten in
// place for each row (a listing opens thousands).
class RowData {
 public:
  // The all-zero id is only a placeholder that gives the string its full length; of() must write a
  // real id over it before the data is used.
  RowData(std::string_view word, const Uuid& document_id) : text_(associated_data(word, document_id, Uuid{})) {}
  // The view points into text_, so the next call changes what an earlier result shows. Use each
  // result before asking for another.
  std::string_view of(const Uuid& id) {
    const auto id_text = core::domain::format_uuid_text(id);
    // Same length in and out: the string never grows, and the word and document parts in front
    // stay untouched.
    std::copy(id_text.chars, id_text.chars + sizeof id_text.chars, text_.end() - sizeof id_text.chars);
    return text_;
  }

 private:
  std::string text_;
};

// Takes associated data built by the caller, which must name the same id and document as the two
// arguments. The listing uses this form to avoid building a string per row.
template <class Kind>
EngineResult<typename Kind::Record> open_payload(const vault::Vault& vault, std::string_view data, const Uuid& id,
                                                 const Uuid& document_id, std::span<const std::uint8_t> payload) {
  ZV_TRY_ASSIGN(const auto plain, vault::open_payload(vault, data, payload));
  auto record = Kind::read(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  if (!record) return engine_failure(EngineError::Json, record.error().detail);
  // The associated data ties the payload to its row; this ties the record's own fields to it as
  // well. Without it, callers could receive a record whose id or document differs from the row
  // they asked for.
  if (record->id != id || record->document_id != document_id) {
    return engine_failure(EngineError::AuthenticationFailed, "map record disagrees with its row");
  }
  return std::move(*record);
}

// For single rows: builds the associated data afresh, then shares the checks of the overload
// above.
template <class Kind>
EngineResult<typename Kind::Record> open_payload(const vault::Vault& vault, const Uuid& id, const Uuid& document_id,
                                                 std::span<const std::uint8_t> payload) {
  return open_payload<Kind>(vault, associated_data(Kind::kWord, document_id, id), id, document_id, payload);
}

template <class Kind>
EngineResult<typename Kind::Record> load(NotebookStore& store, const Uuid& id) {
  // A missing row becomes an empty optional here, while other database errors return at once. That
  // keeps NotFound apart from a failed query.
  ZV_TRY_ASSIGN(const auto row, sql::optional(sql::query_row<std::string, sql::Bytes>(store.db, Kind::kLoad,
                                                                                         {format_uuid(id)})));
  if (!row) return engine_failure(EngineError::NotFound);
  const auto document_id = parse_uuid(std::get<0>(*row));
  if (!document_id) return engine_failure(EngineError::InvalidIdentifier, "map row document id");
  // The document id was read from the row itself and is not taken on trust: if the column was
  // altered, the associated data differs from the sealed one and opening fails.
  return open_payload<Kind>(*store.vault, id, *document_id, std::get<1>(*row));
}

template <class Kind>
EngineResult<MapListing<typename Kind::Record>> list(NotebookStore& store, const Uuid& document_id) {
  // Taken before the count and the query, so a change of capture priority at any later row is
  // measured against the start of the listing.
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(false));
  MapListing<typename Kind::Record> out;
  const std::string document = format_uuid(document_id);
  // Room for every row at once: the records are large and a long map's
  // listing would otherwise be moved and copied as it grows.
  ZV_TRY_ASSIGN(const auto rows, sql::query_row<std::int64_t>(store.db, Kind::kCount, {document}));
  // The count is signed, so it is clamped at zero before the cast; a negative value would turn
  // into a huge size. It only sizes the reservation, and the loop below decides how many records
  // there are.
  out.records.reserve(static_cast<std::size_t>(std::max<std::int64_t>(std::get<0>(rows), 0)));
  RowData data(Kind::kWord, document_id);
  ZV_TRY_ASSIGN(sql::Statement statement, sql::prepare(store.db, Kind::kList));
  ZV_TRY(sql::bind_parameters(statement, {document}));
  for (;;) {
    ZV_TRY_ASSIGN(const bool has_row, sql::step(statement));
    if (!has_row) break;
    // Checked once per row, before the payload is opened, so a long listing gives way without
    // decrypting the rest. The records gathered so far are dropped with the error.
    ZV_TRY(gate.check());
    const sql::Row row(statement.handle());
    ZV_TRY_ASSIGN(const std::string id_text, row.text(0));
    const auto id = parse_uuid(id_text);
    auto payload = row.bytes(1);  // a payload that is not a BLOB is a damaged row
    // data.of runs only when the id parsed and the payload was readable. A bad id, a bad payload
    // and a failed opening all end in the same count, whatever their error was.
    auto record = id && payload ? open_payload<Kind>(*store.vault, data.of(*id), *id, document_id, *payload)
                                : engine_failure(EngineError::AuthenticationFailed);
    if (record) {
      out.records.push_back(std::move(*record));
    } else {
      ++out.unreadable;
    }
  }
  return out;
}

// Every record's row must be new or already under the record's document.
template <class Kind>
EngineResult<void> check_documents(NotebookStore& store, std::span<const typename Kind::Record> records) {
  // Maps each id in the batch to the document it was first given with.
  std::map<Uuid, Uuid> in_batch;
  for (const auto& record : records) {
    const auto [at, added] = in_batch.emplace(record.id, record.document_id);
    if (!added) {
      if (at->second != record.document_id) return engine_failure(EngineError::Conflict, "one id, two documents");
      // The same id under the same document may repeat: the stored row was looked up the first
      // time. Both rows are written later in batch order, so the last payload stays.
      continue;
    }
    ZV_TRY_ASSIGN(const auto stored, sql::optional(sql::query_row<std::string>(store.db, Kind::kStoredDocument,
                                                                                {format_uuid(record.id)})));
    // Compared as text, which works because seal writes the column with the same format_uuid.
    if (stored && std::get<0>(*stored) != format_uuid(record.document_id)) {
      return engine_failure(EngineError::Conflict, "record stored under another document");
    }
  }
  return {};
}

// Must run inside the caller's savepoint: a failure at the third row leaves the first two written
// until the caller's savepoint undoes them.
template <class Kind>
EngineResult<void> write_rows(NotebookStore& store, std::span<const SealedMapRow> rows, const CaptureGate& gate) {
  for (const SealedMapRow& row : rows) {
    ZV_TRY(gate.check());
    ZV_TRY(sql::execute(store.db, Kind::kUpsert, {row.id, row.document_id, row.payload}));
  }
  return {};
}

}  // namespace

std::string node_associated_data(const Uuid& document_id, const Uuid& id) {
  return associated_data(NodeKind::kWord, document_id, id);
}

EngineResult<SealedMapRow> seal_node(const vault::Vault& vault, const MapNode& node) {
  return seal<NodeKind>(vault, node);
}
EngineResult<SealedMapRow> seal_edge(const vault::Vault& vault, const MapEdge& edge) {
  return seal<EdgeKind>(vault, edge);
}

EngineResult<MapNode> open_node_payload(const vault::Vault& vault, const Uuid& id, const Uuid& document_id,
                                        std::span<const std::uint8_t> payload) {
  return open_payload<NodeKind>(vault, id, document_id, payload);
}

EngineResult<MapNode> load_node(NotebookStore& store, const Uuid& id) { return load<NodeKind>(store, id); }
EngineResult<MapEdge> load_edge(NotebookStore& store, const Uuid& id) { return load<EdgeKind>(store, id); }

EngineResult<MapNode> load_live_node(NotebookStore& store, const Uuid& document_id, const Uuid& id) {
  ZV_TRY_ASSIGN(MapNode node, load_node(store, id));
  // A set archive_group is what marks a node as archived.
  if (node.document_id != document_id || node.archive_group) return engine_failure(EngineError::Conflict);
  return node;
}

EngineResult<MapListing<MapNode>> list_nodes(NotebookStore& store, const Uuid& document_id) {
  return list<NodeKind>(store, document_id);
}
EngineResult<MapListing<MapEdge>> list_edges(NotebookStore& store, const Uuid& document_id) {
  return list<EdgeKind>(store, document_id);
}

EngineResult<void> save_records(NotebookStore& store, std::span<const MapNode> nodes, std::span<const MapEdge> edges,
                                const CaptureGate& gate) {
  // Sealing needs no savepoint, so it is done up front and a record that cannot be written or
  // sealed ends the call before the database is touched.
  std::vector<SealedMapRow> node_rows;
  node_rows.reserve(nodes.size());
  for (const MapNode& node : nodes) {
    ZV_TRY_ASSIGN(auto row, seal_node(*store.vault, node));
    node_rows.push_back(std::move(row));
  }
  std::vector<SealedMapRow> edge_rows;
  edge_rows.reserve(edges.size());
  for (const MapEdge& edge : edges) {
    ZV_TRY_ASSIGN(auto row, seal_edge(*store.vault, edge));
    edge_rows.push_back(std::move(row));
  }
  // Both kinds are checked before either is written, so a conflict among the edges also keeps the
  // nodes out.
  ZV_TRY(check_documents<NodeKind>(store, nodes));
  ZV_TRY(check_documents<EdgeKind>(store, edges));

  // Every early return below leaves the savepoint unreleased, and the rows written since it opened
  // are then undone.
  sql::Savepoint savepoint(store.db);
  ZV_TRY(savepoint.open());
  ZV_TRY(write_rows<NodeKind>(store, node_rows, gate));
  ZV_TRY(write_rows<EdgeKind>(store, edge_rows, gate));
  // Catches a change after the last row, and is the only check an empty batch gets.
  ZV_TRY(gate.check());
  return savepoint.release();
}

}  // namespace zelvan::mindmap
