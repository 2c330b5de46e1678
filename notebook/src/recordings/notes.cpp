#include "recordings/notes.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <unordered_set>

#include "capture_gate/capture_gate.h"
#include "domain/ids.h"
#include "note_record/stored_states.h"
#include "recordings/capture_journal.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "text/unicode.h"
#include "vault/sealed_json.h"

namespace zelvan::recordings {
namespace {

using note_record::ManifestState;
using note_record::ProcessingState;

std::string note_associated_data(std::string_view id) { return "note:" + std::string(id); }

std::string_view as_text(const core::text::SecureBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool active_state(ManifestState s) {
  return s == ManifestState::Recording || s == ManifestState::Paused || s == ManifestState::Finalizing;
}

bool busy_state(ProcessingState processing) {
  return processing == ProcessingState::Transcribing || processing == ProcessingState::Generating;
}

std::string id_of(const NotebookNote& note) { return core::domain::format_uuid(note.capture.recording_id); }

// The stored row's sealed payload; the id is used as given.
EngineResult<sql::Bytes> read_sealed(NotebookStore& store, std::string_view id) {
  ZV_TRY_ASSIGN(auto row, sql::optional(sql::query_row<sql::Bytes>(
                              store.db, sql::Sql("SELECT payload FROM notes WHERE id=?1"), {id})));
  if (!row) return engine_failure(EngineError::NotFound);
  return std::move(std::get<0>(*row));
}

EngineResult<core::text::SecureBytes> open_sealed(NotebookStore& store, std::string_view id, const sql::Bytes& sealed) {
  return vault::open_payload(*store.vault, note_associated_data(id), sealed);
}

EngineResult<NotebookNote> decode_plain(const core::text::SecureBytes& plain) {
  auto note = note_record::decode_note(as_text(plain));
  if (!note) return engine_failure(EngineError::Json, note.error().detail);
  return std::move(*note);
}

EngineResult<NotebookNote> decode_sealed(NotebookStore& store, std::string_view id, const sql::Bytes& sealed) {
  ZV_TRY_ASSIGN(const auto plain, open_sealed(store, id, sealed));
  return decode_plain(plain);
}

// Reads, opens and decodes the stored row; the id is used as given.
EngineResult<NotebookNote> read_stored(NotebookStore& store, std::string_view id) {
  ZV_TRY_ASSIGN(const sql::Bytes sealed, read_sealed(store, id));
  return decode_sealed(store, id, sealed);
}

// What get_note asks of a decoded note before its journal is applied.
EngineResult<void> require_current(const NotebookNote& note, std::string_view id) {
  if (note.schema_version != note_record::kSchemaVersion || id_of(note) != id) {
    return engine_failure(EngineError::UnsupportedVersion);
  }
  return {};
}

// A note whose reading failed with `error` is left out, and left as it is:
// the others stay reachable, and "get" still answers its failure. Only the
// notebook's own failures stop.
EngineResult<void> passed_over(EngineError error) {
  if (concerns_the_notebook(error)) return core::fail(std::move(error));
  return {};
}

// get_note's answer from the stored row's opened payload; `journaled`
// false when the note is known to have no capture journal stored, so that
// only a note claiming one needs the journal read.
EngineResult<NotebookNote> current_note(NotebookStore& store, std::string_view id,
                                        const core::text::SecureBytes& plain, bool journaled) {
  if (!core::domain::parse_uuid(id)) return engine_failure(EngineError::InvalidIdentifier);
  ZV_TRY_ASSIGN(NotebookNote note, decode_plain(plain));
  ZV_TRY(require_current(note, id));
  if (journaled || note.capture_journal) ZV_TRY(capture_journal::apply_events(store, note));
  return note;
}

// The ids of the notes that have a capture journal stored.
EngineResult<std::unordered_set<std::string>> journaled_notes(NotebookStore& store) {
  ZV_TRY_ASSIGN(const std::vector<std::string> ids,
                sql::query_texts(store.db, sql::Sql("SELECT note_id FROM capture_journals")));
  return std::unordered_set<std::string>(ids.begin(), ids.end());
}

// Every stored note, newest first, each payload read once in one read of
// the database and handed to `use(id, sealed, journaled)`, where
// `journaled` tells whether a capture journal of the note is stored; the
// first failure of `use` stops. The capture-priority flag is checked before
// each note.
template <class F>
EngineResult<void> for_each_stored_note(NotebookStore& store, F&& use) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  return sql::in_transaction(store.db, sql::Begin::Deferred, [&]() -> EngineResult<void> {
    ZV_TRY_ASSIGN(const std::unordered_set<std::string> journaled, journaled_notes(store));
    ZV_TRY_ASSIGN(sql::Statement statement,
                  sql::prepare(store.db, sql::Sql("SELECT id,payload FROM notes ORDER BY rowid DESC")));
    ZV_TRY(sql::bind_parameters(statement, {}));
    for (;;) {
      ZV_TRY_ASSIGN(const bool has_row, sql::step(statement));
      if (!has_row) break;
      ZV_TRY(gate.check());
      const sql::Row row(statement.handle());
      ZV_TRY_ASSIGN(const std::string id, row.text(0));
      ZV_TRY_ASSIGN(const sql::Bytes sealed, row.bytes(1));
      ZV_TRY(use(id, sealed, journaled.contains(id)));
    }
    return {};
  });
}

// The same with each payload opened, handed to `use(id, plain, journaled)`.
// A note whose payload does not open is passed over.
template <class F>
EngineResult<void> for_each_opened_note(NotebookStore& store, F&& use) {
  return for_each_stored_note(store, [&](const std::string& id, const sql::Bytes& sealed,
                                         bool journaled) -> EngineResult<void> {
    auto plain = open_sealed(store, id, sealed);
    if (!plain) return passed_over(std::move(plain).error());
    return use(id, *plain, journaled);
  });
}

bool contains(std::string_view text, const std::string& lowered_query) {
  return core::text::lower_case_contains(text, lowered_query);
}

bool cited_match(const std::vector<note_record::CitedText>& items, const std::string& q) {
  for (const auto& item : items) {
    if (contains(item.text, q)) return true;
  }
  return false;
}

// Title, transcript segments, edits and the text items of generated notes,
// stopping at the first match.
bool note_matches(const NotebookNote& note, const std::string& q) {
  if (contains(note.title, q)) return true;
  for (const auto& bundle : note.transcripts) {
    for (const auto& segment : bundle.segments) {
      if (contains(segment.text, q)) return true;
    }
  }
  for (const auto& edit : note.edits) {
    if (edit.title && contains(*edit.title, q)) return true;
    if (contains(edit.body_markdown, q)) return true;
  }
  for (const auto& generation : note.generations) {
    const auto& draft = generation.draft;
    if (cited_match(draft.summary, q) || cited_match(draft.decisions, q) || cited_match(draft.questions, q) ||
        cited_match(draft.unstructured, q)) {
      return true;
    }
    for (const auto& action : draft.actions) {
      if (contains(action.task, q)) return true;
    }
    for (const auto& topic : draft.outline) {
      if (contains(topic.text, q) || cited_match(topic.children, q)) return true;
    }
  }
  return false;
}

// Fails the note's processing with `code`, and its capture when active.
EngineResult<NotebookNote> fail_loaded(NotebookStore& store, NotebookNote note, std::string_view code) {
  if (is_active(note)) note.capture.state = ManifestState::Failed;
  note.processing = ProcessingState::Failed;
  note.last_error_code = std::string(code);
  ZV_TRY(save_note(store, note, false, false));
  return note;
}


// Ends what an earlier run left unfinished on one note: a capture (its
// pause settled first; `journaled`: a capture journal of the note is
// stored) or a processing. A note with neither is left alone.
EngineResult<void> recover_note(NotebookStore& store, NotebookNote note, bool journaled) {
  const std::string id = id_of(note);
  if (is_active(note) || journaled) {
    ZV_TRY(capture_journal::settle_pause(store, id));
    ZV_TRY_ASSIGN(note, get_note(store, id));
    note.capture.state = ManifestState::Failed;
  } else if (!is_busy(note)) {
    return {};
  }
  note.processing = ProcessingState::Failed;
  note.last_error_code = "process_interrupted";
  return save_note(store, note, false, false);
}

JsonResult note_answer(EngineResult<NotebookNote> note) {
  if (!note) return core::fail(std::move(note).error());
  return note_record::note_to_value(*note);
}

}  // namespace

bool is_active(const NotebookNote& note) { return active_state(note.capture.state); }

bool is_busy(const NotebookNote& note) { return busy_state(note.processing); }

// Failures of the notebook as a whole (its database, the file system, the
// random source, a capture taking priority) rather than of one note's own
// rows. Every other failure while reading or recovering a note belongs to
// that note: its payload does not open or decode, its journal is damaged,
// or its pause cannot be settled on a volume without room.
bool concerns_the_notebook(const EngineError& error) {
  switch (error.variant) {
    case EngineError::Database:
    case EngineError::Io:
    case EngineError::RandomUnavailable:
    case EngineError::CapturePriority:
      return true;
    default:
      return false;
  }
}

bool storage_refused(const EngineError& error) {
  return error == EngineError::Io || error == EngineError::Database || error == EngineError::StoragePressure;
}

EngineResult<NotebookNote> load_note(NotebookStore& store, std::string_view id) {
  ZV_TRY_ASSIGN(NotebookNote note, read_stored(store, id));
  if (id_of(note) != id) return engine_failure(EngineError::AuthenticationFailed);
  return note;
}

EngineResult<NotebookNote> get_note(NotebookStore& store, std::string_view id) {
  if (!core::domain::parse_uuid(id)) return engine_failure(EngineError::InvalidIdentifier);
  ZV_TRY_ASSIGN(const sql::Bytes sealed, read_sealed(store, id));
  ZV_TRY_ASSIGN(const auto plain, open_sealed(store, id, sealed));
  return current_note(store, id, plain, /*journaled=*/true);
}

EngineResult<NotebookNote> KeptNotes::get(NotebookStore& store, std::string_view id) {
  if (!core::domain::parse_uuid(id)) return engine_failure(EngineError::InvalidIdentifier);
  ZV_TRY_ASSIGN(const sql::Bytes sealed, read_sealed(store, id));
  return current(store, id, sealed, /*journaled=*/true);
}

EngineResult<NotebookNote> KeptNotes::current(NotebookStore& store, std::string_view id,
                                              const sql::Bytes& sealed, bool journaled) {
  if (!core::domain::parse_uuid(id)) return engine_failure(EngineError::InvalidIdentifier);
  ZV_TRY_ASSIGN(NotebookNote note, notes_.get(id, sealed, [&]() -> EngineResult<NotebookNote> {
    ZV_TRY_ASSIGN(NotebookNote decoded, decode_sealed(store, id, sealed));
    auto current = require_current(decoded, id);
    if (!current) {
      note_record::wipe_note_texts(decoded);
      return core::fail(std::move(current).error());
    }
    return decoded;
  }));
  if (journaled || note.capture_journal) ZV_TRY(capture_journal::apply_events(store, note));
  return note;
}

std::shared_ptr<KeptNotes> kept_notes(NotebookStore& store) {
  if (!store.kept_notes) store.kept_notes = std::make_shared<KeptNotes>();
  return store.kept_notes;
}

EngineResult<std::vector<NotebookNote>> list_notes(NotebookStore& store, std::string_view query) {
  const std::string lowered = core::text::lower_case(query);
  std::vector<NotebookNote> kept;
  // Through the notes kept on the notebook: the Library's listing asks the
  // same notes again for their titles.
  const std::shared_ptr<KeptNotes> decoded = kept_notes(store);
  ZV_TRY(for_each_stored_note(store, [&](const std::string& id, const sql::Bytes& sealed,
                                         bool journaled) -> EngineResult<void> {
    auto note = decoded->current(store, id, sealed, journaled);
    if (!note) return passed_over(std::move(note).error());
    if (lowered.empty() || note_matches(*note, lowered)) kept.push_back(std::move(*note));
    return {};
  }));
  // Every row was read: the notes of rows gone are let go.
  decoded->drop_unread();
  return kept;
}

EngineResult<void> save_note(NotebookStore& store, NotebookNote& note, bool record_task_import,
                             bool queue_automation_events) {
  const std::uint64_t old_version = note.version;
  if (old_version == std::numeric_limits<std::uint64_t>::max()) return engine_failure(EngineError::Conflict);
  note.version = old_version + 1;

  const bool active = is_active(note);
  NotebookNote copy = note;
  if (!active) {
    copy.capture_journal = false;
  } else if (note.capture_journal) {
    // The journal holds the timeline until the recording settles.
    copy.capture.committed_segments.clear();
    copy.capture.gaps.clear();
  }
  const std::string id = id_of(note);
  auto text = note_record::encode_note(copy);
  if (!text) return engine_failure(EngineError::Json, "note not writable");
  auto sealed = vault::seal_record(*store.vault, note_associated_data(id), *text);
  core::text::wipe(*text);
  if (!sealed) return core::fail(std::move(sealed).error());

  // The recording's ready events, built before anything is written: a
  // recording still being processed fails the save.
  std::function<EngineResult<void>()> write_events;
  if (queue_automation_events && store.hooks.automation_events) {
    ZV_TRY_ASSIGN(write_events, store.hooks.automation_events(store, note));
  }

  // The newest generation's action items wait in the task import queue,
  // written with the note or not at all.
  std::function<EngineResult<void>()> write_import;
  if (record_task_import && !note.generations.empty() && !note.generations.back().draft.actions.empty() &&
      store.hooks.task_import) {
    ZV_TRY_ASSIGN(write_import, store.hooks.task_import(store, note));
  }

  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Deferred, [&]() -> EngineResult<void> {
    ZV_TRY_ASSIGN(const std::uint64_t changed,
                  sql::execute(store.db, sql::Sql("UPDATE notes SET version=?1, payload=?2 WHERE id=?3 AND version=?4"),
                               {note.version, *sealed, id, old_version}));
    if (changed != 1) return engine_failure(EngineError::Conflict);
    if (write_import) ZV_TRY(write_import());
    if (write_events) ZV_TRY(write_events());
    if (!active) {
      ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM capture_events WHERE note_id=?1"), {id}));
      ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM capture_journals WHERE note_id=?1"), {id}));
    }
    return {};
  }));

  if (!active && note.capture_journal) {
    capture_journal::remember_settled_tail(store, note.capture);
    note.capture_journal = false;
  }
  return {};
}

