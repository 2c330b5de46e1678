// Edits of a document's blocks and of its filing, and the library listing.
// Moves give a block one new position between its neighbours (renumbering
// the document only when there is no room); removal and restore flip a
// block's flag under its version; an audio block whose recording is being
// captured cannot be removed, nor its document trashed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture_gate/capture_gate.h"
#include "documents/document_command.h"
#include "documents/documents.h"

namespace zelvan::document_edits {

using documents::Document;
using documents::NoteBlock;
using documents::Uuid;

// Conflict when `block` is an audio block whose recording is recording,
// paused or finalizing; a recording that no longer exists passes.
EngineResult<void> require_block_idle(NotebookStore& store, const NoteBlock& block);

// Moves the block directly before `before_id`, or to the end without one.
EngineResult<NoteBlock> move_block(NotebookStore& store, const Uuid& block_id, const std::optional<Uuid>& before_id,
                                   std::int64_t now_ms);
// Removes (true) or restores (false) the block read at `expected_version`;
// a block already in that state is answered unchanged.
EngineResult<NoteBlock> set_block_removed(NotebookStore& store, const Uuid& block_id,
                                          std::uint64_t expected_version, bool removed, std::int64_t now_ms);
// Stores new positions of active blocks of the document, writing only the
// blocks whose position changes, with the document's next version.
EngineResult<void> write_block_positions(NotebookStore& store, const Uuid& document_id,
                                         const std::vector<std::pair<Uuid, std::int64_t>>& positions,
                                         std::int64_t now_ms, const CaptureGate& gate);

// A tag as stored: its words joined by single blanks; invalid_config when
// that is empty or longer than 256 bytes.
EngineResult<std::string> normalize_tag(std::string_view text);
// Whether the lower-cased `text` contains `needle` (already lower-cased).
bool contains_folded(std::string_view needle, std::string_view text);

// The documents that the query and filter select, in library order, with
// their shown titles and without a deleted folder. Writes nothing.
EngineResult<std::vector<Document>> list_documents(NotebookStore& store, std::string_view query,
                                                   const documents::LibraryFilter& filter);
// Applies the patch; stores a new version only when the filing changed.
EngineResult<Document> organize_document(NotebookStore& store, const Uuid& id,
                                         const documents::OrganizationPatch& patch, std::int64_t now_ms);

}  // namespace zelvan::document_edits
