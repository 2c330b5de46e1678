// A document as the library shows it, as records: its recording's title
// while the user has not set one, a deleted folder left out, its active
// blocks, and the notes of the recordings it names (its own recording
// first, then those of its audio blocks in block order, each once; a note
// that does not exist is left out). `load_document_recordings` answers the
// same view as JSON.
#pragma once

#include <string>
#include <vector>

#include "documents/documents.h"
#include "note_record/note_record.h"

namespace zelvan::documents {

struct RecordingNote {
  std::string id;  // the text the document names it by
  note_record::NotebookNote note;
};

struct DocumentView {
  Document document;
  std::vector<NoteBlock> blocks;
  std::vector<RecordingNote> recordings;
  bool has_own_recording = false;  // recordings.front() is the document's own
};

// How the view reads its recordings' notes: each decoded from its row, or
// through the notes kept on the open notebook (`recordings::KeptNotes`, the
// same notes), which then keep this view's notes and drop the others.
enum class NoteReading { Decode, Kept };

// not_found without the document; capture_priority at the gate; the
// loaders' failures. Writes nothing.
EngineResult<DocumentView> load_document_view(NotebookStore& store, const Uuid& document_id,
                                              NoteReading reading = NoteReading::Decode);

}  // namespace zelvan::documents