EngineResult<NotebookNote> record_gap(NotebookStore& store, std::string_view id, std::uint64_t start_ns,
                                      std::uint64_t duration_ns) {
  ZV_TRY_ASSIGN(const auto cursor, capture_journal::load_journal(store, id));
  if (!cursor) {
    ZV_TRY(get_note(store, id));
    return engine_failure(EngineError::Conflict);
  }
  if (cursor->paused()) return engine_failure(EngineError::Conflict);
  ZV_TRY(capture_journal::write_event(store, id, *cursor, start_ns, duration_ns,
                                     note_record::GapReason::OsInterruption));
  return get_note(store, id);
}

EngineResult<NotebookNote> finish_recording(NotebookStore& store, std::string_view id) {
  // A recording that was failed stays failed, however much of it was saved.
  if (const auto unwritten = store.unwritten_failures.find(id); unwritten != store.unwritten_failures.end()) {
    return fail_recording(store, id, unwritten->second);
  }
  ZV_TRY(capture_journal::settle_pause(store, id));
  ZV_TRY_ASSIGN(NotebookNote note, get_note(store, id));
  const ManifestState state = note.capture.state;
  if (state == ManifestState::Ready) return note;
  if (note.capture.committed_segments.empty()) {
    return fail_loaded(store, std::move(note), kFailureCodeNames[static_cast<std::size_t>(FailureCode::CaptureInterrupted)]);
  }
  if (state != ManifestState::Recording && state != ManifestState::Paused) {
    return engine_failure(EngineError::RecordingState);
  }
  note.capture.state = ManifestState::Ready;
  ZV_TRY(save_note(store, note, false, false));
  return note;
}

