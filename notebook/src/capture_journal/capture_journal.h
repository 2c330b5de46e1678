// The capture journal: the write-ahead store of a recording while it is
// captured. A row in capture_journals (the sealed cursor) marks a capture
// as open; capture_events holds its timeline, one sealed event per row.
//
// This file holds what the note operations of the store need from the
// journal. Everything that reads or writes the journal's own records beyond
// the first cursor (cursor counters and pauses, timeline events) is
// completed with the capture journal; until then those paths refuse with
// unsupported_version and write nothing, so no step is skipped silently.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ffi/engine_error.h"
#include "json/value.h"
#include "note_record/note_record.h"
#include "store/notebook_store.h"

namespace zelvan::capture_journal {

// The cursor of an open journal. Held as its JSON value: reading its
// counters is completed with the capture journal.
struct CaptureCursor {
  core::json::Value value;
  // A cursor that carries "paused" belongs to a paused capture.
  bool paused() const;
};

// The cursor a new recording's journal starts with: the recording's id and
// every counter at 0, neither paused nor resumed.
core::json::Value first_cursor(const note_record::Uuid& recording_id);

// The open journal of a note, or none. Failures: the sealed-payload ones,
// invalid_request for a cursor that is not JSON, database failures.
EngineResult<std::optional<CaptureCursor>> load_journal(NotebookStore& store, std::string_view note_id);

// Brings a freshly loaded note up to date with the events journalled since
// it was saved. A note without events is left unchanged; while its journal
// holds no event, no audio row of the note may exist either (else
// authentication_failed). Replaying events is completed with the capture
// journal: a note that has any answers unsupported_version.
EngineResult<void> apply_events(NotebookStore& store, note_record::NotebookNote& note);

// Writes a gap event with the advanced cursor. Completed with the capture
// journal: answers unsupported_version and writes nothing.
EngineResult<void> write_event(NotebookStore& store, std::string_view note_id, const CaptureCursor& cursor,
                               std::uint64_t start_ns, std::uint64_t duration_ns);

// Ends an open pause of the note's capture. Without a journal, or with a
// running capture, nothing changes. Settling a pause is completed with the
// capture journal: a paused capture answers unsupported_version.
EngineResult<void> settle_pause(NotebookStore& store, std::string_view note_id);

// Keeps, in the open store, the tail of a capture that has just ended: the
// recording id and, of the last 128 committed segments, those ending after
// the recording's end minus 20 s. Replaces any earlier tail.
void remember_settled_tail(NotebookStore& store, const note_record::RecordingManifest& manifest);

}  // namespace zelvan::capture_journal

namespace zelvan::capture_sources {

// Creates one recording note per source, each with its open capture
// journal, in one transaction, and answers the notes in the order of the
// sources. Refuses an empty, longer or repeated source list (invalid_config),
// an unreadable free-space probe (storage_failure), free space below the
// configuration's minimum (storage_pressure) and any open capture journal
// (conflict). Placing the recordings into a document is completed with the
// documents module; `document_id` is not acted on until then.
EngineResult<std::vector<note_record::NotebookNote>> create_recording(
    NotebookStore& store, std::string_view title, std::int64_t now_ms,
    const std::optional<note_record::Uuid>& document_id, std::span<const note_record::CaptureSource> sources,
    const std::optional<note_record::Uuid>& capture_group_id = std::nullopt);

}  // namespace zelvan::capture_sources
