// Ready events: a recording's transcript, summary and action items, and a
// document's generated output, each recorded once per revision in the
// journal that the rules read.
#pragma once

#include <vector>

#include "automations/automation_store.h"
#include "note_record/note_record.h"

namespace zelvan::automations {

// A note's generation counts as finished when it was not written part by
// part, or when every part of its job is in.
bool generation_finished(const note_record::Generation& generation);

// The sealed events of a recording whose processing is idle (conflict
// otherwise): its current transcript revision, then the summary and the
// action items of its newest generation once that is finished. None for a
// recording that belongs to no document.
EngineResult<std::vector<SealedEvent>> recording_events(NotebookStore& store, const note_record::NotebookNote& note);

// Loads the note and records its events; nothing for a missing note or
// one still being processed.
EngineResult<void> queue_note_events(NotebookStore& store, const Uuid& note_id);

// Records the events of a document generation when it is the document's
// output in force and complete; marks its action items for task import
// first. Callers that hold a document resolve the generation in force.
EngineResult<void> queue_document_output_event(NotebookStore& store, const Uuid& generation_id);
// The same for the document's output in force, when it has one.
EngineResult<void> queue_output_in_force(NotebookStore& store, const Uuid& document_id);

}  // namespace zelvan::automations