EngineResult<NotebookNote> fail_recording(NotebookStore& store, std::string_view id, FailureCode code) {
  auto failed = [&]() -> EngineResult<NotebookNote> {
    ZV_TRY(capture_journal::settle_pause(store, id));
    ZV_TRY_ASSIGN(NotebookNote note, get_note(store, id));
    return fail_loaded(store, std::move(note), kFailureCodeNames[static_cast<std::size_t>(code)]);
  }();
  // Left unwritten, the capture would stay open and refuse every new
  // recording until the next open.
  if (failed || !storage_refused(failed.error())) {
    if (const auto unwritten = store.unwritten_failures.find(id); unwritten != store.unwritten_failures.end()) {
      store.unwritten_failures.erase(unwritten);
    }
  } else {
    store.unwritten_failures.insert_or_assign(std::string(id), code);
  }
  return failed;
}

EngineResult<void> write_unwritten_failures(NotebookStore& store) {
  while (!store.unwritten_failures.empty()) {
    const auto [id, code] = *store.unwritten_failures.begin();
    auto note = get_note(store, id);
    if (note && (is_active(*note) || note->capture_journal)) {
      auto failed = fail_recording(store, id, code);
      if (!failed && storage_refused(failed.error())) return core::fail(std::move(failed).error());
    } else if (!note && storage_refused(note.error())) {
      return core::fail(std::move(note).error());
    }
    store.unwritten_failures.erase(id);
  }
  return {};
}

