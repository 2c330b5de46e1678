// Speaker labels of a recording: immutable revisions in speaker_revisions
// (sealed with "speakers:" + note id + ":" + revision id) and, per note, the
// choice of the revision in force in speaker_choices (sealed with
// "speaker-choice:" + note id). A diarization result is saved as a "model"
// revision; renaming a speaker or moving a turn derives a "user" revision
// and pins it. Ids, the note id included, are compared as exact text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/engine_error.h"
#include "speakers/speaker_choice.h"
#include "speakers/speaker_command.h"
#include "speakers/speaker_records.h"
#include "store/notebook_store.h"

namespace zelvan::speakers {

// The note's choice, or none without a choice row. invalid_request when the
// stored choice is not a choice record; the vault's failures pass through.
EngineResult<std::optional<Choice>> load_speaker_choice(NotebookStore& store, std::string_view note_id);

// Opens one revision row's payload and checks that it belongs to that row:
// authentication_failed when its id or recording id differ.
EngineResult<SpeakerRevision> open_revision(NotebookStore& store, std::string_view note_id,
                                            std::string_view revision_id, std::span<const std::uint8_t> sealed);

// The revision `revision_id` of note `note_id`; not_found without its row.
EngineResult<SpeakerRevision> load_revision(NotebookStore& store, std::string_view note_id,
                                            std::string_view revision_id);

// The revision in force for a note: none without a choice, with a choice of
// no labels, or when the chosen revision no longer exists.
EngineResult<std::optional<SpeakerRevision>> current_revision(NotebookStore& store, std::string_view note_id);

// Stores a new revision and, when `activate`, makes it the note's choice
// with `pinned`, both in one transaction. Answers {"revision_id", "activated"}.
JsonResult save_revision(NotebookStore& store, const SpeakerRevision& revision, bool activate, bool pinned);

// Turns `revision` into a new "user" revision derived from it, made at
// `now_ms`; its speakers, turns and kept members stay.
EngineResult<void> derive_user_revision(SpeakerRevision& revision, std::int64_t now_ms);

// Runs one "speakers" command: "save" and "rename"/"assign" answer
// {"revision_id", "activated"}, "list" the labels of the note, "select" null.
JsonResult run_command(NotebookStore& store, const SpeakerCommand& command);

}  // namespace zelvan::speakers
