/*
 * Runs the speaker commands against the notebook's database, where revisions and each note's
 * choice are kept as sealed payloads. Save, rename and assign each build a complete new revision
 * and end in save_revision, which writes it and, if asked, the choice that puts it in force;
 * select writes the choice alone. Reading goes the other way: fetch the row, open the payload with
 * the associated data it was sealed with, decode the JSON and, for a revision, compare its ids
 * with the row's. run_command is the entry that picks the handler.
 */
#include "speakers/speakers.h"

#include "domain/recording_end.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "domain/ids.h"
#include "json/value.h"
#include "recordings/notes.h"
#include "speakers/overlapping_speakers.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "text/secure.h"
#include "text/unicode.h"
#include "transcription_jobs/job_store.h"
#include "vault/sealed_json.h"
#include "vault/vault.h"

namespace zelvan::speakers {
namespace {

using core::json::Value;
using note_record::ManifestState;
using note_record::NotebookNote;
using note_record::TranscriptBundle;

// Borrows the bytes without copying, so the view must not outlive the buffer. Callers keep the
// opened payload in a local until decoding is done.
std::string_view text_of(const core::text::SecureBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Sealing and opening must build the same string, such as "speakers:n1:r1". It ties a payload to
// its note and revision, and changing the format would leave stored rows unopenable.
std::string revision_associated_data(std::string_view note_id, std::string_view revision_id) {
  return "speakers:" + std::string(note_id) + ":" + std::string(revision_id);
}

// Holds the note id alone, as a note has one choice row that is replaced in place.
std::string choice_associated_data(std::string_view note_id) { return "speaker-choice:" + std::string(note_id); }

EngineResult<std::string> fresh_id() {
  auto id = core::new_id();
  if (!id) return engine_failure(EngineError::RandomUnavailable);
  return std::move(*id);
}

// Seals a record's text, then overwrites the text.
EngineResult<std::vector<std::uint8_t>> seal_text(NotebookStore& store, std::string_view associated_data,
                                                  std::string text) {
  // The result is kept unexamined until after the wipe, so the text is overwritten when sealing
  // fails too. The parameter is taken by value so that this function owns the buffer it clears.
  auto sealed = vault::seal_record(*store.vault, associated_data, text);
  core::text::wipe(text);
  return sealed;
}

EngineResult<std::vector<std::uint8_t>> seal_choice(NotebookStore& store, std::string_view note_id,
                                                    const Choice& choice) {
  return seal_text(store, choice_associated_data(note_id), encode_choice(choice));
}

// Paused and finalizing captures count as active too; run_save turns all three away before it
// measures the recording.
bool is_active(ManifestState state) {
  return state == ManifestState::Recording || state == ManifestState::Paused || state == ManifestState::Finalizing;
}

// The reply of save, rename and assign. "activated" tells the caller whether the new revision
// became the note's choice or was only stored.
Value activation(std::string_view revision_id, bool activated) {
  Value out = Value::object();
  out.set("revision_id", revision_id);
  out.set("activated", activated);
  return out;
}

// ---- save --------------------------------------------------------------------

JsonResult run_save(NotebookStore& store, const SpeakerCommand::Save& command) {
  ZV_TRY_ASSIGN(const NotebookNote note, recordings::get_note(store, command.id));
  if (is_active(note.capture.state)) return engine_failure(EngineError::Conflict, "recording still capturing");
  // Whole milliseconds, rounded down: an end at 1,500,999,999 ns gives 1500, so a turn ending at
  // 1501 is out of range.
  const std::uint64_t length_ms = core::recording_end_ns(note.capture) / 1'000'000;
  ZV_TRY_ASSIGN(const std::optional<Choice> choice, load_speaker_choice(store, command.id));
  // A pinned choice stays in force, even one of no labels. The new revision is still stored, just
  // not selected.
  const bool activate = !choice || !choice->pinned;

  SpeakerRevision revision;
  ZV_TRY_ASSIGN(revision.id, fresh_id());
  revision.recording_id = command.id;
  // The parent is whichever revision is selected now, pinned or not; the first save of a note has
  // none.
  revision.parent_revision_id = choice ? choice->revision_id : std::nullopt;
  revision.source = "model";
  revision.model_id = command.model_id;
  revision.created_at_unix_ms = command.now_ms;

  // The diarization engine's numbers only tell speakers apart; names count
  // speakers in the order they first speak.
  std::map<std::int32_t, std::string> speaker_of_number;
  // Starting at 0 lets the first turn begin anywhere. Only starts are compared, so turns may
  // overlap or begin together, but a start of 400 after one of 500 is refused.
  std::uint64_t previous_start = 0;
  for (const transcription_jobs::IncomingSpeakerTurn& incoming : command.turns) {
    const bool in_order = incoming.start_ms >= previous_start;
    // A turn must have some length and end no later than the recording; an end equal to length_ms
    // is accepted.
    const bool fits = incoming.speaker >= 0 && incoming.end_ms > incoming.start_ms && incoming.end_ms <= length_ms;
    // No confidence is fine. A given one must lie from -1 to 1, both included, and NaN and
    // infinities are refused.
    const bool confident =
        !incoming.confidence || (std::isfinite(*incoming.confidence) && std::fabs(*incoming.confidence) <= 1.0F);
    // One bad turn refuses the whole save. Nothing has been written by then, as the database is
    // changed only in save_revision.
    if (!in_order || !fits || !confident) {
      return engine_failure(EngineError::InvalidAudio, "speaker turn out of order or range");
    }
    previous_start = incoming.start_ms;

    auto known = speaker_of_number.find(incoming.speaker);
    if (known == speaker_of_number.end()) {
      ZV_TRY_ASSIGN(std::string speaker_id, fresh_id());
      // The right side of an assignment is evaluated first, so size() does not yet count the new
      // entry and the first name is "Speaker 1". Incoming numbers 7, 2, 7 give "Speaker 1",
      // "Speaker 2" and the first id again. The id is copied as the key here, before the next line
      // moves it.
      revision.speakers[speaker_id] = "Speaker " + std::to_string(revision.speakers.size() + 1);
      known = speaker_of_number.emplace(incoming.speaker, std::move(speaker_id)).first;
    }
    SpeakerTurn turn;
    ZV_TRY_ASSIGN(turn.id, fresh_id());
    turn.start_ms = incoming.start_ms;
    turn.end_ms = incoming.end_ms;
    turn.speaker_id = known->second;
    turn.confidence = incoming.confidence;
    revision.turns.push_back(std::move(turn));
  }
  // Not pinned, so a later save may take its place.
  return save_revision(store, revision, activate, false);
}

// ---- list --------------------------------------------------------------------

struct RevisionRow {
  // The id column as stored; open_revision compares it with the id inside the payload.
  std::string id;
  // Still sealed; run_list opens the rows one by one.
  sql::Bytes payload;
};

// Every revision row of the note, newest first; the first row that cannot
// be read fails the whole reading.
EngineResult<std::vector<RevisionRow>> revision_rows(NotebookStore& store, std::string_view note_id) {
  // Ordered by rowid, not by created_at_unix_ms, which comes from the caller's clock and is sealed
  // inside the payload where SQL cannot see it.
  ZV_TRY_ASSIGN(sql::Statement statement,
                sql::prepare(store.db, sql::Sql("SELECT id,payload FROM speaker_revisions WHERE note_id=?1 "
                                                "ORDER BY rowid DESC")));
  ZV_TRY(sql::bind_parameters(statement, {note_id}));
  std::vector<RevisionRow> rows;
  while (true) {
    ZV_TRY_ASSIGN(const bool more, sql::step(statement));
    if (!more) break;
    const sql::Row row(statement.handle());
    auto id = row.text(0);
    // The payload is read only if the id was; otherwise the id's error is carried over, so the one
    // check below covers both columns.
    auto payload = id ? row.bytes(1) : sql::SqlResult<sql::Bytes>(core::fail(id.error()));
    if (!payload) {
      // Leaving in the middle of the rows would keep the query open, so it is reset first. The
      // normal path steps to the end.
      sql::reset(statement);
      return core::fail(EngineError(std::move(payload).error()));
    }
    rows.push_back({std::move(*id), std::move(*payload)});
  }
  return rows;
}

// The transcript whose segments "list" labels: the one named, else the last
// user edit, else the last one.
EngineResult<const TranscriptBundle*> pick_transcript(const NotebookNote& note,
                                                      const std::optional<std::string>& revision_id) {
  // The result points into note.transcripts, so the note must outlive it. A named id is compared
  // as text with the formatted uuid, and an unmatched one is an error, not a reason to fall back.
  if (revision_id) {
    for (const TranscriptBundle& bundle : note.transcripts) {
      if (core::domain::format_uuid(bundle.revision.id) == *revision_id) return &bundle;
    }
    return engine_failure(EngineError::NotFound, "no such transcript revision");
  }
  // Each later edit overwrites the earlier one. With a model transcript, a user edit and another
  // model transcript, the edit is picked although it is not last.
  const TranscriptBundle* last_edit = nullptr;
  for (const TranscriptBundle& bundle : note.transcripts) {
    if (bundle.revision.source == note_record::RevisionSource::UserEdit) last_edit = &bundle;
  }
  if (last_edit != nullptr) return last_edit;
  // A note without transcripts gives a null pointer as a success; transcript_speakers turns that
  // into an empty object.
  return note.transcripts.empty() ? nullptr : &note.transcripts.back();
}

// Per segment, the names of the speakers whose turns overlap it, each once,
// in the order of the turns.
Value transcript_speakers(const TranscriptBundle* transcript, const std::optional<SpeakerRevision>& active) {
  Value out = Value::object();
  // Without labels in force the object is empty. With them, every segment gets an entry, be it an
  // empty array.
  if (transcript == nullptr || !active) return out;
  OverlappingSpeakers overlapping(active);
  for (const note_record::TranscriptSegment& segment : transcript->segments) {
    Value names = Value::array();
    for (const std::string_view name : overlapping.names(segment)) names.push(std::string(name));
    out.as_object().push_back({core::domain::format_uuid(segment.id), std::move(names)});
  }
  return out;
}

JsonResult run_list(NotebookStore& store, const SpeakerCommand::List& command) {
  ZV_TRY_ASSIGN(const NotebookNote note, recordings::get_note(store, command.id));
  ZV_TRY_ASSIGN(const TranscriptBundle* transcript, pick_transcript(note, command.transcript_revision_id));
  ZV_TRY_ASSIGN(const std::optional<Choice> choice, load_speaker_choice(store, command.id));
  const std::optional<std::string> selected = choice ? choice->revision_id : std::nullopt;
  ZV_TRY_ASSIGN(const std::vector<RevisionRow> rows, revision_rows(store, command.id));

  Value revisions = Value::array();
  Value unavailable = Value::array();
  std::optional<SpeakerRevision> active;
  for (const RevisionRow& row : rows) {
    // A revision that cannot be opened is listed by its id under "unavailable" and the rest are
    // still shown. This differs from a row that cannot be read from the database, which fails the
    // command.
    auto revision = open_revision(store, command.id, row.id, row.payload);
    if (!revision) {
      unavailable.push(row.id);
      continue;
    }
    Value summary = Value::object();
    summary.set("id", revision->id);
    summary.set("source", revision->source);
    summary.set("created_at_unix_ms", revision->created_at_unix_ms);
    summary.set("speakers", static_cast<std::uint64_t>(revision->speakers.size()));
    summary.set("turns", static_cast<std::uint64_t>(revision->turns.size()));
    revisions.push(std::move(summary));
    // Must stay the last use of the revision in the loop, since the move empties it after the
    // summary has been taken.
    if (selected && revision->id == *selected) active = std::move(*revision);
  }

  Value out = Value::object();
  out.set("selected", selected ? Value(*selected) : Value(nullptr));
  // May be null while "selected" holds an id, namely when the selected revision is missing or
  // unavailable. "transcript_speakers" is then empty as well.
  out.set("active", active ? speaker_revision_to_value(*active) : Value(nullptr));
  out.set("revisions", std::move(revisions));
  out.set("unavailable", std::move(unavailable));
  out.set("transcript_speakers", transcript_speakers(transcript, active));
  return out;
}

// ---- select, rename, assign ------------------------------------------------------

JsonResult run_select(NotebookStore& store, const SpeakerCommand::Select& command) {
  // Called for its error only: an unknown note is refused before a choice is written for it.
  ZV_TRY(recordings::get_note(store, command.id));
  // Opens and decodes the revision, not just looks for its row, so one that cannot be read is not
  // selected.
  if (command.revision_id) ZV_TRY(load_revision(store, command.id, *command.revision_id));
  // Always pinned, including the choice of no revision, so later saves do not bring labels back.
  ZV_TRY_ASSIGN(const auto sealed, seal_choice(store, command.id, Choice{command.revision_id, true}));
  ZV_TRY(sql::execute(store.db,
                      sql::Sql("INSERT INTO speaker_choices VALUES (?1,?2) "
                               "ON CONFLICT(note_id) DO UPDATE SET payload=excluded.payload"),
                      {command.id, sealed}));
  return Value(nullptr);
}

JsonResult run_rename(NotebookStore& store, const SpeakerCommand::Rename& command) {
  ZV_TRY_ASSIGN(SpeakerRevision revision, load_revision(store, command.id, command.revision_id));
  // Trimming serves the test alone; the name is stored as given, so " Ana " keeps its spaces.
  if (core::text::trim_white_space(command.name).empty()) {
    return engine_failure(EngineError::InvalidConfig, "blank speaker name");
  }
  auto speaker = revision.speakers.find(command.speaker_id);
  if (speaker == revision.speakers.end()) return engine_failure(EngineError::NotFound, "no such speaker");
  // Changes the loaded copy only; the stored revision keeps the old name. Turns refer to the
  // speaker by id and need no change.
  speaker->second = command.name;
  // Must come before saving, as save_revision inserts under revision.id, which until here is the
  // parent's.
  ZV_TRY(derive_user_revision(revision, command.now_ms));
  return save_revision(store, revision, true, true);
}

JsonResult run_assign(NotebookStore& store, const SpeakerCommand::Assign& command) {
  ZV_TRY_ASSIGN(SpeakerRevision revision, load_revision(store, command.id, command.revision_id));
  // A turn can go only to a speaker the revision already has; assigning does not create one.
  if (!revision.speakers.contains(command.speaker_id)) {
    return engine_failure(EngineError::NotFound, "no such speaker");
  }
  auto turn = std::find_if(revision.turns.begin(), revision.turns.end(),
                           [&](const SpeakerTurn& t) { return t.id == command.turn_id; });
  if (turn == revision.turns.end()) return engine_failure(EngineError::NotFound, "no such turn");
  // The former speaker stays in the map even if no turn is left to it.
  turn->speaker_id = command.speaker_id;
  turn->confidence.reset();
  ZV_TRY(derive_user_revision(revision, command.now_ms));
  return save_revision(store, revision, true, true);
}

}  // namespace

EngineResult<std::optional<Choice>> load_speaker_choice(NotebookStore& store, std::string_view note_id) {
  ZV_TRY_ASSIGN(auto row, sql::optional(sql::query_row<sql::Bytes>(
                              store.db, sql::Sql("SELECT payload FROM speaker_choices WHERE note_id=?1"),
                              {note_id})));
  // No row is a normal state and gives an empty optional. A row that cannot be opened or decoded
  // is an error, so it is not taken for "no choice", which would let a save replace a pin.
  if (!row) return std::optional<Choice>();
  ZV_TRY_ASSIGN(const core::text::SecureBytes plain,
                vault::open_payload(*store.vault, choice_associated_data(note_id), std::get<0>(*row)));
  auto choice = decode_choice(text_of(plain));
  if (!choice) return engine_failure(EngineError::Json, "stored speaker choice: " + choice.error().detail);
  return std::optional<Choice>(std::move(*choice));
}

EngineResult<SpeakerRevision> open_revision(NotebookStore& store, std::string_view note_id,
                                            std::string_view revision_id, std::span<const std::uint8_t> sealed) {
  ZV_TRY_ASSIGN(const core::text::SecureBytes plain,
                vault::open_payload(*store.vault, revision_associated_data(note_id, revision_id), sealed));
  auto revision = decode_speaker_revision(text_of(plain));
  if (!revision) return engine_failure(EngineError::Json, "stored speaker revision: " + revision.error().detail);
  // The payload must name the same revision and note as the row it came from, besides having
  // opened under their associated data.
  if (revision->id != revision_id || revision->recording_id != note_id) {
    return engine_failure(EngineError::AuthenticationFailed, "speaker revision of another row");
  }
  return std::move(*revision);
}

EngineResult<SpeakerRevision> load_revision(NotebookStore& store, std::string_view note_id,
                                            std::string_view revision_id) {
  // Asks for both ids, so a revision of another note is reported as not found.
  ZV_TRY_ASSIGN(auto row, sql::optional(sql::query_row<sql::Bytes>(
                              store.db, sql::Sql("SELECT payload FROM speaker_revisions WHERE note_id=?1 AND id=?2"),
                              {note_id, revision_id})));
  if (!row) return engine_failure(EngineError::NotFound, "no such speaker revision");
  return open_revision(store, note_id, revision_id, std::get<0>(*row));
}

EngineResult<std::optional<SpeakerRevision>> current_revision(NotebookStore& store, std::string_view note_id) {
  ZV_TRY_ASSIGN(const std::optional<Choice> choice, load_speaker_choice(store, note_id));
  // Two cases give no revision: the note has no choice, or its choice is of no labels.
  if (!choice || !choice->revision_id) return std::optional<SpeakerRevision>();
  auto revision = load_revision(store, note_id, *choice->revision_id);
  if (!revision) {
    // A choice naming a revision that is no longer there counts as no labels. Other errors, such
    // as a payload that does not open, are passed on.
    if (revision.error() == EngineError::NotFound) return std::optional<SpeakerRevision>();
    return core::fail(std::move(revision).error());
  }
  return std::optional<SpeakerRevision>(std::move(*revision));
}

JsonResult save_revision(NotebookStore& store, const SpeakerRevision& revision, bool activate, bool pinned) {
  // Encoding and both sealings come before the transaction, so a failure in them leaves the
  // database untouched and the write lock is held for the inserts only.
  std::optional<std::string> text = encode_speaker_revision(revision);
  if (!text) return engine_failure(EngineError::Json, "speaker revision not writable");
  ZV_TRY_ASSIGN(const auto sealed_revision,
                seal_text(store, revision_associated_data(revision.recording_id, revision.id), std::move(*text)));
  // Sealed even if activate is false, in which case it is not stored and pinned has no effect.
  ZV_TRY_ASSIGN(const auto sealed_choice, seal_choice(store, revision.recording_id, Choice{revision.id, pinned}));
  // Both writes succeed or neither does, so the choice cannot name a revision whose insert failed.
  // Immediate takes the write lock at the start and not at the first insert.
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO speaker_revisions VALUES (?1,?2,?3)"),
                        {revision.id, revision.recording_id, sealed_revision}));
    if (activate) {
      ZV_TRY(sql::execute(store.db,
                          sql::Sql("INSERT INTO speaker_choices VALUES (?1,?2) "
                                   "ON CONFLICT(note_id) DO UPDATE SET payload=excluded.payload"),
                          {revision.recording_id, sealed_choice}));
    }
    return {};
  }));
  return activation(revision.id, activate);
}

