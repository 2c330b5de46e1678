// A document's generated notes, kept as revisions: each `DocumentGeneration`
// is the stored result of a finished document generation job, or a
// revision the user made by editing the notes in force. Rows of
// document_generations hold one sealed record each, keyed
// "document-generation:<document id>:<generation id>"; a revision is never
// rewritten into another document.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/engine_error.h"
#include "capture_gate/capture_gate.h"
#include "domain/ids.h"
#include "json/fields.h"
#include "json/value.h"
#include "note_record/note_record.h"
#include "store/notebook_store.h"

namespace zelvan::document_generation {

using core::domain::Uuid;

// Every key is required; other keys are kept (the later of repeated ones)
// and written after "omissions" in ascending byte order.
struct DocumentGeneration {
  Uuid id{};
  Uuid document_id{};
  Uuid job_id{};
  std::int64_t created_at_unix_ms = 0;
  std::string model_id;
  std::uint64_t completed_chunks = 0;
  std::uint64_t total_chunks = 0;
  note_record::DraftNotes draft;
  core::json::Value sources = core::json::Value::object();   // an object
  core::json::Value omissions = core::json::Value::array();  // an array
  std::map<std::string, core::json::Value> extra;
  bool operator==(const DocumentGeneration&) const = default;
};

core::json::Decoded<DocumentGeneration> read_generation(const core::json::Value& value);
core::json::Value generation_to_value(const DocumentGeneration& generation);

std::string generation_associated_data(const Uuid& document_id, const Uuid& id);

// The revision with that id: not_found without a row; authentication_failed
// when the payload does not open under its row's document or names another
// id or document; json when it does not decode; other vault failures pass
// through.
EngineResult<DocumentGeneration> load_generation(NotebookStore& store, const Uuid& id);

// Writes the revision inside the caller's transaction (object_too_large past
// the object limit), inserting
// its row or replacing the payload of a row with that id only when the row
// belongs to the same document: a row of another document stays as it is
// and the write fails with conflict. capture_priority when the gate fails
// before or after the write.
EngineResult<void> write_generation(NotebookStore& store, const DocumentGeneration& generation,
                                    const CaptureGate& gate);

// write_generation in a transaction of its own, under a deferrable gate:
// the table is unchanged by any failure.
EngineResult<void> save_generation(NotebookStore& store, const DocumentGeneration& generation);

// A revision the user made by editing the notes in force ("origin" "user").
bool is_user_revision(const DocumentGeneration& generation);

// The output in force: the one the user's choice names (not_found when it
// is gone, authentication_failed when it belongs to another document),
// else the newest automatic output (created time, then completed chunks,
// then id bytes), skipping the user's own outputs and unreadable ones.
// None without any. The scan gives way to recording (capture_priority).
EngineResult<std::optional<DocumentGeneration>> current_generation(NotebookStore& store, const Uuid& document_id);

// The documents that hold an output or an output choice, read in one
// statement before a walk over many documents, inside the walk's read
// transaction: the output in force of every other document is none, so
// `of` answers exactly what current_generation answers without a statement
// of its own for them.
class OutputsInForce {
 public:
  static EngineResult<OutputsInForce> read(NotebookStore& store);
  EngineResult<std::optional<DocumentGeneration>> of(NotebookStore& store, const Uuid& document_id) const;

 private:
  std::unordered_set<std::string> documents_;
};

// The document's output with that id, or the output in force without one
// (possibly none); not_found for an unknown document or an output of
// another document.
EngineResult<std::optional<DocumentGeneration>> load_document_output(NotebookStore& store, const Uuid& document_id,
                                                                     const std::optional<Uuid>& generation_id);

}  // namespace zelvan::document_generation
