// Entry indexing: each step takes the oldest change mark, throws away what
// the marked source had in the search cache, reads the source from the
// notebook database and writes its new entries, all in one cache
// transaction. A source that cannot be read is recorded as unreadable so
// the queue moves on; with the queue empty, a step advances the scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/engine_error.h"
#include "capture_gate/capture_gate.h"
#include "note_record/note_record.h"
#include "sql/statement.h"
#include "store/notebook_store.h"

namespace zelvan::entries {

enum class EntryKind : std::uint8_t { Title, Text, Transcript, Summary, Personal, Task, File, MindMap, Speaker };
inline constexpr std::string_view kEntryKindNames[] = {"title",    "text", "transcript", "summary", "personal",
                                                       "task",     "file", "mind_map",   "speaker"};

// Bodies are written in pieces of at most this many bytes, each sharing
// the overlap with the one before.
inline constexpr std::size_t kPieceBytes = 8192;
inline constexpr std::size_t kOverlapBytes = 1024;

// What every piece of one body is written with.
struct EntrySpec {
  std::optional<std::int64_t> start_ms;
  std::optional<std::int64_t> end_ms;
  std::string_view source_kind;
  std::string_view source_id;
  std::optional<std::string_view> document_id;
  std::optional<std::string_view> anchor;
  EntryKind kind = EntryKind::Text;
};

// Writes a body as entries of at most 8192 bytes, cut at character
// boundaries, overlapping by 1024 bytes; blank pieces are skipped. Stops
// with capture_priority before a piece once `token` fails.
EngineResult<void> insert_entry(const EntrySpec& spec, sql::Connection& cache, std::string_view body,
                                const CaptureGate& token);

// The note of a recording; none without a row.
EngineResult<std::optional<note_record::NotebookNote>> load_note(NotebookStore& store, std::string_view recording_id);

// Writes the entries of one source inside the caller's cache transaction,
// after its old entries were deleted; a source that no longer exists
// writes nothing.
EngineResult<void> index_source(NotebookStore& store, sql::Connection& cache, std::string_view kind,
                                std::string_view id, const CaptureGate& token);

// One unit of indexing: the oldest queued source, or one scan batch.
EngineResult<void> index_step(NotebookStore& store, sql::Connection& cache);

}  // namespace zelvan::entries
