// Small routines of the notebook overview that other modules share: content
// ids as text, labels and their keys, the overview answer schema, the text
// of a notes entry, the merge of partial notes, the versions page query and
// the pick of texts by position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/engine_error.h"
#include "domain/ids.h"
#include "json/value.h"
#include "note_record/note_record.h"
#include "store/notebook_store.h"

namespace zelvan::notebook_overview {

// The content id of `value` as lower-case hyphenated text; invalid_request
// when the value does not write.
EngineResult<std::string> content_id_text(const core::json::Value& value);

// A text's words joined by single blanks; invalid_config when that is empty
// or longer than 256 bytes.
EngineResult<std::string> normalize_label(std::string_view text);
// The lower-cased label of each text, in order; the first text that is no
// label fails the whole list.
EngineResult<std::vector<std::string>> label_keys(std::span<const std::string> texts);

// The JSON schema the overview's model requests answer: a summary list and
// an optional outline of topics with children, nothing else.
core::json::Value overview_output_schema();

// The entry's "text" when it is a text, else its "task" when that is one,
// else the empty text.
std::string item_text(const core::json::Value& item);

// The six lists of every part appended in order (titles and other members
// dropped), then duplicates merged into the earliest.
note_record::DraftNotes merge_draft_parts(std::span<const note_record::DraftNotes> parts);

// A page of a notebook's version rows, newest row first: (row id, version
// id text), at most 21 of them, only rows before `before` when given.
EngineResult<std::vector<std::pair<std::int64_t, std::string>>> read_version_rows(
    NotebookStore& store, const core::domain::Uuid& notebook_id, std::optional<std::int64_t> before);

// The texts at `positions`, in the order of the positions (each within the list).
std::vector<std::string> pick_by_positions(std::span<const std::string> texts,
                                           std::span<const std::size_t> positions);

}  // namespace zelvan::notebook_overview