EngineResult<void> derive_user_revision(SpeakerRevision& revision, std::int64_t now_ms) {
  // Drawn before anything is changed, so a failure leaves the revision as it was.
  ZV_TRY_ASSIGN(std::string id, fresh_id());
  // The old id has to move to the parent member before the next line overwrites it. The model id,
  // recording id and kept members carry over from the parent.
  revision.parent_revision_id = std::move(revision.id);
  revision.id = std::move(id);
  revision.source = "user";
  revision.created_at_unix_ms = now_ms;
  return {};
}

JsonResult run_command(NotebookStore& store, const SpeakerCommand& command) {
  return std::visit(
      [&](const auto& action) -> JsonResult {
        using A = std::decay_t<decltype(action)>;
        if constexpr (std::is_same_v<A, SpeakerCommand::Save>) {
          return run_save(store, action);
        } else if constexpr (std::is_same_v<A, SpeakerCommand::List>) {
          return run_list(store, action);
        } else if constexpr (std::is_same_v<A, SpeakerCommand::Select>) {
          return run_select(store, action);
        } else if constexpr (std::is_same_v<A, SpeakerCommand::Rename>) {
          return run_rename(store, action);
        } else {
          // A new alternative in the variant stops the build here until it gets a branch of its
          // own, where a bare else would send it to run_assign.
          static_assert(std::is_same_v<A, SpeakerCommand::Assign>);
          return run_assign(store, action);
        }
      },
      command.action);
}

}  // namespace zelvan::speakers
