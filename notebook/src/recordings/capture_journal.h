// The capture journal: the write-ahead store of a recording while it is
// captured. A row in capture_journals (the sealed cursor) marks a capture
// as open; capture_events holds its timeline, one sealed event per row, and
// audio one sealed PCM part per row.
//
// Every part is stored with its event and the advanced cursor in one
// transaction, so a crash loses at most the part being written, and a part
// sent again after a lost answer is recognised and stored only once. While
// the capture is open the stored note keeps empty segment and gap lists:
// loading the note replays the journal into it, checking every row; saving
// the note out of capture writes the full lists and drops the journal.
//
// Sealed records: the cursor under "capture-cursor:" + N, event E under
// "capture-event:" + N + ":" + E, part S under "audio:" + N + ":" + S, where
// N is the note id text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/engine_error.h"
#include "json/value.h"
#include "note_record/note_record.h"
#include "recordings/journal_records.h"
#include "store/notebook_store.h"

namespace zelvan::capture_journal {

// The cursor a new recording's journal starts with: the recording's id and
// every counter at 0, neither paused nor resumed.
CaptureCursor first_cursor(const note_record::Uuid& recording_id);


// The open journal's cursor, or none. Failures: those of opening the sealed
// cursor, invalid_request for one that does not read, authentication_failed
// for one of another recording or with counters out of order.
EngineResult<std::optional<CaptureCursor>> load_journal(NotebookStore& store, std::string_view note_id);

// Brings a note freshly loaded by recordings::get_note up to date: replays the
// journal's events into its manifest and checks them against the cursor and
// the stored parts (authentication_failed on any mismatch). A note without a
// journal is left as it is.
EngineResult<void> apply_events(NotebookStore& store, note_record::NotebookNote& note);

// Stores one PCM part as the next part of an open capture. An exact repeat
// of a stored part succeeds and writes nothing; a changed repeat, a missing
// part, a start before the timeline's end and a new part while paused are
// conflicts.
EngineResult<void> append_part(NotebookStore& store, std::string_view note_id, std::uint64_t sequence,
                               std::uint64_t start_ns, std::span<const std::uint8_t> pcm);

// Adds a gap event to the timeline on `cursor` (as loaded, with any pause
// change already made) and stores the advanced cursor with it. The pause
// state is not examined: callers decide whether a gap may be written.
EngineResult<void> write_event(NotebookStore& store, std::string_view note_id, CaptureCursor cursor,
                               std::uint64_t start_ns, std::uint64_t duration_ns,
                               note_record::GapReason reason);

// Rewrites the cursor row alone.
EngineResult<void> write_cursor(NotebookStore& store, std::string_view note_id, const CaptureCursor& cursor);

// Settles the open pause `pause_id` with its whole length: the part not yet
// on the timeline becomes a "user_pause" gap. A repeat of the last settled
// resume answers the same and writes nothing. Answers
// {"paused": false, "end_ns": n}.
JsonResult resume_pause(NotebookStore& store, std::string_view note_id, const note_record::Uuid& pause_id,
                        std::uint64_t duration_ns);

// Settles an open pause with the wall-clock time since it began (at most
// seven days, never below what is already observed). Nothing without a
// journal or a pause.
EngineResult<void> settle_pause(NotebookStore& store, std::string_view note_id);

// Whether any capture is open: a journal exists for some recording.
EngineResult<bool> any_open(NotebookStore& store);

// The current end of the recording: the cursor's end while the capture is
// open, else the end of the stored recording.
EngineResult<std::uint64_t> current_end_ns(NotebookStore& store, std::string_view note_id);

// Keeps, in the open store, the tail of a capture that has just ended: the
// recording id and, of the last 128 committed segments, those ending after
// the recording's end minus 20 s. Replaces any earlier tail.
void remember_settled_tail(NotebookStore& store, const note_record::RecordingManifest& manifest);

// The op "append": refuses a base64 text longer than twice max_chunk_bytes
// before decoding it (object_too_large), text that is not strict base64
// (invalid_audio), then stores the part. The decoded bytes are wiped on
// every path. Answers {"committed_sequence": sequence}.
JsonResult append_command(NotebookStore& store, std::string_view note_id, std::uint64_t sequence,
                          std::uint64_t start_ns, std::string_view pcm_base64);

}  // namespace zelvan::capture_journal