EngineResult<NotebookNote> set_processing(NotebookStore& store, std::string_view id, ProcessingState state) {
  ZV_TRY_ASSIGN(NotebookNote note, get_note(store, id));
  if (is_active(note)) return engine_failure(EngineError::Conflict);
  note.processing = state;
  note.last_error_code.reset();
  ZV_TRY(save_note(store, note, false, false));
  return note;
}

EngineResult<void> delete_note(NotebookStore& store, std::string_view id) {
  ZV_TRY_ASSIGN(const NotebookNote note, get_note(store, id));
  if (is_active(note) || is_busy(note)) return engine_failure(EngineError::Conflict);
  return sql::in_transaction(store.db, sql::Begin::Deferred, [&]() -> EngineResult<void> {
    ZV_TRY(sql::execute(store.db,
                        sql::Sql("INSERT INTO sync_state VALUES (?1,0,NULL,1) ON CONFLICT(id) DO UPDATE SET deleted=1"),
                        {id}));
    ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM notes WHERE id=?1"), {id}));
    return {};
  });
}

EngineResult<void> recover_interrupted(NotebookStore& store) {
  // The notes of the listing that an earlier run left unfinished, with
  // whether a capture journal of theirs is stored. Only those are decoded
  // in full: of every other note the states alone are read. The listing
  // leaves out notes that do not open or decode, and so does this; and
  // recovering one note leaves the journals of the others as they are.
  std::vector<std::pair<NotebookNote, bool>> unfinished;
  ZV_TRY(for_each_opened_note(store, [&](const std::string& id, const core::text::SecureBytes& plain,
                                         bool journaled) -> EngineResult<void> {
    if (!journaled) {
      const auto states = note_record::read_note_states(as_text(plain));
      if (states && !active_state(states->capture) && !busy_state(states->processing)) return {};
    }
    auto note = current_note(store, id, plain, journaled);
    if (!note) return passed_over(std::move(note).error());
    if (is_active(*note) || is_busy(*note) || journaled) {
      unfinished.emplace_back(std::move(*note), journaled);
    }
    return {};
  }));
  for (auto& [note, journaled] : unfinished) {
    // A note that cannot be recovered now is tried again at the next open;
    // only the notebook's own failures stop this one. Every check comes
    // before the first write, except that a settled pause stays settled
    // when a later step fails: the next open then only fails the note.
    auto recovered = recover_note(store, std::move(note), journaled);
    if (!recovered && concerns_the_notebook(recovered.error())) return recovered;
  }
  return {};
}

