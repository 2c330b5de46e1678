/*
 * Takes in sealed objects from another copy of the notebook in two stages. Objects are first
 * stored as files named by their hash; a head is then applied, which reads those files back,
 * checks them and writes the note, its audio and its sync row in one transaction. Each read of a
 * staged file checks the hash again. All objects a live head names must be staged before it is
 * applied, and their files are removed only after the transaction has succeeded.
 */
#include "sync/staging.h"

#include <string>
#include <system_error>

#include "capture_gate/capture_gate.h"
#include "domain/ids.h"
#include "identity/side_file.h"
#include "note_record/note_record.h"
#include "recordings/notes.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "sync/inventory.h"
#include "text/base64.h"
#include "text/digest.h"
#include "vault/vault.h"

namespace zelvan::sync {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStagingFolder = "sync-staging";
constexpr std::string_view kPartialSuffix = ".part";
constexpr std::uint64_t kStagedTextSlack = 131072;
constexpr std::uint64_t kStagedFileSlack = 65536;

// The same limit goes to the writer and is enforced by the reader, so the two must not drift
// apart.
std::uint64_t staged_file_limit(const NotebookStore& store) {
  return store.config.max_object_bytes + kStagedFileSlack;
}

// The incoming note must be finished, of this schema, of this id, with one
// segment per audio object, not being processed, and newer than ours.
bool acceptable_note(const note_record::NotebookNote& incoming, const SyncHead& head,
                     const std::optional<note_record::NotebookNote>& local) {
  // The id is compared as text, so a head must spell it exactly as format_uuid does; the same text
  // names the rows and the sealed payloads. Equal segment and hash counts are what allow
  // check_chunk to index both lists.
  return !recordings::is_active(incoming) && incoming.schema_version == note_record::kSchemaVersion &&
         core::domain::format_uuid(incoming.capture.recording_id) == head.id &&
         incoming.capture.committed_segments.size() == head.audio.size() && !recordings::is_busy(incoming) &&
         (!local || incoming.version > local->version);
}

EngineResult<void> check_chunk(const NotebookStore& store, const SyncHead& head,
                               const note_record::NotebookNote& incoming, std::uint64_t index) {
  ZV_TRY_ASSIGN(const auto sealed, read_staged_object(store, head.audio[index]));
  // The name includes the position, so a chunk listed in another's place does not open.
  ZV_TRY_ASSIGN(const auto pcm,
                vault::open_payload(*store.vault, "audio:" + head.id + ":" + std::to_string(index), sealed));
  const auto& segment = incoming.capture.committed_segments[index];
  // Two bytes make one sample, and the recorded duration must equal the truncated quotient
  // exactly. At 16000 Hz, 32000 bytes are 16000 samples and 1000000000 ns; at 48000 Hz, a single
  // sample is 20833 ns.
  const std::uint64_t n = pcm.size();
  if (segment.sequence_number != index || n % 2 != 0 ||
      segment.duration_ns != (n / 2) * 1'000'000'000ull / store.config.sample_rate_hz) {
    return engine_failure(EngineError::InvalidAudio);
  }
  return {};
}

JsonResult apply_deletion(NotebookStore& store, const SyncHead& head) {
  if (head.note_hash || !head.audio.empty()) return engine_failure(EngineError::InvalidConfig);
  // Removing the note and recording the deletion belong together. Without a local note the DELETE
  // matches no row, and the sync row is still written.
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Deferred, [&]() -> EngineResult<void> {
    ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM notes WHERE id=?1"), {head.id}));
    return store_state(store, head);
  }));
  return core::json::Value(nullptr);
}

