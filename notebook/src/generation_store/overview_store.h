// The stored side of notebook overviews: versions in notebook_outputs
// (sealed "notebook-output:<notebook id>:<version id>"), at most one output
// choice per notebook in notebook_output_choices (sealed
// "notebook-output-choice:<notebook id>"), and the listing of the documents
// filed in a notebook that every overview starts from.
//
// Version order: created time, then version number, then id bytes; the last
// is the newest. The version in force is the chosen one, else the newest of
// origin "model", else none: a user's version is in force only while chosen.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/engine_error.h"
#include "documents/documents.h"
#include "generation_store/overview_record.h"
#include "store/notebook_store.h"

namespace zelvan::notebook_overview {

// The documents filed in the open folder, neither archived nor trashed, in
// the order the documents table yields them. not_found / conflict for a
// missing / deleted folder; one document that does not load fails the
// listing; capture_priority when a recording takes priority.
EngineResult<std::vector<documents::Document>> list_folder_documents(NotebookStore& store, const Uuid& notebook_id);
// The same documents in the same order, shared with the records kept on the
// open notebook: for a walk over every filed document that copies none.
EngineResult<std::vector<std::shared_ptr<const documents::Document>>> share_folder_documents(NotebookStore& store,
                                                                                          const Uuid& notebook_id);

// The note entry of a filed document: {"created_at_unix_ms", "document_id",
// "output_revision_id" (its generation in force, or null), "title"}, keys in
// that (byte) order.
core::json::Value note_entry(const documents::Document& document, const std::optional<Uuid>& output_revision_id);
// The note entries of the documents filed in the notebook, in listing order.
EngineResult<core::json::Array> current_note_entries(NotebookStore& store, const Uuid& notebook_id);

// not_found without a row; authentication_failed when the payload does not
// open under its row or names another id or notebook; invalid_request when
// it does not read.
EngineResult<Overview> load_output(NotebookStore& store, const Uuid& id);

// The explicitly chosen version, or none for the automatic choice.
// authentication_failed for a choice written for another notebook.
EngineResult<std::optional<Uuid>> load_output_choice(NotebookStore& store, const Uuid& notebook_id);

// Every version of the notebook in version order.
EngineResult<std::vector<Overview>> list_outputs(NotebookStore& store, const Uuid& notebook_id);

// The version in force, or none.
EngineResult<std::optional<Overview>> selected_output(NotebookStore& store, const Uuid& notebook_id);

// Stores a new version: storage_pressure / storage_failure from the free
// space check, object_too_large past max_object_bytes, storage_failure for
// an id already stored (the stored one stays).
EngineResult<void> save_output(NotebookStore& store, const Overview& overview);

// Chooses a version of the notebook (not_found when it is not stored,
// authentication_failed when it belongs to another notebook), or the
// automatic choice with none.
EngineResult<void> save_output_choice(NotebookStore& store, const Uuid& notebook_id, const std::optional<Uuid>& id);

// Whether a version of origin "model" made by the job is stored.
EngineResult<bool> has_model_output_for_job(NotebookStore& store, const Uuid& notebook_id, const Uuid& job_id);

// Versions in their order: created time, version number, id bytes.
bool version_before(const Overview& a, const Overview& b);

}  // namespace zelvan::notebook_overview
