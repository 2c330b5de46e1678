/*
 * Reads the command that starts a capture and creates its recordings. The two command entries and
 * the single-microphone path all end in create_recording, which checks the request, prepares the
 * notes, cursors and document change in memory, and then writes them in one transaction. The rule
 * that no other capture journal may be open is tested there before any id is made. run_command
 * differs from create_note in passing a fresh group id, which also decides the id of a newly made
 * document.
 */
#include "documents/capture_sources.h"

#include "documents/documents.h"
#include "domain/ids.h"
#include "json/record.h"
#include "recordings/capture_journal.h"
#include "recordings/notes.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "text/secure.h"
#include "vault/sealed_json.h"

namespace zelvan::capture_sources {
namespace {

using core::json::Decoded;
using core::json::Value;
using note_record::NotebookNote;

// The action words that split_variant accepts; kCreateRecord then reads the remaining members, so
// a second action would need its own word here and its own record.
constexpr std::string_view kActions[] = {"create"};
namespace field = core::json::field;
namespace kind = core::json::kind;

// Unnamed members are passed over.
constexpr auto kCreateRecord = core::json::record<CaptureSourcesCommand>(
    {.unknown = core::json::Unknown::Ignore}, field::required("title", &CaptureSourcesCommand::title, kind::text),
    field::required("now_ms", &CaptureSourcesCommand::now_ms, kind::i64),
    field::optional("document_id", &CaptureSourcesCommand::document_id, kind::uuid),
    field::required("sources", &CaptureSourcesCommand::sources,
                    kind::list(kind::enumeration<CaptureSource>(note_record::kCaptureSourceNames))));

// One recording held ready for the transaction: the two sealed payloads go into the rows, and the
// plain note is kept to be answered after the commit.
struct Prepared {
  std::string id;
  std::vector<std::uint8_t> sealed_note;
  std::vector<std::uint8_t> sealed_cursor;
  NotebookNote note;
};

// Takes the text by value so that it owns this plain copy and can wipe it whether or not the
// sealing succeeded. The callers pass a data string made of the record's kind and the recording
// id, so a note and a cursor of one recording never share it.
EngineResult<std::vector<std::uint8_t>> seal_text(NotebookStore& store, const std::string& data, std::string text) {
  auto sealed = vault::seal_record(*store.vault, data, text);
  core::text::wipe(text);
  return sealed;
}

}  // namespace

// Accepts the object and the array form alike, because split_variant reduces both before the
// members are read. An empty or repeated source list still decodes; create_recording refuses it.
Decoded<CaptureSourcesCommand> decode_capture_sources_command(const Value& command) {
  ZV_TRY_ASSIGN(const core::json::Tagged form, core::json::split_variant(command, "action", kActions, false));
  return kCreateRecord.read(form);
}

Decoded<std::any> read_capture_sources_command(const Value& command) {
  ZV_TRY_ASSIGN(CaptureSourcesCommand typed, decode_capture_sources_command(command));
  return std::any(std::move(typed));
}

// The order matters: cheap refusals first, then everything that can fail without touching the new
// rows, and the inserts last. With two sources, two notes and two cursors are ready before the
// first insert runs.
EngineResult<CreatedRecordings> create_recording(NotebookStore& store, std::string_view title, std::int64_t now_ms,
                                                 const std::optional<Uuid>& document_id,
                                                 std::span<const CaptureSource> sources,
                                                 const std::optional<Uuid>& capture_group_id) {
  // With at most two entries, comparing the first with the second is enough to find a repeat; a
  // larger limit would need a full search.
  if (sources.empty() || sources.size() > 2 || (sources.size() == 2 && sources[0] == sources[1])) {
    return engine_failure(EngineError::InvalidConfig);
  }
  ZV_TRY(store::require_free_space(store));
  // A capture whose failure the disk refused before ends now, or refuses
  // the new one as the disk still does.
  ZV_TRY(recordings::write_unwritten_failures(store));
  // Both lanes of a two-source capture must be finished before this passes, as one open journal is
  // enough to refuse.
  ZV_TRY_ASSIGN(const bool open_journal, capture_journal::any_open(store));
  if (open_journal) return engine_failure(EngineError::Conflict, "a capture is open");

  std::vector<Prepared> recordings;
  for (const CaptureSource source : sources) {
    const auto id_text = core::new_id();
    const auto id = id_text ? core::domain::parse_uuid(*id_text) : std::nullopt;
    // Covers both a failed generator and an id text that does not parse, so the dereferences below
    // are valid.
    if (!id) return engine_failure(EngineError::RandomUnavailable);

    Prepared r;
    r.id = core::domain::format_uuid(*id);
    r.note.capture_source = source;
    r.note.capture_group_id = capture_group_id;
    r.note.capture_journal = true;
    // Must agree with the literal 1 in the version column of the INSERT below, as the version is
    // kept both in the row and in the sealed note.
    r.note.version = 1;
    r.note.title = std::string(title);
    r.note.created_at_unix_ms = now_ms;
    // The same id as r.id, here in binary form. It ties the sealed note to its row, its journal
    // and its audio block.
    r.note.capture.recording_id = *id;
    r.note.capture.state = note_record::ManifestState::Recording;
    r.note.processing = note_record::ProcessingState::Idle;

    auto note_text = note_record::encode_note(r.note);
    if (!note_text) return engine_failure(EngineError::Json, "new note not writable");
    ZV_TRY_ASSIGN(r.sealed_note, seal_text(store, "note:" + r.id, std::move(*note_text)));

    // A new capture ends the live reads of the previous one.
    store.capture_tail.reset();

    ZV_TRY_ASSIGN(r.sealed_cursor, seal_text(store, "capture-cursor:" + r.id,
                                             capture_journal::encode_cursor(capture_journal::first_cursor(*id))));
    recordings.push_back(std::move(r));
  }

  // The document that receives the recordings: the named one, or a new one
  // keyed by the group (else by the first recording). Prepared, not written.
  std::vector<Uuid> recording_ids;
  // Keeps the order of the sources, which becomes the order of the audio blocks in the document.
  for (const Prepared& r : recordings) recording_ids.push_back(r.note.capture.recording_id);
  ZV_TRY_ASSIGN(const documents::DocumentChange change,
                documents::prepare_recording_blocks(store, document_id, recording_ids, title, now_ms,
                                                    capture_group_id));

  // Notes, journals and document rows stand or fall together. If saving the document is refused,
  // for example because its version moved after the change was prepared, the notes and journals
  // inserted just before are taken back too.
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    for (const Prepared& r : recordings) {
      ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO notes VALUES (?1,1,?2)"), {r.id, r.sealed_note}));
      ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO capture_journals VALUES (?1,?2)"), {r.id, r.sealed_cursor}));
    }
    return documents::save_document_with_recordings(store.db, change);
  }));

  CreatedRecordings created;
  created.document_id = change.document_id;
  created.capture_group_id = capture_group_id;
  // The notes can be moved out because the rows were written from the sealed copies and the
  // transaction is over.
  for (Prepared& r : recordings) created.notes.push_back(std::move(r.note));
  return created;
}

