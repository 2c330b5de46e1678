/*
 * Stores a document's generated notes as sealed JSON rows and decides which of them is in force. A
 * record is written through one field table, measured, sealed with associated data built from its
 * document id and its own id, and upserted; loading takes the same path backwards and then
 * compares the ids inside with the row. To find the output in force, the user's stored choice is
 * asked first, and without a pinned revision the document's rows are loaded and ranked. Writes and
 * scans consult a CaptureGate between steps and end with its error when it fails. write_generation
 * relies on its caller's transaction, while save_generation opens one.
 */
#include "document_generation/document_generation.h"

#include <utility>

#include "document_generation/output_choice.h"
#include "documents/documents.h"
#include "json/record.h"
#include "json/write.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "text/secure.h"
#include "vault/sealed_json.h"
#include "vault/vault.h"

namespace zelvan::document_generation {
namespace {

namespace field = core::json::field;
namespace kind = core::json::kind;
using core::domain::format_uuid;
using core::json::Decoded;
using core::json::Value;

// Looks at the outer shape only; what the members hold passes through undecoded.
Decoded<Value> read_object(const Value& value) {
  if (!value.is_object()) return core::json::decode_failure("expected an object");
  return value;
}
Decoded<Value> read_array(const Value& value) {
  if (!value.is_array()) return core::json::decode_failure("expected an array");
  return value;
}
// Write half of the pair used for sources and omissions. It checks no shape, so code that fills
// those fields has to keep them an object and an array, or the stored record will not read back.
Value as_is(const Value& value) { return value; }

// Reading and writing share this table, so the order of entries is the order of the written keys,
// which the record test compares as exact text. A new required entry would make stored rows
// without that key fail to decode, and the scan in current_generation would then pass them over.
constexpr auto kGenerationRecord = core::json::record<DocumentGeneration>(
    core::json::Form{.shapes = core::json::Shapes::ObjectOnly, .unknown = core::json::Unknown::Ignore},
    field::required("id", &DocumentGeneration::id, kind::uuid),
    field::required("document_id", &DocumentGeneration::document_id, kind::uuid),
    field::required("job_id", &DocumentGeneration::job_id, kind::uuid),
    field::required("created_at_unix_ms", &DocumentGeneration::created_at_unix_ms, kind::i64),
    field::required("model_id", &DocumentGeneration::model_id, kind::text),
    field::required("completed_chunks", &DocumentGeneration::completed_chunks, kind::u64),
    field::required("total_chunks", &DocumentGeneration::total_chunks, kind::u64),
    field::required("draft", &DocumentGeneration::draft,
                    kind::custom(note_record::read_draft_notes, note_record::draft_notes_to_value)),
    field::required("sources", &DocumentGeneration::sources, kind::custom(read_object, as_is)),
    field::required("omissions", &DocumentGeneration::omissions, kind::custom(read_array, as_is)),
    field::kept(&DocumentGeneration::extra, core::json::kept_map));

}  // namespace

Decoded<DocumentGeneration> read_generation(const Value& value) { return kGenerationRecord.read(value); }
Value generation_to_value(const DocumentGeneration& generation) { return kGenerationRecord.write(generation); }

// Ties a payload to its row: sealing and opening must be given the same text, so a payload moved
// under another document or id does not open. load_generation builds the same text from the column
// value, so the two must change together, and rows sealed under an earlier format would stop
// opening.
std::string generation_associated_data(const Uuid& document_id, const Uuid& id) {
  return "document-generation:" + format_uuid(document_id) + ":" + format_uuid(id);
}

// The document id comes from the row, not from the caller. A caller that expects a certain
// document has to compare document_id itself, as current_generation and load_document_output do.
EngineResult<DocumentGeneration> load_generation(NotebookStore& store, const Uuid& id) {
  const std::string id_text = format_uuid(id);
  ZV_TRY_ASSIGN(const auto row, sql::optional(sql::query_row<std::string, sql::Bytes>(
                                    store.db, sql::Sql("SELECT document_id,payload FROM document_generations WHERE id=?1"),
                                    {id_text})));
  if (!row) return engine_failure(EngineError::NotFound);
  const std::string& document_text = std::get<0>(*row);
  ZV_TRY_ASSIGN(DocumentGeneration generation,
                vault::open_json_as(*store.vault, "document-generation:" + document_text + ":" + id_text,
                                    std::get<1>(*row), read_generation));
  // Opening shows only which associated data the payload was sealed with; the ids inside the JSON
  // are a separate claim. A payload sealed for document A that says document B inside opens and is
  // stopped here.
  if (generation.id != id || format_uuid(generation.document_id) != document_text) {
    return engine_failure(EngineError::AuthenticationFailed, "document generation disagrees with its row");
  }
  return generation;
}

// The database is touched only after writing, measuring and sealing have succeeded. When the last
// gate check fails the row is already written, so the caller has to roll back on an error.
EngineResult<void> write_generation(NotebookStore& store, const DocumentGeneration& generation,
                                    const CaptureGate& gate) {
  auto text = core::json::write(generation_to_value(generation));
  if (!text) return engine_failure(EngineError::Json, "invalid JSON contract");
  // The limit counts the plain JSON bytes before sealing, and a text of exactly max_object_bytes
  // passes.
  if (text->size() > store.config.max_object_bytes) {
    core::text::wipe(*text);
    return engine_failure(EngineError::ObjectTooLarge, "content exceeds configured resource limits");
  }
  // The result is kept and examined after the wipe, so the plain text is cleared when sealing
  // fails as well.
  auto sealed =
      vault::seal_record(*store.vault, generation_associated_data(generation.document_id, generation.id), *text);
  core::text::wipe(*text);
  if (!sealed) return core::Unexpected<EngineError>{std::move(sealed).error()};
  ZV_TRY(gate.check());
  // An id held by another document fails the WHERE and changes zero rows without an SQL error, so
  // the count is the one sign of it. A new id or a replacement within the same document changes
  // one.
  ZV_TRY_ASSIGN(const std::uint64_t changed,
                sql::execute(store.db,
                             sql::Sql("INSERT INTO document_generations VALUES(?1,?2,?3) ON CONFLICT(id) DO UPDATE "
                                      "SET payload=excluded.payload WHERE "
                                      "document_generations.document_id=excluded.document_id"),
                             {format_uuid(generation.id), format_uuid(generation.document_id), *sealed}));
  // An id already held by another document's revision is left alone; the
  // write did not happen, so it must not answer as if it had. Such an id
  // comes from content that does not belong where it claims to.
  if (changed != 1) {
    return engine_failure(EngineError::AuthenticationFailed, "generation id belongs to another document");
  }
  // The automation events and the task import of the new output are queued
  // by its writers (a finished job, a user's edit) once it is stored.
  return gate.check();
}

// The gate begins before the transaction, so a refusal there opens none. An error returned from
// the lambda is what takes back a row already written.
EngineResult<void> save_generation(NotebookStore& store, const DocumentGeneration& generation) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  return sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    ZV_TRY(write_generation(store, generation, gate));
    return gate.check();
  });
}

