// Settling a forked record: every settlement appends one revision signed by
// this device whose parents are the record's heads, so that it becomes the
// only head here and on every device that holds the same heads. History is
// never rewritten: a settlement that does not happen changes nothing.
//
// The projection tries the automatic settlements (an edited document copy
// over untouched ones, a merge of document heads, a child row kept under a
// re-created note or document); the user's choice goes through
// resolve_record.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "direct/formats.h"
#include "direct/ingest.h"
#include "direct/rows.h"
#include "json/value.h"
#include "store/notebook_store.h"

namespace zelvan::direct {

// One head of a record with its verified revision (the stored bytes are
// already released).
struct Head {
  std::string id;
  LoadedRecord loaded;
};
// Every head of the record in id order, each loaded and checked to belong
// to it (authentication_failed otherwise).
EngineResult<std::vector<Head>> load_heads(NotebookStore& store, std::string_view kind, const core::json::Array& key);

// Merges the heads of a forked document into one revision when their
// changes do not contradict each other; false (nothing written) when the
// kind is not "documents", there are fewer than two heads, not exactly one
// best common ancestor, or the document merge declines.
EngineResult<bool> merge_document_heads(NotebookStore& store, std::string_view kind, const core::json::Array& key);

// For a record whose heads all delete it while its note or document was
// created again: publishes the local row once more over the deletions.
EngineResult<bool> keep_row_under_root(NotebookStore& store, const rows::SyncedKind& kind,
                                       const core::json::Array& key);

// For a note's document forked between untouched copies and one edited
// version: resolves the fork in favour of the edited version.
EngineResult<bool> prefer_edited_document(NotebookStore& store, std::string_view kind, const core::json::Array& key);

// Settles the record on the chosen revision: `expected` must equal the
// current heads (in any order, repeats ignored), `chosen` must be one of
// them unless `restore` allows any revision of the record. The new revision
// carries the chosen row; the local row takes it under the import flag.
EngineResult<RevisionInfo> resolve_record(NotebookStore& store, std::string_view kind, const core::json::Array& key,
                                          std::vector<std::string> expected, std::string_view chosen, bool restore);

}  // namespace zelvan::direct
