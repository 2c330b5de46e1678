// New recordings: one per capture source, each a note whose capture journal
// is open from the first moment, all made by one command in one
// transaction. The recordings of one "capture_sources" command share a new
// capture group id; the op "create" makes a single microphone recording
// without a group.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "json/fields.h"
#include "json/value.h"
#include "note_record/note_record.h"
#include "store/notebook_store.h"

namespace zelvan::capture_sources {

using note_record::CaptureSource;
using note_record::Uuid;

// The command of op "capture_sources": its one action, "create".
struct CaptureSourcesCommand {
  std::string title;
  std::int64_t now_ms = 0;
  std::optional<Uuid> document_id;
  std::vector<CaptureSource> sources;
};

// The new recordings in the order of the sources, the document that holds
// them and the capture group (none for op "create").
struct CreatedRecordings {
  std::vector<note_record::NotebookNote> notes;
  Uuid document_id{};
  std::optional<Uuid> capture_group_id;
};

// Strict reading: "action" "create" (the object or the array form), the
// four members (unlisted ones passed over, a repeated one refused).
core::json::Decoded<CaptureSourcesCommand> decode_capture_sources_command(const core::json::Value& command);
// The same for the engine's family table: the std::any holds a CaptureSourcesCommand.
core::json::Decoded<std::any> read_capture_sources_command(const core::json::Value& command);

// Creates one recording per source with its open journal. Refuses an
// empty, longer or repeated source list (invalid_config), unreadable or
// short free space (storage_failure, storage_pressure), any open capture
// journal (conflict) and a named document that does not exist (not_found);
// nothing is stored after a refusal. The recordings go, one audio block
// each, into the named document or a new one, written with the notes in one
// transaction (conflict when the named document changed meanwhile). Drops
// the ended capture's tail.
EngineResult<CreatedRecordings> create_recording(NotebookStore& store, std::string_view title, std::int64_t now_ms,
                                                 const std::optional<Uuid>& document_id,
                                                 std::span<const CaptureSource> sources,
                                                 const std::optional<Uuid>& capture_group_id = std::nullopt);

// A new microphone recording with its open capture journal, in the named
// document or a new one.
EngineResult<note_record::NotebookNote> create_note(NotebookStore& store, std::string_view title, std::int64_t now_ms,
                                                    const std::optional<Uuid>& document_id);
// The recording command's "create": answers the note.
JsonResult create_command(NotebookStore& store, std::string_view title, std::int64_t now_ms,
                          const std::optional<Uuid>& document_id);

// Runs "create" with a new capture group: answers {"document_id",
// "group_id", "recordings": [notes]}.
JsonResult run_command(NotebookStore& store, const CaptureSourcesCommand& command);

}  // namespace zelvan::capture_sources
