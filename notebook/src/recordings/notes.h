// The note layer: reading notes raw or brought up to date with
// their live capture journal, listing and searching them, saving a changed
// note over the version it was loaded with, the recording life cycle
// (create, gap, finish, fail, set_processing, delete), the repair of work
// an earlier run left unfinished, and reading one stored audio chunk.
//
// A note's row is keyed by its recording id in canonical form; its payload
// is sealed with "note:" + id, each audio chunk with "audio:" + id + ":" +
// sequence. Ids arrive as text and are looked up unchanged, so another
// spelling of a stored id is not found.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "note_record/note_record.h"
#include "sql/value.h"
#include "store/kept_records.h"
#include "store/note_states.h"
#include "store/notebook_store.h"
#include "text/secure.h"

namespace zelvan::recordings {

using note_record::NotebookNote;

// Its recording is running, paused or being finalized.
bool is_active(const NotebookNote& note);
// It is being transcribed or its notes are being generated.
bool is_busy(const NotebookNote& note);

// The note as stored, without its journal applied. not_found without a row;
// invalid_request when the payload is not a note; authentication_failed when
// the note's recording id is not `id`.
EngineResult<NotebookNote> load_note(NotebookStore& store, std::string_view id);

// The note brought up to date with its live capture journal. `id` must be a
// UUID (else invalid_identifier); a note of another schema version or
// another id answers unsupported_version.
EngineResult<NotebookNote> get_note(NotebookStore& store, std::string_view id);

// Notes decoded from their stored rows and kept on the open notebook
// (`NotebookStore::kept_notes`) for calls that read the same notes again and
// again, such as the parts of a shared recording: a kept note is used again
// only while its row holds the very sealed bytes it was decoded from, so the
// answer is always `get_note`'s. The texts of a dropped note are wiped.
class KeptNotes {
 public:
  // `get_note`'s answer for `id`; the row is decoded only when no note is
  // kept for it or its sealed bytes changed. A note that fails is not kept.
  EngineResult<NotebookNote> get(NotebookStore& store, std::string_view id);
  // The same for a row already read, whose payload is `sealed`; `journaled`
  // false when the note is known to have no capture journal stored, so that
  // only a note claiming one has its journal read.
  EngineResult<NotebookNote> current(NotebookStore& store, std::string_view id, const sql::Bytes& sealed,
                                     bool journaled);
  // Whether a note is kept for the row `id`.
  bool holds(std::string_view id) const { return notes_.holds(id); }
  // Drops every note that neither `get` nor `current` asked for since the
  // last call.
  void drop_unread() { notes_.drop_unread(); }

 private:
  // As decoded, without their journals.
  store::KeptRecords<NotebookNote> notes_{note_record::wipe_note_texts};
};

// The notes kept on the open notebook, made on first use.
std::shared_ptr<KeptNotes> kept_notes(NotebookStore& store);

// Every note whose title, transcript segments, edits or generated notes
// contain `query` (Unicode lower-cased on both sides; an empty query keeps
// all), newest first. Gives way to capture: refused with capture_priority
// when priority is held at the start, or reserved or released before any
// note is read. A note that does not open, decode or replay is left out
// and left as it is; a failure of the notebook as a whole (its database,
// the file system) stops the listing.
EngineResult<std::vector<NotebookNote>> list_notes(NotebookStore& store, std::string_view query);

// Writes the changed note over the version it carries and raises its
// "version" by one; conflict when that version is no longer the stored one.
// A note whose recording is no longer active loses its journal in the same
// transaction and hands its tail to the live reader.
EngineResult<void> save_note(NotebookStore& store, NotebookNote& note, bool record_task_import,
                             bool queue_automation_events);

// Adds a gap to an open, running capture; conflict otherwise.
EngineResult<NotebookNote> record_gap(NotebookStore& store, std::string_view id, std::uint64_t start_ns,
                                      std::uint64_t duration_ns);

// Ends a capture: ready with committed audio, failed
// ("capture_interrupted") without; a ready note is answered unchanged. A
// capture whose failure could not be written is failed with its code instead.
EngineResult<NotebookNote> finish_recording(NotebookStore& store, std::string_view id);

// Fails an active capture and the note's processing with `code`. When the
// storage refuses the write, the failure is kept in the store's
// unwritten_failures until it is written.
EngineResult<NotebookNote> fail_recording(NotebookStore& store, std::string_view id, FailureCode code);

// Writes the failures that the storage refused before; stops at the first
// that it refuses again and answers that refusal. A failure whose note is
// gone, or no longer being recorded, is dropped.
EngineResult<void> write_unwritten_failures(NotebookStore& store);

// Sets the processing state of a note whose recording is not active and
// clears its last error code.
EngineResult<NotebookNote> set_processing(NotebookStore& store, std::string_view id,
                                          note_record::ProcessingState state);

// Deletes a note that is neither being recorded nor processed, leaving the
// sync_state deletion marker; its audio and every row that references it
// with a cascade go with it.
EngineResult<void> delete_note(NotebookStore& store, std::string_view id);

// Fails, with "process_interrupted", every recording and every processing
// that an earlier run left unfinished. A note that cannot be recovered now
// (damaged, or its open pause needs free space the volume lacks) is left
// for the next open; only a failure of the notebook as a whole stops this.
// Called once by the store open.
EngineResult<void> recover_interrupted(NotebookStore& store);

// One stored audio chunk of a note; a missing chunk is a database failure.
EngineResult<core::text::SecureBytes> load_audio_chunk(NotebookStore& store, std::string_view id,
                                                       std::uint64_t sequence);

// Failures of the notebook as a whole (its database, the file system, the
// random source, a capture taking priority) rather than of one note's own
// rows: only these stop work that walks over every note.
bool concerns_the_notebook(const EngineError& error);
// Whether the storage refused a write: no room (storage_pressure), or a
// file or database failure, as a full disk gives.
bool storage_refused(const EngineError& error);

// The command answers: a JSON array of notes for list, a note for get,
// gap, finish, fail and set_processing, null for delete.
JsonResult list_command(NotebookStore& store, std::string_view query);
JsonResult get_command(NotebookStore& store, std::string_view id);
JsonResult gap_command(NotebookStore& store, std::string_view id, std::uint64_t start_ns,
                       std::uint64_t duration_ns);
JsonResult finish_command(NotebookStore& store, std::string_view id);
JsonResult fail_command(NotebookStore& store, std::string_view id, FailureCode code);
JsonResult set_processing_command(NotebookStore& store, std::string_view id, note_record::ProcessingState state);
JsonResult delete_command(NotebookStore& store, std::string_view id);

}  // namespace zelvan::recordings
