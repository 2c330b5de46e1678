// What one copy of a notebook tells another about its recordings: the head
// of every finished note (its version on the other side, the hash of its
// sealed record and of each sealed audio chunk), the notes deleted here, the
// sealed objects themselves, and the acknowledgement that the other side
// now holds a head.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "store/notebook_store.h"
#include "sync/sync_head.h"

namespace zelvan::sync {

// What the other side holds of one note id (its sync_state row).
struct SyncState {
  std::uint64_t remote_version = 0;
  std::optional<std::string> base_hash;  // object hash of the note record it stored
  bool deleted = false;
};

// The row of `id`, or the defaults when there is none.
EngineResult<SyncState> load_state(NotebookStore& store, std::string_view id);

// The stored sealed bytes of the note record of `id`, or of its audio chunk
// `sequence`. `id` must read as a UUID (invalid_identifier); it is looked up
// unchanged, and a missing row is a database failure.
EngineResult<std::vector<std::uint8_t>> load_object_bytes(NotebookStore& store, std::string_view id,
                                                         std::optional<std::uint64_t> sequence);

// Writes the row of `head.id` as the other side now holds it: its version,
// its note hash (none for a deletion) and its deletion flag. One statement.
EngineResult<void> store_state(NotebookStore& store, const SyncHead& head);

// The object hash: 64 lower-case hexadecimal digits of SHA-256.
std::string object_hash(std::span<const std::uint8_t> bytes);

// Every finished note that is neither recorded nor processed, newest first,
// then every deletion, each with its "changed" mark. Gives way to capture
// at the start, before each note and before each audio chunk; any failure
// fails the whole answer.
JsonResult inventory(NotebookStore& store);

// {"data": base64 of the sealed object, "hash": its object hash}; conflict
// while the note is being recorded.
JsonResult read_object(NotebookStore& store, std::string_view id, std::optional<std::uint64_t> sequence);

// Records that the other side holds `head`: its version never goes back,
// its deletion flag matches this side's, and a live head names the current
// note record. One row written; null.
JsonResult acknowledge(NotebookStore& store, const SyncHead& head);

}  // namespace zelvan::sync
