// The legacy recovery archive: one sealed `Archive` row per set-aside
// version, keyed by its head digest, and the content-addressed objects its
// heads name, kept byte for byte as the server sealed them (with this
// notebook's own key). Nothing here ever deletes an entry or an object; the
// routines below only read, and check everything they hand back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "legacy_recovery/legacy_records.h"
#include "note_record/note_record.h"
#include "store/notebook_store.h"
#include "sync/sync_head.h"
#include "text/secure.h"

namespace zelvan::legacy_recovery {

inline constexpr std::size_t kMaxTitleBytes = 512;

// "legacy-recovery:" + the archive id.
std::string archive_associated_data(std::string_view id);

// The entry stored under `id` (64 lower-case hex digits, else
// invalid_config, before any query), or none. Fails with invalid_request
// when its record does not read, authentication_failed when its head digest
// is not `id`, its `pending` column disagrees with its status, or a copy id
// is there without the status kept (or missing with it); vault failures
// pass through.
EngineResult<std::optional<Archive>> load_archive(NotebookStore& store, std::string_view id);

// An object's sealed bytes and where they were found.
struct LegacyObject {
  std::vector<std::uint8_t> bytes;
  bool staged = false;  // read from the staging folder, not from the table
};

// The object `hash` (64 lower-case hex digits, else invalid_config) from the
// table, else, with `allow_staged`, from the staging folder: none when no
// such file is staged; not_found without `allow_staged`. object_too_large
// over max_object_bytes + 65536; authentication_failed when the bytes do not
// hash to `hash`.
EngineResult<std::optional<LegacyObject>> find_object(NotebookStore& store, std::string_view hash, bool allow_staged);
// The same, a missing staged file an Io failure.
EngineResult<std::vector<std::uint8_t>> read_object(NotebookStore& store, std::string_view hash, bool allow_staged);

// The note the head names, opened and checked against it: conflict for a
// recording still in progress; invalid_config for another schema, another
// id, another number of chunks, or a note still journalled or processed;
// invalid_audio for segments out of order, overlapping or overflowing and
// for gaps of another recording. The head's own faults come first.
EngineResult<note_record::NotebookNote> read_legacy_note(NotebookStore& store, const sync::SyncHead& head,
                                                         bool allow_staged);

// Chunk `index` of the head from the sealed bytes that read_object handed
// back for its digest: they must open under the head's key, and the PCM
// must be of even length, at most max_chunk_bytes, and last exactly its
// segment (invalid_audio).
EngineResult<core::text::SecureBytes> open_legacy_chunk(const NotebookStore& store, const sync::SyncHead& head,
                                                        const std::vector<note_record::SegmentCommit>& segments,
                                                        std::uint64_t index, std::span<const std::uint8_t> bytes);

// The entry sealed for its row.
EngineResult<std::vector<std::uint8_t>> seal_archive(const NotebookStore& store, std::string_view id,
                                                     const Archive& archive);

}  // namespace zelvan::legacy_recovery
