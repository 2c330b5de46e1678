// The owner's side of shared media: the media sources a published snapshot
// lists for a document (one per recording, one per finished attachment),
// the check that a source still describes the document inside the share,
// and the entries (one per audio segment or attachment chunk) built from
// the stored audio and attachments.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "documents/documents.h"
#include "ffi/engine_error.h"
#include "json/value.h"
#include "sharing/sharing_records.h"
#include "store/notebook_store.h"
#include "store/notes.h"
#include "text/secure.h"

namespace zelvan::shared_media {

// A document with its live blocks and its recordings' notes by id text.
struct DocumentMedia {
  documents::Document document;
  std::vector<documents::NoteBlock> blocks;
  std::map<std::string, store::NotebookNote> recordings;
};

// Loads the document, its live blocks and the recordings they name; a
// recording whose note is gone is left out. Failures pass through.
EngineResult<DocumentMedia> load_document_media(NotebookStore& store, const documents::Uuid& id);

// The document's sources: each recording (ascending id) that
// document_recordings ties to it, then each complete, not cancelled
// attachment of a file or image block, ordered by kind and source id.
EngineResult<std::vector<core::json::Value>> document_media_sources(NotebookStore& store,
                                                                    const DocumentMedia& media);

// The document a source names, when the source still describes it exactly
// and the document lies inside the share and out of the trash.
EngineResult<DocumentMedia> verify_media_source(NotebookStore& store, const sharing::SharedScope& scope,
                                                const core::json::Value& source);

// The sequence numbers of a recording's committed segments, ascending:
// entry n of its source is the segment with the n-th number.
std::vector<std::uint64_t> segment_numbers(const store::NotebookNote& note);

struct BuiltEntry {
  sharing::SharedMediaChunk chunk;
  core::text::SecureBytes content;  // wiped when released
};
// Entry n of a source of `media` (for audio, the segment `sequence`) with
// its content. A content over max_object_bytes is object_too_large.
EngineResult<BuiltEntry> build_media_chunk(NotebookStore& store, const core::json::Value& source,
                                           const DocumentMedia& media, std::uint64_t n,
                                           std::optional<std::uint64_t> sequence);

}  // namespace zelvan::shared_media