JsonResult apply_live(NotebookStore& store, const SyncHead& head, const CaptureGate& gate,
                      const std::optional<note_record::NotebookNote>& local) {
  if (!head.note_hash) return engine_failure(EngineError::InvalidConfig);
  ZV_TRY_ASSIGN(const auto note_bytes, read_staged_object(store, *head.note_hash));
  ZV_TRY_ASSIGN(const auto opened, vault::open_payload(*store.vault, "note:" + head.id, note_bytes));
  auto incoming = note_record::decode_note(
      std::string_view(reinterpret_cast<const char*>(opened.data()), opened.size()));
  if (!incoming) return engine_failure(EngineError::Json, "incoming note record");
  if (!acceptable_note(*incoming, head, local)) return engine_failure(EngineError::Conflict);

  // All chunks are opened and checked before the transaction begins, so a bad one is found before
  // any row changes. The gate is asked before each chunk, which lets capture interrupt a long
  // note.
  for (std::uint64_t i = 0; i < head.audio.size(); ++i) {
    ZV_TRY(gate.check());
    ZV_TRY(check_chunk(store, head, *incoming, i));
  }
  // Paths are worked out ahead of the transaction because staging_path can fail; after the commit,
  // no step may turn a stored note into a reported failure.
  ZV_TRY_ASSIGN(const fs::path note_path, staging_path(store, *head.note_hash));
  std::vector<fs::path> audio_paths;
  for (const std::string& hash : head.audio) {
    ZV_TRY_ASSIGN(fs::path path, staging_path(store, hash));
    audio_paths.push_back(std::move(path));
  }

  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Deferred, [&]() -> EngineResult<void> {
    ZV_TRY(sql::execute(store.db,
                        sql::Sql("INSERT INTO notes(id, version, payload) VALUES (?1, ?2, ?3) "
                                 "ON CONFLICT(id) DO UPDATE SET version=excluded.version, payload=excluded.payload"),
                        {head.id, incoming->version, note_bytes}));
    // Clears the old chunks first: if a note goes from five chunks to three, sequences 3 and 4
    // would otherwise remain.
    ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM audio WHERE note_id=?1"), {head.id}));
    for (std::uint64_t i = 0; i < head.audio.size(); ++i) {
      ZV_TRY(gate.check());
      // The bytes inserted are the ones whose hash is checked here.
      ZV_TRY_ASSIGN(const auto chunk, read_staged_object(store, head.audio[i]));
      ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO audio(note_id, sequence, payload) VALUES (?1, ?2, ?3)"),
                          {head.id, i, chunk}));
    }
    return store_state(store, head);
  }));

  // Cleanup is best effort, since the note is already stored. If two chunks share a hash, the
  // second removal finds no file, which is not an error.
  std::error_code ignored;
  for (const fs::path& path : audio_paths) fs::remove(path, ignored);
  fs::remove(note_path, ignored);
  return core::json::Value(nullptr);
}

}  // namespace

EngineResult<fs::path> staging_path(const NotebookStore& store, std::string_view hash) {
  // Checked before the text becomes a file name: a digest holds only hexadecimal digits, so it
  // cannot contain a path separator.
  if (!core::text::is_lower_hex_digest(hash)) return engine_failure(EngineError::InvalidConfig);
  const fs::path folder = store.root / kStagingFolder;
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return engine_failure(EngineError::Io, "create " + folder.string() + ": " + error.message());
  return folder / std::string(hash);
}

void remove_partial_stages(const fs::path& root) {
  std::error_code error;
  fs::directory_iterator it(root / kStagingFolder, error);
  // A missing folder sets the error at once and the loop never runs; an error while advancing ends
  // it too.
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(kPartialSuffix)) continue;
    // Only names of the form digest plus suffix are removed, so "notes.part" stays. The suffix
    // test above ensures that the subtraction cannot wrap.
    if (!core::text::is_lower_hex_digest(std::string_view(name).substr(0, name.size() - kPartialSuffix.size()))) continue;
    std::error_code ignored;
    // Looks at the entry itself and not at a link's target, so symbolic links are left alone.
    if (fs::is_regular_file(it->symlink_status(ignored))) fs::remove(it->path(), ignored);
  }
}