// "origin" has no field of its own and is found among the kept keys. A missing key, a value that
// is not a string or any other text makes the output an automatic one.
bool is_user_revision(const DocumentGeneration& generation) {
  const auto origin = generation.extra.find("origin");
  return origin != generation.extra.end() && origin->second.is_string() && origin->second.as_string() == "user";
}

// A pinned revision is followed strictly: if it does not load or belongs elsewhere, the error is
// returned and the scan is not tried. A choice row without a revision id acts like no row.
EngineResult<std::optional<DocumentGeneration>> current_generation(NotebookStore& store, const Uuid& document_id) {
  ZV_TRY_ASSIGN(const auto choice, output_edits::load_output_choice(store, document_id));
  if (choice && choice->revision_id) {
    ZV_TRY_ASSIGN(DocumentGeneration chosen, load_generation(store, *choice->revision_id));
    if (chosen.document_id != document_id) {
      return engine_failure(EngineError::AuthenticationFailed, "chosen output belongs to another document");
    }
    return std::optional<DocumentGeneration>(std::move(chosen));
  }
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  // The ranking values lie inside the sealed payloads, so SQL cannot order the rows and each one
  // has to be opened.
  ZV_TRY_ASSIGN(const auto ids, sql::query_texts(
                                    store.db, sql::Sql("SELECT id FROM document_generations WHERE document_id=?1"),
                                    {format_uuid(document_id)}));
  // Ending on the id leaves no ties between different rows, so the result does not depend on the
  // order SQL returns them in. At equal times, 5 completed chunks beat 3.
  const auto newer = [](const DocumentGeneration& a, const DocumentGeneration& b) {
    if (a.created_at_unix_ms != b.created_at_unix_ms) return a.created_at_unix_ms > b.created_at_unix_ms;
    if (a.completed_chunks != b.completed_chunks) return a.completed_chunks > b.completed_chunks;
    return a.id > b.id;
  };
  std::optional<DocumentGeneration> kept;
  for (const std::string& text : ids) {
    // Checked for each row, since each load opens a payload; a failure also drops the candidate
    // kept so far.
    ZV_TRY(gate.check());
    const std::optional<Uuid> id = core::domain::parse_uuid(text);
    if (!id) return engine_failure(EngineError::InvalidIdentifier, "not a UUID");
    auto generation = load_generation(store, *id);
    if (!generation) continue;  // an unreadable output is never in force
    if (is_user_revision(*generation)) continue;
    if (!kept || newer(*generation, *kept)) kept = std::move(*generation);
  }
  return kept;
}

