/*
 * Turns an archived legacy note into a note of its own. keep_copy loads the archive entry, reads
 * the legacy note and has rekey_copy rewrite it in memory, then seals the results and writes the
 * rows in one transaction. rekey_copy works in two passes: the first collects old ids and checks
 * who owns what, the second replaces them, so a reference can point forward or backward in the
 * note. Within the second pass the order matters, because the lookups are keyed by old ids.
 */
#include "legacy_recovery/copy_restore.h"

#include <set>

#include "documents/documents.h"
#include "legacy_recovery/archive.h"
#include "legacy_recovery/preview.h"
#include "recordings/notes.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "vault/sealed_json.h"

namespace zelvan::legacy_recovery {
namespace {

using core::domain::format_uuid;
using core::domain::Uuid;
using core::json::Value;
using note_record::NotebookNote;

EngineResult<void> require(bool holds, const char* what) {
  if (!holds) return engine_failure(EngineError::InvalidEvidence, what);
  return {};
}

// Old ids to fresh ones, one map for every kind of id.
struct Rekeying {
  const CaptureGate& gate;
  IdMap ids;
  // Transcript segment id to the id of the revision it sits in, both old. Evidence is resolved
  // against it, so a generation can cite only segments of its own revision.
  IdMap owners;

  // One map serves every kind, so a committed segment and a transcript segment that share an id
  // are refused here just as two equal edit ids are.
  EngineResult<void> add(const Uuid& old_id) {
    if (ids.contains(old_id)) return engine_failure(EngineError::InvalidEvidence, "repeated id");
    ZV_TRY_ASSIGN(const Uuid fresh, documents::new_uuid());
    ids.emplace(old_id, fresh);
    return {};
  }
  EngineResult<void> remap(Uuid& id) const {
    ZV_TRY_ASSIGN(id, remap_id(gate, ids, id));
    return {};
  }
  // A reference, when there is one, must name an id of the kind `known` holds.
  EngineResult<void> remap_reference(std::optional<Uuid>& reference, const std::set<Uuid>& known,
                                     const char* what) const {
    // An absent reference is valid and stays absent.
    if (!reference) return {};
    // The kind is checked before the lookup, since `ids` would also resolve an id of the wrong
    // kind, such as a generation's id given as the parent of an edit.
    ZV_TRY(require(known.contains(*reference), what));
    return remap(*reference);
  }
};

EngineResult<void> remap_cited(const RemapContext& context, std::vector<note_record::CitedText>& items) {
  for (auto& item : items) ZV_TRY(remap_evidence_ids(context, item.evidence));
  return {};
}

// Outline topics carry evidence at two levels, their own and that of their children, and both must
// be rewritten or the copy would cite old ids.
EngineResult<void> remap_draft(const RemapContext& context, note_record::DraftNotes& draft) {
  ZV_TRY(remap_cited(context, draft.summary));
  ZV_TRY(remap_cited(context, draft.decisions));
  ZV_TRY(remap_cited(context, draft.questions));
  ZV_TRY(remap_cited(context, draft.unstructured));
  for (auto& action : draft.actions) ZV_TRY(remap_evidence_ids(context, action.evidence));
  for (auto& topic : draft.outline) {
    ZV_TRY(remap_evidence_ids(context, topic.evidence));
    ZV_TRY(remap_cited(context, topic.children));
  }
  return {};
}

Value kept_answer(std::string_view id, const Uuid& copy_id, bool copy_deleted) {
  Value out = Value::object();
  out.set("copy_deleted", Value(copy_deleted));
  out.set("copy_id", Value(format_uuid(copy_id)));
  out.set("id", Value(std::string(id)));
  out.set("status", Value(status_text(ArchiveStatus::Kept)));
  return out;
}

}  // namespace

// Works on the note in place. A failure can leave it partly rewritten, so the caller must drop it
// then, as keep_copy does by returning at once.
EngineResult<void> rekey_copy(NotebookNote& note, const Uuid& copy_id, const CaptureGate& gate) {
  auto& capture = note.capture;
  const Uuid recording = capture.recording_id;
  Rekeying keys{gate, {}, {}};

  for (const auto& segment : capture.committed_segments) {
    ZV_TRY(gate.check());
    ZV_TRY(keys.add(segment.segment_id));
  }
  for (const auto& bundle : note.transcripts) {
    ZV_TRY(gate.check());
    ZV_TRY(keys.add(bundle.revision.id));
    ZV_TRY(require(bundle.revision.recording_id == recording, "transcript of another recording"));
    for (const auto& segment : bundle.segments) {
      ZV_TRY(keys.add(segment.id));
      // Stored with old ids on both sides, to match the old revision id that each generation still
      // carries when its draft is remapped.
      keys.owners.emplace(segment.id, bundle.revision.id);
      ZV_TRY(require(segment.transcript_revision_id == bundle.revision.id, "segment of another revision"));
    }
  }
  for (const auto& generation : note.generations) {
    ZV_TRY(gate.check());
    ZV_TRY(keys.add(generation.id));
  }
  for (const auto& edit : note.edits) {
    ZV_TRY(gate.check());
    ZV_TRY(keys.add(edit.id));
    ZV_TRY(require(edit.recording_id == recording, "edit of another recording"));
  }
  // Tracks have a map apart from `keys`, because one track may recur over many segments and gaps,
  // which add() would refuse as a repeated id.
  std::map<Uuid, Uuid> tracks;
  const auto add_track = [&](const Uuid& track) -> EngineResult<void> {
    ZV_TRY(gate.check());
    if (tracks.contains(track)) return {};
    // The main track bears the recording's own id and must go on doing so in the copy. Segments on
    // tracks R, S, R of recording R end up on copy_id, a fresh id, copy_id.
    if (track == recording) {
      tracks.emplace(track, copy_id);
    } else {
      ZV_TRY_ASSIGN(const Uuid fresh, documents::new_uuid());
      tracks.emplace(track, fresh);
    }
    return {};
  };
  for (const auto& segment : capture.committed_segments) ZV_TRY(add_track(segment.track_id));
  // A gap may name a track that no segment uses. Collecting both sources is what keeps the
  // tracks.at() calls below from missing.
  for (const auto& gap : capture.gaps) ZV_TRY(add_track(gap.track_id));

  // Old ids sorted by kind, gathered before the rewriting starts; filled later, they would hold
  // fresh ids and refuse valid references.
  std::set<Uuid> revisions, generations, edits;
  for (const auto& bundle : note.transcripts) revisions.insert(bundle.revision.id);
  for (const auto& generation : note.generations) generations.insert(generation.id);
  for (const auto& edit : note.edits) edits.insert(edit.id);

  for (auto& generation : note.generations) {
    ZV_TRY(require(revisions.contains(generation.transcript_revision_id), "generation of an unknown revision"));
    // The draft is remapped while the generation still names its old revision, since owners knows
    // only old ids. Moving this below the remap of transcript_revision_id would make the evidence
    // fail its check.
    const RemapContext context{gate, keys.owners, generation.transcript_revision_id, keys.ids};
    ZV_TRY(remap_draft(context, generation.draft));
    ZV_TRY(keys.remap(generation.id));
    ZV_TRY(keys.remap(generation.transcript_revision_id));
    // The job's id was not collected in the first pass, so the copy drops the link instead of
    // remapping it.
    generation.checkpoint_job.reset();
  }
  for (auto& bundle : note.transcripts) {
    auto& revision = bundle.revision;
    ZV_TRY(keys.remap_reference(revision.parent_revision_id, revisions, "parent of an unknown revision"));
    ZV_TRY(keys.remap(revision.id));
    revision.recording_id = copy_id;
    for (auto& segment : bundle.segments) {
      ZV_TRY(keys.remap(segment.id));
      // Takes the fresh id set on the revision a few lines up, so the revision must be remapped
      // before its segments.
      segment.transcript_revision_id = revision.id;
    }
  }
  for (auto& edit : note.edits) {
    ZV_TRY(keys.remap_reference(edit.parent_revision_id, edits, "parent of an unknown edit"));
    ZV_TRY(keys.remap_reference(edit.based_on_generated_revision_id, generations, "edit of an unknown generation"));
    ZV_TRY(keys.remap(edit.id));
    edit.recording_id = copy_id;
  }
  for (auto& segment : capture.committed_segments) {
    ZV_TRY(keys.remap(segment.segment_id));
    segment.track_id = tracks.at(segment.track_id);
  }
  for (auto& gap : capture.gaps) {
    gap.recording_id = copy_id;
    gap.track_id = tracks.at(gap.track_id);
  }
  capture.recording_id = copy_id;
  note.capture_group_id.reset();
  note.capture_journal = false;
  note.version = 1;
  return {};
}

// Repeating the call is harmless: once an entry names a copy, that copy is reported and nothing is
// written. A dismissed entry is refused as a conflict.
JsonResult keep_copy(NotebookStore& store, std::string_view id, const CaptureGate& gate) {
  ZV_TRY_ASSIGN(auto loaded, load_archive(store, id));
  if (!loaded) return engine_failure(EngineError::NotFound, "no archive entry");
  Archive& archive = *loaded;
  if (archive.status == ArchiveStatus::Dismissed) return engine_failure(EngineError::Conflict, "entry dismissed");
  // Holds even when the copy's row has since left the notes table. The answer then says
  // copy_deleted true, and no second copy is made.
  if (archive.copy_id) {
    ZV_TRY_ASSIGN(const auto exists,
                  sql::query_row<bool>(store.db, sql::Sql("SELECT EXISTS(SELECT 1 FROM notes WHERE id=?1)"),
                                       {format_uuid(*archive.copy_id)}));
    return kept_answer(id, *archive.copy_id, !std::get<0>(exists));
  }
  ZV_TRY(store::require_free_space(store));
  ZV_TRY_ASSIGN(NotebookNote note, read_legacy_note(store, archive.head, /*allow_staged=*/false));
  // Taken before rekey_copy replaces segment and track ids, because the legacy audio is opened
  // further down against the old segments.
  const std::vector<note_record::SegmentCommit> legacy_segments = note.capture.committed_segments;
  ZV_TRY_ASSIGN(const Uuid copy_id, documents::new_uuid());
  ZV_TRY(rekey_copy(note, copy_id, gate));
  const std::string copy_text = format_uuid(copy_id);

  auto note_text = note_record::encode_note(note);
  if (!note_text) return engine_failure(EngineError::Json, "copy note not writable");
  auto sealed_note = vault::seal_record(*store.vault, "note:" + copy_text, *note_text);
  // Wiped before the sealing result is looked at, so the plaintext goes on the failure path too.
  core::text::wipe(*note_text);
  if (!sealed_note) return core::fail(std::move(sealed_note).error());

  const documents::Document document = documents::recording_document(copy_id, note.title, note.created_at_unix_ms);
  ZV_TRY_ASSIGN(const auto sealed_document, vault::seal_json(*store.vault, documents::document_associated_data(copy_id),
                                                             documents::document_to_value(document)));
  ZV_TRY_ASSIGN(const Uuid block_id, documents::new_uuid());
  const documents::NoteBlock block = documents::recording_block(block_id, copy_id);
  ZV_TRY_ASSIGN(const auto sealed_block, documents::seal_note_block(store, block));

  // Changes only the loaded value. The stored entry keeps its old status until the UPDATE in the
  // transaction.
  archive.status = ArchiveStatus::Kept;
  archive.copy_id = copy_id;
  ZV_TRY_ASSIGN(const auto sealed_archive, seal_archive(store, id, archive));

  // Immediate takes SQLite's write lock at the start. The note, document, block and entry are
  // sealed beforehand, which leaves only the audio to be converted under the lock, one chunk at a
  // time.
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO notes VALUES (?1,?2,?3)"),
                        {copy_text, note.version, *sealed_note}));
    for (std::uint64_t i = 0; i < archive.head.audio.size(); ++i) {
      ZV_TRY(gate.check());
      ZV_TRY(store::require_free_space(store));
      ZV_TRY_ASSIGN(const auto bytes, read_object(store, archive.head.audio[i], /*allow_staged=*/false));
      ZV_TRY_ASSIGN(const auto pcm, open_legacy_chunk(store, archive.head, legacy_segments, i, bytes));
      // The label ties a chunk to the copy and to its position: chunk 2 is sealed as "audio:", the
      // copy's id and ":2", and its row carries the same 2.
      ZV_TRY_ASSIGN(const auto chunk,
                    vault::seal_payload(*store.vault, "audio:" + copy_text + ":" + std::to_string(i), pcm));
      ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO audio VALUES (?1,?2,?3)"), {copy_text, i, chunk}));
    }
    // The document shares the copy's id with the note, which is why the link row below binds ?1
    // twice.
    ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO documents VALUES (?1,1,?2)"), {copy_text, sealed_document}));
    ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO note_blocks VALUES (?1,?2,0,1,?3)"),
                        {format_uuid(block.id), copy_text, sealed_block}));
    ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO document_recordings VALUES (?1,?1)"), {copy_text}));
    // pending=0 takes the entry out of the listing, which selects pending=1.
    ZV_TRY(sql::execute(store.db, sql::Sql("UPDATE legacy_recovery_archive SET pending=0,payload=?2 WHERE id=?1"),
                        {id, sealed_archive}));
    // Checked once more as the last step, so a gate that has closed meanwhile fails the
    // transaction instead of letting it succeed.
    return gate.check();
  }));
  return kept_answer(id, copy_id, false);
}

}  // namespace zelvan::legacy_recovery