// Makes a group even for a single source, so the recordings of this command always carry one. When
// no document is named, the new document takes the group's id and both ids in the answer are
// equal.
JsonResult run_command(NotebookStore& store, const CaptureSourcesCommand& command) {
  const auto group_text = core::new_id();
  const auto group = group_text ? core::domain::parse_uuid(*group_text) : std::nullopt;
  if (!group) return engine_failure(EngineError::RandomUnavailable);
  ZV_TRY_ASSIGN(const CreatedRecordings created,
                create_recording(store, command.title, command.now_ms, command.document_id, command.sources, group));
  Value recordings = Value::array();
  for (const NotebookNote& note : created.notes) recordings.push(note_record::note_to_value(note));
  Value answer = Value::object();
  answer.set("document_id", core::domain::format_uuid(created.document_id));
  answer.set("group_id", core::domain::format_uuid(*group));
  answer.set("recordings", std::move(recordings));
  return answer;
}

// Passes no group, so without a named document the new one is keyed by the recording's own id.
EngineResult<note_record::NotebookNote> create_note(NotebookStore& store, std::string_view title, std::int64_t now_ms,
                                                    const std::optional<Uuid>& document_id) {
  const note_record::CaptureSource microphone[] = {note_record::CaptureSource::Microphone};
  ZV_TRY_ASSIGN(auto created, create_recording(store, title, now_ms, document_id, microphone));
  // One source yields exactly one note on success, so front() is valid here.
  return std::move(created.notes.front());
}

JsonResult create_command(NotebookStore& store, std::string_view title, std::int64_t now_ms,
                          const std::optional<Uuid>& document_id) {
  ZV_TRY_ASSIGN(const note_record::NotebookNote note, create_note(store, title, now_ms, document_id));
  return note_record::note_to_value(note);
}

}  // namespace zelvan::capture_sources