JsonResult stage_object(NotebookStore& store, std::string_view hash, std::string_view data) {
  if (!core::text::is_lower_hex_digest(hash)) return engine_failure(EngineError::InvalidConfig);
  // A coarse bound applied before decoding uses memory. Base64 turns 3 bytes into 4 characters, so
  // with a maximum of 3000000 bytes a full object needs 4000000 characters and the bound is
  // 6131072.
  if (data.size() > 2 * store.config.max_object_bytes + kStagedTextSlack)
    return engine_failure(EngineError::ObjectTooLarge);
  const auto bytes = core::text::decode_base64(data);
  if (!bytes) return engine_failure(EngineError::InvalidConfig);
  // Hashes the decoded bytes, not the text, and does so before anything is written.
  if (object_hash(*bytes) != hash) return engine_failure(EngineError::AuthenticationFailed);
  ZV_TRY_ASSIGN(const fs::path path, staging_path(store, hash));
  // The pending name is the digest plus the suffix, the form remove_partial_stages looks for.
  fs::path pending = path;
  pending += kPartialSuffix;
  // The folder is not flushed: a staged file whose rename a crash loses is
  // missing at apply (storage_failure) and is simply staged again.
  ZV_TRY(pairing::replace_side_file(path, pending, *bytes, staged_file_limit(store), /*flush_folder=*/false));
  return core::json::Value(nullptr);
}

// An absent file is an empty result and not a failure, so callers can tell "not staged yet" from a
// file that is too large or no longer matches its name.
EngineResult<std::optional<std::vector<std::uint8_t>>> find_staged_object(const NotebookStore& store,
                                                                          std::string_view hash) {
  ZV_TRY_ASSIGN(const fs::path path, staging_path(store, hash));
  const std::uint64_t limit = staged_file_limit(store);
  // One byte past the limit tells a file that is too large.
  ZV_TRY_ASSIGN(auto bytes, pairing::read_side_file(path, static_cast<std::size_t>(limit + 1)));
  if (!bytes) return bytes;
  if (bytes->size() > limit) return engine_failure(EngineError::ObjectTooLarge);
  if (object_hash(*bytes) != hash) return engine_failure(EngineError::AuthenticationFailed);
  return bytes;
}

EngineResult<std::vector<std::uint8_t>> read_staged_object(const NotebookStore& store, std::string_view hash) {
  ZV_TRY_ASSIGN(auto bytes, find_staged_object(store, hash));
  if (!bytes) return engine_failure(EngineError::Io, "no staged object " + std::string(hash));
  return std::move(*bytes);
}

JsonResult apply_object(NotebookStore& store, const SyncHead& head) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  if (!core::domain::parse_uuid(head.id)) return engine_failure(EngineError::InvalidIdentifier);
  ZV_TRY_ASSIGN(const SyncState state, load_state(store, head.id));
  // The version must rise strictly. With 4 recorded, 4 is refused and 5 goes on; without a row the
  // recorded version is 0, so a head of version 0 is refused.
  if (head.version <= state.remote_version) return engine_failure(EngineError::Conflict);
  if (state.deleted && !head.deleted) return engine_failure(EngineError::Conflict);

  std::optional<note_record::NotebookNote> local;
  // Having no local note is a normal case and leaves `local` empty; any other failure ends the
  // call.
  if (auto loaded = recordings::get_note(store, head.id)) {
    local = std::move(*loaded);
  } else if (loaded.error().variant != EngineError::NotFound) {
    return core::fail(std::move(loaded).error());
  }
  if (local) {
    if (recordings::is_active(*local) || recordings::is_busy(*local)) return engine_failure(EngineError::Conflict);
    ZV_TRY_ASSIGN(const auto record, load_object_bytes(store, head.id, std::nullopt));
    // The local record must still be the one both sides last agreed on. A note never acknowledged
    // has no base hash, and one rewritten since has another hash; both are conflicts, so local
    // changes are not overwritten or deleted.
    if (!state.base_hash || object_hash(record) != *state.base_hash) return engine_failure(EngineError::Conflict);
  }
  // Refuses even a deletion head while a deleted row still carries a hash; store_state writes none
  // for a deletion.
  if (state.deleted && state.base_hash) return engine_failure(EngineError::Conflict);

  if (head.deleted) return apply_deletion(store, head);
  return apply_live(store, head, gate, local);
}

}  // namespace zelvan::sync
