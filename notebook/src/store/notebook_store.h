// The open notebook under its root: the lock that keeps other processes
// out, the database connection, the vault and the configuration in force.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/engine_error.h"
#include "sql/statement.h"
#include "store/capture_tail.h"
#include "store/kept_records.h"
#include "store/note_states.h"
#include "store/open_request.h"
#include "vault/vault.h"

namespace core::tasks {
struct TaskRecord;
}

namespace zelvan {

namespace audio_tracks {
struct DenoiseJob;
}
namespace audio_reader {
struct WavJob;
}
namespace transcription_jobs {
struct PreparedAudio;
}
namespace generation_inputs {
struct ImageTransfer;
}
namespace events_contract {
class LedgerFold;
}
namespace recordings {
class KeptNotes;
}
namespace documents {
struct Document;
}
namespace notebooks {
struct NotebookFolder;
}
namespace generation_jobs {
class KeptAttempt;
}
namespace semantic {
class KeptVectors;
struct KeptProgress;
}

using NotebookKey = std::array<std::uint8_t, 32>;

// An exclusive, non-waiting lock over the whole of "vault.lock", held by an
// open file description (flock), so another process cannot take it.
class RootLock {
 public:
  RootLock() = default;
  explicit RootLock(int fd) : fd_(fd) {}
  RootLock(RootLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  RootLock& operator=(RootLock&& other) noexcept;
  RootLock(const RootLock&) = delete;
  RootLock& operator=(const RootLock&) = delete;
  ~RootLock();

 private:
  int fd_ = -1;
};

struct NotebookStore;

// What a feature does when a feature below it changes something: set by the
// schema when it opens the notebook with every feature, so that no area
// includes one above it; empty until then.
struct FeatureHooks {
  // Work a note's save writes in the same transaction: prepared from the
  // note before anything is written (its failure fails the save), then
  // written after the note's row.
  using NoteFollowUp = std::function<EngineResult<std::function<EngineResult<void>()>>(
      NotebookStore&, const note_record::NotebookNote&)>;
  // The recording's ready events for the automations.
  NoteFollowUp automation_events;
  // The newest generation's action items, queued for the task import.
  NoteFollowUp task_import;

  using StoreStep = std::function<EngineResult<void>(NotebookStore&)>;
  // The signed-in account's scope is left (a session of another account,
  // device or service replaces it, or it is cleared): the cloud drives
  // forget their journals. Its failure leaves the session as it was.
  StoreStep account_scope_left;
  // The session is cleared: the running device pairing is forgotten.
  StoreStep session_cleared;
};

struct NotebookStore {
  std::filesystem::path root;
  NotebookConfig config;  // the configuration in force: the stored one
  // Declared so that the connection closes before the lock is released.
  RootLock lock;
  sql::Connection db;
  std::optional<vault::Vault> vault;
  FeatureHooks hooks;
  // Filled when a save ends a capture; dropped when a recording is created.
  std::optional<store::CaptureTail> capture_tail;
  // The recordings whose end as failed was asked for but could not be
  // written, the disk being full or failing: note id and failure code.
  // Written before the next recording is created, or when one of them is
  // finished; empty at open, whose recovery ends what an earlier run left.
  std::map<std::string, FailureCode, std::less<>> unwritten_failures;
  // Stepwise audio work carried from one engine call to the next: at most
  // one noise reduction and one WAV file being written. Empty at open,
  // dropped at close (an unfinished WAV file is deleted then).
  std::shared_ptr<audio_tracks::DenoiseJob> denoise_job;
  std::shared_ptr<audio_reader::WavJob> wav_job;
  // The WAV file of one transcription job being prepared for a desktop, or
  // handed out to it in parts: empty at open, its file deleted when emptied.
  std::shared_ptr<transcription_jobs::PreparedAudio> prepared_audio;
  // The open search cache: empty at open, filled and emptied only by the
  // search command, closed with the store.
  std::optional<sql::Connection> search_cache;
  // The decoded chunk vectors of that cache, kept between meaning queries
  // while the cache is unwritten: empty at open, dropped with the cache,
  // wiped when dropped.
  std::shared_ptr<semantic::KeptVectors> kept_vectors;
  // How far the meaning index of that cache had come when last read, kept
  // while the cache's revision stamp stays the same: empty at open, dropped
  // with the cache.
  std::shared_ptr<semantic::KeptProgress> kept_progress;
  // The one image being handed to a model runner: empty at open, its
  // scratch file deleted when emptied.
  std::shared_ptr<generation_inputs::ImageTransfer> image_transfer;
  // The events ledger last folded for a job's state text, kept so that the
  // next part's call folds only the answers after it: empty at open.
  std::shared_ptr<events_contract::LedgerFold> events_ledger;
  // The recording notes of the document whose shared media was checked
  // last, decoded once while their rows stay unchanged: empty at open,
  // their texts wiped when dropped.
  std::shared_ptr<recordings::KeptNotes> kept_notes;
  // The document and task records as decoded from their rows, each used
  // again only while its row holds the very sealed bytes it was read from:
  // empty at open, the records of rows a full listing no longer sees
  // dropped, their texts wiped when dropped.
  std::shared_ptr<store::KeptRecords<documents::Document>> kept_documents;
  std::shared_ptr<store::KeptRecords<core::tasks::TaskRecord>> kept_tasks;
  // The notebook folders alike, the records of folder rows that a listing
  // of every folder no longer sees dropped.
  std::shared_ptr<store::KeptRecords<notebooks::NotebookFolder>> kept_folders;
  // The generation attempt record written last, with the plain text it was
  // sealed from, so that the next progress save of that attempt need not
  // open its row again while the row holds those bytes: empty at open, its
  // text wiped when replaced or dropped.
  std::shared_ptr<generation_jobs::KeptAttempt> kept_attempt;
};

namespace store {

// The fixed plaintext of the "check" row that proves the notebook key.
inline constexpr std::string_view kKeyCheckText = "zelvan-notebook-key";  // 19 bytes
inline constexpr std::int64_t kApplicationId = 1515605570;               // "ZVNB"

// What the notebook's features make sure of once its database is open, its
// key proved and its configuration read: their tables, and the repair of
// work an earlier run left unfinished.
using Preparation = std::function<EngineResult<void>(NotebookStore&)>;

// Opens the notebook at `root` with `key`, asking for `requested` when the
// notebook is new, and prepares it with `prepare`. After any failure
// (`prepare`'s among them) nothing stays open; a storage_failure
// whose cause is that the root folder, or a file of the notebook in it,
// cannot be written carries kCauseReadOnlyFolder.
// A root whose full path (links resolved) is longer than longest_root_path()
// bytes fails with kCausePathTooLong before anything is made.
EngineResult<std::unique_ptr<NotebookStore>> open_store(const std::string& root, const NotebookKey& key,
                                                        const NotebookConfig& requested, const Preparation& prepare);
std::size_t longest_root_path();

// Deletes each plain file directly inside `folder` (folders and symbolic
// links are left alone; a missing folder is no error); stops at the first failure.
EngineResult<void> delete_plain_files(const std::filesystem::path& folder);
// Work that writes audio or large files needs the configured free space
// under the root: a failed query is storage_failure, less is storage_pressure.
EngineResult<void> require_free_space(const NotebookStore& store);
// Empties the scratch folder of the notebook root.
EngineResult<void> cleanup_scratch(NotebookStore& store);

}  // namespace store
}  // namespace zelvan
