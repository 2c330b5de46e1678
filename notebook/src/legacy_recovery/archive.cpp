/*
 * Reads the recovery archive and the sealed objects its heads refer to, and seals entries for
 * storage. An entry is looked up by the digest of its head, which is computed again after opening.
 * A note or chunk is fetched as sealed bytes by digest, opened under a label built from the head's
 * id, then checked against the head or its segment. Nothing here writes to the database:
 * seal_archive hands its bytes back to the caller.
 */
#include "legacy_recovery/archive.h"

#include "legacy_recovery/head_hash.h"
#include "recordings/notes.h"
#include "sql/run.h"
#include "sync/staging.h"
#include "text/digest.h"
#include "vault/sealed_json.h"

namespace zelvan::legacy_recovery {
namespace {

using note_record::ManifestState;
using note_record::NotebookNote;
using note_record::ProcessingState;

std::string_view as_text(const core::text::SecureBytes& bytes) {
  // A view, not a copy: `bytes` must outlive whatever reads the text.
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool overflows(std::uint64_t start, std::uint64_t duration, std::uint64_t* end) {
  // True when the sum does not fit 64 bits; `end` then holds the wrapped value and must not be
  // used.
  return __builtin_add_overflow(start, duration, end);
}

// The checks of a set-aside note against its head, in order: the first that
// fails decides.
EngineResult<void> check_legacy_note(const NotebookNote& note, const sync::SyncHead& head) {
  const auto& capture = note.capture;
  // Tested before the schema and the id, so an unfinished recording is reported as a conflict even
  // when other checks would fail too.
  if (capture.state == ManifestState::Recording || capture.state == ManifestState::Paused ||
      capture.state == ManifestState::Finalizing) {
    return engine_failure(EngineError::Conflict, "legacy recording still in progress");
  }
  if (note.schema_version != note_record::kSchemaVersion || capture.schema_version != note_record::kSchemaVersion)
    return engine_failure(EngineError::InvalidConfig, "legacy note schema");
  if (core::domain::format_uuid(capture.recording_id) != head.id)
    return engine_failure(EngineError::InvalidConfig, "legacy note of another id");
  // Equal counts let one index name both a segment and its chunk in the head.
  if (capture.committed_segments.size() != head.audio.size())
    return engine_failure(EngineError::InvalidConfig, "legacy chunk count");
  if (note.capture_journal || recordings::is_busy(note)) return engine_failure(EngineError::InvalidConfig, "legacy note busy");
  std::uint64_t running_end = 0;
  for (std::size_t i = 0; i < capture.committed_segments.size(); ++i) {
    const auto& segment = capture.committed_segments[i];
    std::uint64_t end = 0;
    // Segments must be numbered from 0 without holes and may not overlap, though time may pass
    // between them. After one with start 0 and length 10, a start of 10 or 12 passes and 8 fails.
    if (segment.sequence_number != i || segment.monotonic_start_ns < running_end ||
        overflows(segment.monotonic_start_ns, segment.duration_ns, &end)) {
      return engine_failure(EngineError::InvalidAudio, "legacy segment " + std::to_string(i));
    }
    running_end = end;
  }
  for (const auto& gap : capture.gaps) {
    std::uint64_t end = 0;
    // The end is computed just to catch overflow; gaps are not compared with the segments or with
    // each other.
    if (gap.schema_version != note_record::kSchemaVersion || gap.recording_id != capture.recording_id ||
        overflows(gap.monotonic_start_ns, gap.duration_ns, &end)) {
      return engine_failure(EngineError::InvalidAudio, "legacy gap");
    }
  }
  return {};
}

}  // namespace

std::string archive_associated_data(std::string_view id) { return "legacy-recovery:" + std::string(id); }

EngineResult<std::optional<Archive>> load_archive(NotebookStore& store, std::string_view id) {
  if (!core::text::is_lower_hex_digest(id)) return engine_failure(EngineError::InvalidConfig, "archive id");
  ZV_TRY_ASSIGN(const auto row, sql::optional(sql::query_row<bool, sql::Bytes>(
                                    store.db, sql::Sql("SELECT pending,payload FROM legacy_recovery_archive WHERE id=?1"),
                                    {id})));
  if (!row) return std::optional<Archive>();
  const auto& [pending, payload] = *row;
  // The label contains the id and is the same one seal_archive uses, so a row is opened under the
  // id it was sealed for.
  ZV_TRY_ASSIGN(core::json::Value value, vault::open_json(*store.vault, archive_associated_data(id), payload));
  auto archive = read_archive(value);
  // Wiped before the result is looked at, so the decoded strings are cleared on failure as well.
  core::json::wipe_strings(value);
  if (!archive) return engine_failure(EngineError::Json, "archive entry: " + archive.error().detail);
  ZV_TRY_ASSIGN(const std::string digest, object_hash(archive->head));
  if (digest != id) return engine_failure(EngineError::AuthenticationFailed, "archive entry of another head");
  // Two equivalences must hold: the column is set exactly when the status is Pending, and a copy
  // id exists exactly when it is Kept. A Kept entry without a copy id, or a Pending one with it,
  // is refused.
  if (pending != (archive->status == ArchiveStatus::Pending) ||
      (archive->status == ArchiveStatus::Kept) != archive->copy_id.has_value()) {
    return engine_failure(EngineError::AuthenticationFailed, "archive entry disagrees with its row");
  }
  return std::optional<Archive>(std::move(*archive));
}

EngineResult<std::optional<LegacyObject>> find_object(NotebookStore& store, std::string_view hash, bool allow_staged) {
  if (!core::text::is_lower_hex_digest(hash)) return engine_failure(EngineError::InvalidConfig, "object digest");
  // Just the length is asked for first, so an oversized payload is refused before it is loaded
  // into memory.
  ZV_TRY_ASSIGN(const auto size, sql::optional(sql::query_row<std::uint64_t>(
                                     store.db, sql::Sql("SELECT length(payload) FROM legacy_recovery_objects WHERE hash=?1"),
                                     {hash})));
  LegacyObject object;
  if (size) {
    if (std::get<0>(*size) > vault::max_sealed_bytes(store.config.max_object_bytes))
      return engine_failure(EngineError::ObjectTooLarge);
    ZV_TRY_ASSIGN(auto row, sql::query_row<sql::Bytes>(
                                store.db, sql::Sql("SELECT payload FROM legacy_recovery_objects WHERE hash=?1"), {hash}));
    object.bytes = std::move(std::get<0>(row));
    // The digest is taken over the sealed bytes, so it can be checked without opening them.
    if (core::text::sha256_hex(object.bytes) != hash)
      return engine_failure(EngineError::AuthenticationFailed, "legacy object digest");
  } else {
    // Absence has two outcomes: NotFound when staging is not allowed, an empty optional when it is
    // but no such file is staged.
    if (!allow_staged) return engine_failure(EngineError::NotFound, "legacy object not archived");
    ZV_TRY_ASSIGN(auto staged, sync::find_staged_object(store, hash));
    if (!staged) return std::optional<LegacyObject>();
    // The staged reader has checked the digest already.
    object.bytes = std::move(*staged);
    object.staged = true;
  }
  return std::optional<LegacyObject>(std::move(object));
}

EngineResult<std::vector<std::uint8_t>> read_object(NotebookStore& store, std::string_view hash, bool allow_staged) {
  ZV_TRY_ASSIGN(auto object, find_object(store, hash, allow_staged));
  // Reached just with `allow_staged`, since without it find_object has already failed with
  // NotFound.
  if (!object) return engine_failure(EngineError::Io, "no staged object " + std::string(hash));
  return std::move(object->bytes);
}

EngineResult<NotebookNote> read_legacy_note(NotebookStore& store, const sync::SyncHead& head, bool allow_staged) {
  // Called for its failure alone, the digest being dropped: a faulty head is reported before its
  // note is looked up.
  ZV_TRY(object_hash(head));
  ZV_TRY_ASSIGN(const auto sealed, read_object(store, *head.note_hash, allow_staged));
  ZV_TRY_ASSIGN(const auto plain, vault::open_payload(*store.vault, "note:" + head.id, sealed));
  auto note = note_record::decode_note(as_text(plain));
  if (!note) return engine_failure(EngineError::Json, "legacy note: " + note.error().detail);
  ZV_TRY(check_legacy_note(*note, head));
  return std::move(*note);
}

EngineResult<core::text::SecureBytes> open_legacy_chunk(const NotebookStore& store, const sync::SyncHead& head,
                                                        const std::vector<note_record::SegmentCommit>& segments,
                                                        std::uint64_t index, std::span<const std::uint8_t> bytes) {
  // Comes first because segments[index] is read below and the index comes from the caller.
  if (index >= segments.size()) return engine_failure(EngineError::InvalidAudio, "no segment for the chunk");
  ZV_TRY_ASSIGN(auto pcm,
                vault::open_payload(*store.vault, "audio:" + head.id + ":" + std::to_string(index), bytes));
  const std::uint64_t n = pcm.size();
  // The buffer wipes itself when it is dropped on a failure.
  if (n % 2 != 0 || n > store.config.max_chunk_bytes) return engine_failure(EngineError::InvalidAudio, "chunk length");
  // Two bytes make one sample. At 16000 Hz, 32000 bytes are 16000 samples, or 1000000000 ns. The
  // division rounds down, so the segment's duration must have been rounded the same way: one
  // sample at 44100 Hz counts as 22675 ns. Multiplying before dividing keeps the precision, and
  // the product fits 64 bits up to about 18 billion samples.
  if ((n / 2) * 1'000'000'000ull / store.config.sample_rate_hz != segments[index].duration_ns)
    return engine_failure(EngineError::InvalidAudio, "chunk duration");
  return pcm;
}

EngineResult<std::vector<std::uint8_t>> seal_archive(const NotebookStore& store, std::string_view id,
                                                     const Archive& archive) {
  // `id` should be the digest of the archive's head. It is not checked here, but load_archive
  // refuses an entry whose head hashes to something else.
  return vault::seal_json(*store.vault, archive_associated_data(id), archive_to_value(archive));
}

}  // namespace zelvan::legacy_recovery