EngineResult<core::text::SecureBytes> load_audio_chunk(NotebookStore& store, std::string_view id,
                                                       std::uint64_t sequence) {
  ZV_TRY_ASSIGN(auto row, sql::query_row<sql::Bytes>(
                              store.db, sql::Sql("SELECT payload FROM audio WHERE note_id=?1 AND sequence=?2"),
                              {id, sequence}));
  return vault::open_payload(*store.vault, "audio:" + std::string(id) + ":" + std::to_string(sequence),
                             std::get<0>(row));
}

JsonResult list_command(NotebookStore& store, std::string_view query) {
  ZV_TRY_ASSIGN(const auto notes, list_notes(store, query));
  core::json::Value answer = core::json::Value::array();
  for (const NotebookNote& note : notes) answer.push(note_record::note_to_value(note));
  return answer;
}

JsonResult get_command(NotebookStore& store, std::string_view id) { return note_answer(get_note(store, id)); }

JsonResult gap_command(NotebookStore& store, std::string_view id, std::uint64_t start_ns,
                       std::uint64_t duration_ns) {
  return note_answer(record_gap(store, id, start_ns, duration_ns));
}

JsonResult finish_command(NotebookStore& store, std::string_view id) {
  return note_answer(finish_recording(store, id));
}

JsonResult fail_command(NotebookStore& store, std::string_view id, FailureCode code) {
  return note_answer(fail_recording(store, id, code));
}

JsonResult set_processing_command(NotebookStore& store, std::string_view id, ProcessingState state) {
  return note_answer(set_processing(store, id, state));
}

JsonResult delete_command(NotebookStore& store, std::string_view id) {
  ZV_TRY(delete_note(store, id));
  return core::json::Value();
}

}  // namespace zelvan::recordings
