// Where a stored note's capture and processing stand, read from its text
// without decoding the rest of the note.
#pragma once

#include <optional>
#include <string_view>

#include "note_record/note_record.h"

namespace zelvan::note_record {

struct NoteStates {
  ManifestState capture = ManifestState::Idle;
  ProcessingState processing = ProcessingState::Idle;
  bool operator==(const NoteStates&) const = default;
};

// The capture's state and the processing of a note's stored text, read from
// the front of its object, passing over the members before them and
// stopping once both are read. Nothing where the text does not give them
// that way (the array form, a member given twice before the stop, a state
// written in another form): `decode_note` then decides. Where the text
// decodes as a note, the states are that note's.
std::optional<NoteStates> read_note_states(std::string_view text);

}  // namespace zelvan::note_record
