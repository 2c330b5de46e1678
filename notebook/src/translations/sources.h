// Translatable sources: the distinct texts of a document or a notebook
// folder that hold at least one letter, gathered from titles, text blocks,
// transcripts, user notes, generated notes, overviews, tasks and mind maps.
// Gathering only reads, and gives way to a capture before each record.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/engine_error.h"
#include "json/value.h"
#include "note_record/note_record.h"
#include "store/notebook_store.h"
#include "translations/translation_records.h"

namespace zelvan::translations {

// Texts in ascending byte order without repeats; a unit's index is its position.
using UnitSet = std::set<std::string, std::less<>>;

// A note's current transcript: the last one the user edited, else the last.
const note_record::TranscriptBundle* current_transcript(const note_record::NotebookNote& note);

// Adds the text, exactly as given, when it holds an ASCII letter or a
// character with the Unicode Alphabetic property.
void add_unit(UnitSet& units, std::string_view text);
// Adds the texts a JSON value holds under the keys that name translatable
// text ("text", "title", "summary", ...), walking the keys that hold more.
void collect_texts(const core::json::Value& value, UnitSet& units);

// The units of one document or notebook folder. capture_priority when a
// capture holds priority or reserved it since the gathering began.
EngineResult<UnitSet> gather_units(NotebookStore& store, TranslationScope scope, const Uuid& scope_id);
// Adds the texts of a document's tasks, mind-map topics and connections
// that are not archived.
EngineResult<void> gather_document_items(NotebookStore& store, const Uuid& document_id, UnitSet& units);

}  // namespace zelvan::translations