EngineResult<OutputsInForce> OutputsInForce::read(NotebookStore& store) {
  OutputsInForce outputs;
  // Choices are included because a document may have a pin but no output left. Leaving it out
  // would turn the error current_generation gives for it into a plain "none".
  ZV_TRY_ASSIGN(outputs.documents_,
                documents::listed_document_ids(store, sql::Sql("SELECT document_id FROM document_output_choices UNION "
                                                               "SELECT document_id FROM document_generations")));
  return outputs;
}

EngineResult<std::optional<DocumentGeneration>> OutputsInForce::of(NotebookStore& store,
                                                                   const Uuid& document_id) const {
  // The set decides only whether to look; the output itself is read anew on each call. Membership
  // is by text, so the set must hold ids as format_uuid spells them.
  if (documents_.contains(format_uuid(document_id))) return current_generation(store, document_id);
  // What current_generation finds without a choice or an output: nothing,
  // once its scan has been let start.
  ZV_TRY(CaptureGate::begin(true));
  return std::optional<DocumentGeneration>();
}

EngineResult<std::optional<DocumentGeneration>> load_document_output(NotebookStore& store, const Uuid& document_id,
                                                                     const std::optional<Uuid>& generation_id) {
  // The loaded document is dropped; the call is there so that an unknown document fails before an
  // output is looked up.
  ZV_TRY(documents::load_document(store, document_id));
  std::optional<DocumentGeneration> output;
  if (generation_id) {
    ZV_TRY_ASSIGN(output, load_generation(store, *generation_id));
  } else {
    ZV_TRY_ASSIGN(output, current_generation(store, document_id));
  }
  // An explicit id can name a revision of any document, and a foreign one gets the same error
  // variant as a missing one. On the other branch current_generation has already compared the
  // documents.
  if (output && output->document_id != document_id) {
    return engine_failure(EngineError::NotFound, "recording or revision not found");
  }
  return output;
}

}  // namespace zelvan::document_generation
