// The owner's side of shared media: the media sources a published snapshot
// lists for a document (one per recording, one per finished attachment),
// the check that a source still describes the document inside the share,
// and the entries (one per audio segment or attachment chunk) built from
// the stored audio and attachments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/engine_error.h"
#include "documents/document_view.h"
#include "json/value.h"
#include "recordings/notes.h"
#include "sharing/sharing_records.h"
#include "store/notebook_store.h"
#include "text/secure.h"

namespace zelvan::shared_media {

// The document's sources: each of its recordings that document_recordings
// ties to it, then each complete, not cancelled
// attachment of a file or image block, ordered by kind and source id.
EngineResult<std::vector<core::json::Value>> document_media_sources(NotebookStore& store,
                                                                    const documents::DocumentView& view);

// The document a source names, when the source still describes it exactly
// and the document lies inside the share and out of the trash.
EngineResult<documents::DocumentView> verify_media_source(NotebookStore& store, const sharing::SharedScope& scope,
                                                const core::json::Value& source);

// The sequence numbers of a recording's committed segments, ascending:
// entry n of its source is the segment with the n-th number.
std::vector<std::uint64_t> segment_numbers(const note_record::NotebookNote& note);
// The document's recording named `id`, or null.
const documents::RecordingNote* find_recording(const documents::DocumentView& view, std::string_view id);

struct BuiltEntry {
  sharing::SharedMediaChunk chunk;
  core::text::SecureBytes content;  // wiped when released
};
// Entry n of a source of the document (for audio, the segment `sequence`)
// with its content. A content over max_object_bytes is object_too_large.
EngineResult<BuiltEntry> build_media_chunk(NotebookStore& store, const core::json::Value& source,
                                           const documents::DocumentView& view, std::uint64_t n,
                                           std::optional<std::uint64_t> sequence);

}  // namespace zelvan::shared_media
