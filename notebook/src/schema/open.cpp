/*
 * Opens a notebook by handing the store's opener a preparation step that fits the store out for
 * the features. That step first installs the hooks through which lower layers reach automations,
 * tasks, cloud sync and pairing, then makes sure of the tables group by group, clearing leftovers
 * and recovering interrupted recordings on the way. The statements here use IF NOT EXISTS, so the
 * same sequence serves a new notebook and an existing one. The first checked step that fails ends
 * the preparation with its error. The order of the steps matters, because some rely on tables made
 * before them.
 */
#include "schema/open.h"

#include "audio_tracks/track_store.h"
#include "automations/automation_store.h"
#include "automations/ready_events.h"
#include "change_tracking/change_tracking.h"
#include "cloud_sync/integrations_store.h"
#include "direct/direct_store.h"
#include "documents/documents.h"
#include "exports/export_history.h"
#include "generation_store/job_store.h"
#include "pairing/pairing_state.h"
#include "recordings/notes.h"
#include "sql/run.h"
#include "sync/staging.h"
#include "tasks/task_import.h"
#include "tasks/task_store.h"
#include "translations/translation_store.h"

namespace zelvan::schema {
namespace {

// The tables made here for the features, in the order the open makes sure
// of them. Features with tables of their own define those themselves.
constexpr sql::Sql kCaptureTables(
    "CREATE TABLE IF NOT EXISTS capture_journals(note_id TEXT PRIMARY KEY REFERENCES notes(id) ON DELETE CASCADE, "
    "payload BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS capture_events(note_id TEXT NOT NULL REFERENCES notes(id) ON DELETE CASCADE, "
    "event_number INTEGER NOT NULL, audio_sequence INTEGER, payload BLOB NOT NULL, "
    "PRIMARY KEY(note_id,event_number), UNIQUE(note_id,audio_sequence));"
    "CREATE TABLE IF NOT EXISTS recording_markers(id TEXT PRIMARY KEY, note_id TEXT NOT NULL REFERENCES notes(id) "
    "ON DELETE CASCADE, payload BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS recording_markers_note ON recording_markers(note_id);");

// After the automation tables.
constexpr sql::Sql kAssistantTables(
    "CREATE TABLE IF NOT EXISTS assistant_clients(id TEXT PRIMARY KEY, token_hash TEXT UNIQUE NOT NULL, "
    "payload BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS assistant_receipts(client_id TEXT NOT NULL, request_id TEXT NOT NULL, "
    "payload BLOB NOT NULL, PRIMARY KEY(client_id,request_id));");

// The folder version is a column of its own, so SQL can compare it without decoding the payload.
// With asset_id as the key an attachment has at most one cached text, which goes when the
// attachment is deleted.
constexpr sql::Sql kLibraryTables(
    "CREATE TABLE IF NOT EXISTS notebook_folders(id TEXT PRIMARY KEY, version INTEGER NOT NULL, "
    "payload BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS attachment_text_cache(asset_id TEXT PRIMARY KEY REFERENCES attachments(id) "
    "ON DELETE CASCADE, payload BLOB NOT NULL);");

// After the audio-track tables.
constexpr sql::Sql kSpeakerTables(
    "CREATE TABLE IF NOT EXISTS speaker_revisions(id TEXT PRIMARY KEY, note_id TEXT NOT NULL REFERENCES notes(id) "
    "ON DELETE CASCADE, payload BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS speaker_choices(note_id TEXT PRIMARY KEY REFERENCES notes(id) ON DELETE CASCADE, "
    "payload BLOB NOT NULL);");

// After the task tables.
constexpr sql::Sql kTaskColumnAndMapTables(
    "CREATE TABLE IF NOT EXISTS task_columns(id TEXT PRIMARY KEY, payload BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS map_nodes(id TEXT PRIMARY KEY, document_id TEXT NOT NULL REFERENCES documents(id), "
    "payload BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS map_node_documents ON map_nodes(document_id);"
    "CREATE TABLE IF NOT EXISTS map_edges(id TEXT PRIMARY KEY, document_id TEXT NOT NULL REFERENCES documents(id), "
    "payload BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS map_edge_documents ON map_edges(document_id);");

// Parents come before the tables that refer to them. Deleting a note removes its transcription
// jobs and, through them, their drafts. The draft key includes the attempt, so attempts "a" and
// "b" of one job can both hold a row at offset 0, while a second row for the same attempt and
// offset conflicts.
constexpr sql::Sql kDeviceAndJobTables(
    "CREATE TABLE IF NOT EXISTS device_peers(endpoint_id TEXT PRIMARY KEY, payload BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS device_pairing_receipts(id TEXT PRIMARY KEY, expires INTEGER NOT NULL, "
    "payload BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS device_pair_grants(id TEXT PRIMARY KEY, expires INTEGER NOT NULL, "
    "sent INTEGER NOT NULL, payload BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS device_grant_receipts(id TEXT PRIMARY KEY, expires INTEGER NOT NULL, "
    "payload BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS device_pair_choices(id TEXT PRIMARY KEY, payload BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS desktop_jobs(id TEXT PRIMARY KEY, payload BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS desktop_job_drafts(id TEXT PRIMARY KEY, job_id TEXT NOT NULL "
    "REFERENCES desktop_jobs(id) ON DELETE CASCADE, payload BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS desktop_job_audio(job_id TEXT NOT NULL REFERENCES desktop_jobs(id) "
    "ON DELETE CASCADE, offset INTEGER NOT NULL, payload BLOB NOT NULL, PRIMARY KEY(job_id,offset));"
    "CREATE TABLE IF NOT EXISTS transcription_jobs(id TEXT PRIMARY KEY, recording_id TEXT NOT NULL "
    "REFERENCES notes(id) ON DELETE CASCADE, payload BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS transcription_recording ON transcription_jobs(recording_id);"
    "CREATE TABLE IF NOT EXISTS transcription_drafts(job_id TEXT NOT NULL REFERENCES transcription_jobs(id) "
    "ON DELETE CASCADE, attempt TEXT NOT NULL, offset INTEGER NOT NULL, payload BLOB NOT NULL, "
    "PRIMARY KEY(job_id,attempt,offset));");

// AUTOINCREMENT keeps sequence numbers rising even after the newest rows are deleted, so a number
// is not handed out twice. Deleting a cloud_incoming row takes its parts along; cloud_record_parts
// has no such reference, so deleting a record leaves its parts in place. The cloud_garbage_pending
// index ends in sequence, so the rows for one integration, key and pending value can be read in
// order without a sort.
constexpr sql::Sql kCloudTables(
    "CREATE TABLE IF NOT EXISTS cloud_progress(key_id TEXT PRIMARY KEY, payload BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS cloud_outbox(sequence INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT UNIQUE NOT NULL, "
    "key_id TEXT NOT NULL, bytes INTEGER NOT NULL, payload BLOB NOT NULL, ciphertext BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS cloud_incoming(id TEXT PRIMARY KEY, bytes INTEGER NOT NULL, "
    "received INTEGER NOT NULL, payload BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS cloud_incoming_parts(id TEXT NOT NULL REFERENCES cloud_incoming(id) "
    "ON DELETE CASCADE, offset INTEGER NOT NULL, payload BLOB NOT NULL, PRIMARY KEY(id,offset));"
    "CREATE TABLE IF NOT EXISTS cloud_seen(id TEXT PRIMARY KEY, scope TEXT NOT NULL, integration TEXT NOT NULL, "
    "pending INTEGER NOT NULL, payload BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS cloud_records(scope TEXT NOT NULL, id TEXT NOT NULL, bytes INTEGER NOT NULL, "
    "payload BLOB NOT NULL, PRIMARY KEY(scope,id));"
    "CREATE TABLE IF NOT EXISTS cloud_record_parts(scope TEXT NOT NULL, id TEXT NOT NULL, offset INTEGER NOT NULL, "
    "payload BLOB NOT NULL, PRIMARY KEY(scope,id,offset));"
    "CREATE TABLE IF NOT EXISTS cloud_apply_walk(scope TEXT PRIMARY KEY, cursor INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS cloud_seen_walk(scope TEXT PRIMARY KEY, cursor INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS cloud_cleanup_walk(scope TEXT PRIMARY KEY, cursor INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS cloud_garbage(sequence INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT UNIQUE NOT NULL, "
    "integration TEXT NOT NULL, key_id TEXT NOT NULL, pending INTEGER NOT NULL, payload BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS cloud_garbage_pending ON cloud_garbage(integration,key_id,pending,sequence);"
    "CREATE INDEX IF NOT EXISTS cloud_outbox_key ON cloud_outbox(key_id);");

// The index on pending and then sequence lets rows with one pending value be read in the order
// they were added. The objects are keyed by hash, so one hash has one row.
constexpr sql::Sql kLegacyTables(
    "CREATE TABLE IF NOT EXISTS legacy_recovery_archive(sequence INTEGER PRIMARY KEY AUTOINCREMENT, "
    "id TEXT NOT NULL UNIQUE, pending INTEGER NOT NULL, payload BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS legacy_recovery_pending ON legacy_recovery_archive(pending,sequence);"
    "CREATE TABLE IF NOT EXISTS legacy_recovery_objects(hash TEXT PRIMARY KEY, payload BLOB NOT NULL);");

// A deletion is a flag on a row that stays, so the remote version remains known beside it.
// base_hash may be null.
constexpr sql::Sql kSyncTables(
    "CREATE TABLE IF NOT EXISTS sync_state(id TEXT PRIMARY KEY, remote_version INTEGER NOT NULL, base_hash TEXT, "
    "deleted INTEGER NOT NULL DEFAULT 0)");

// What the features below the schema answer for each other.
FeatureHooks feature_hooks() {
  FeatureHooks hooks;
  // Works in two steps: the events are gathered from the note at once, where a failure can still
  // stop the caller, and the returned function queues them later. It holds the store by reference,
  // so it must not outlive the store.
  hooks.automation_events = [](NotebookStore& store, const note_record::NotebookNote& note)
      -> EngineResult<std::function<EngineResult<void>()>> {
    ZV_TRY_ASSIGN(auto events, automations::recording_events(store, note));
    return [&store, events = std::move(events)]() { return automations::queue_event(store, events); };
  };
  hooks.task_import = [](NotebookStore& store, const note_record::NotebookNote& note)
      -> EngineResult<std::function<EngineResult<void>()>> {
    // Copied out of the note, because the returned function may run after the note is gone.
    const note_record::Uuid recording = note.capture.recording_id;
    // Reads the last generation, so the caller must pass a note that has at least one; back() on
    // an empty list is undefined.
    ZV_TRY_ASSIGN(auto queued, tasks::record_task_import(store, recording, note.generations.back()));
    return [&store, recording, queued = std::move(queued)]() {
      return tasks::queue_note_import(store, recording, queued);
    };
  };
  // These two hooks need no state of their own, so the functions are assigned directly.
  hooks.account_scope_left = cloud_sync::forget_cloudkit_journals;
  hooks.session_cleared = pairing::clear_pairing_state;
  return hooks;
}

EngineResult<void> prepare(NotebookStore& store) {
  // Set before any step receives the store, so code that reaches a hook during the open finds it
  // filled.
  store.hooks = feature_hooks();
  sql::Connection& db = store.db;
  // The remaining steps run only if this one succeeds, and the same holds for each checked step
  // below. A later open can repeat the statements of this file, as they skip what exists.
  ZV_TRY(sql::execute_batch(db, kSyncTables));
  ZV_TRY(sql::execute_batch(db, kCaptureTables));
  ZV_TRY(automations::ensure_tables(store));
  ZV_TRY(sql::execute_batch(db, kAssistantTables));
  ZV_TRY(store::cleanup_scratch(store));
  // The only step whose outcome is not checked: stages that cannot be removed do not keep the
  // notebook from opening.
  sync::remove_partial_stages(store.root);
  // Comes after the capture and automation tables. On a first open nothing made by the steps below
  // exists yet, so recovery must not depend on it.
  ZV_TRY(recordings::recover_interrupted(store));
  // Must stay above the map tables, whose rows refer to documents(id).
  ZV_TRY(documents::ensure_tables(store));
  ZV_TRY(sql::execute_batch(db, kLibraryTables));
  ZV_TRY(audio_tracks::ensure_tables(store));
  ZV_TRY(sql::execute_batch(db, kSpeakerTables));
  ZV_TRY(tasks::ensure_tables(store));
  ZV_TRY(sql::execute_batch(db, kTaskColumnAndMapTables));
  ZV_TRY(generation_jobs::ensure_tables(db));
  ZV_TRY(translations::ensure_tables(store));
  ZV_TRY(sql::execute_batch(db, kDeviceAndJobTables));
  // After every table that travels as a direct record (the capture covers
  // those it finds) and the device peers.
  ZV_TRY(direct::ensure_tables(store));
  // From here on the tables come after the direct-sync step, so on a first open its capture does
  // not find them. A new table whose rows should travel as direct records belongs above that step.
  ZV_TRY(sql::execute_batch(db, kCloudTables));
  ZV_TRY(search::ensure_tables(db));
  ZV_TRY(exports::ensure_tables(store));
  ZV_TRY(sql::execute_batch(db, kLegacyTables));
  return {};
}

}  // namespace

EngineResult<std::unique_ptr<NotebookStore>> open_notebook(const std::string& root, const NotebookKey& key,
                                                           const NotebookConfig& requested) {
  // Root, key and configuration pass through unchanged; what this adds is prepare. Calling
  // store::open_store without it would skip the hooks, the table checks and the recovery.
  return store::open_store(root, key, requested, prepare);
}

}  // namespace zelvan::schema
