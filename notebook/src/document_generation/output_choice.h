// The user's pin of a document's output in force: at most one sealed row
// per document in document_output_choices, keyed
// "document-output-choice:<document id>". No revision id means the newest
// automatic output is in force.
#pragma once

#include <optional>

#include "domain/ids.h"
#include <map>
#include <optional>
#include <string>

#include "base/engine_error.h"
#include "json/fields.h"
#include "json/value.h"
#include "store/notebook_store.h"

namespace zelvan::output_edits {

// A document's pick of its note output. Members a later version adds are
// held as read and written back after the two named ones.
struct OutputChoice {
  core::domain::Uuid document_id{};
  std::optional<core::domain::Uuid> revision_id;
  std::map<std::string, core::json::Value> others;
  bool operator==(const OutputChoice&) const = default;
};

core::json::Decoded<OutputChoice> read_output_choice(const core::json::Value& value);
core::json::Value output_choice_to_value(const OutputChoice& choice);

// The stored choice, or none. authentication_failed for a payload sealed
// for another document or naming another one; invalid_request when it does
// not decode.
EngineResult<std::optional<OutputChoice>> load_output_choice(NotebookStore& store,
                                                             const core::domain::Uuid& document_id);

// Stores the choice of its document, replacing the one before.
EngineResult<void> store_output_choice(NotebookStore& store, const OutputChoice& choice);
// Sets the pick of a document: the stored record with only "revision_id"
// replaced, or a new record when none loads.
EngineResult<void> save_output_choice(NotebookStore& store, const core::domain::Uuid& document_id,
                                      const std::optional<core::domain::Uuid>& revision_id);

}  // namespace zelvan::output_edits
