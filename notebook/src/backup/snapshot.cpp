#include "backup/snapshot.h"

#include <sqlite3.h>

#include <string>
#include <system_error>

#include "capture_gate/capture_gate.h"
#include "change_tracking/change_tracking.h"
#include "settings/settings_store.h"
#include "sql/run.h"
#include "store/scratch.h"
#include "vault/sealed_json.h"

namespace zelvan::backup {

namespace fs = std::filesystem;
using store::ScratchFile;
using store::new_scratch_path;

namespace {

// SQLite's online backup of one database into another; finished when dropped.
class Backup {
 public:
  explicit Backup(sqlite3_backup* handle) : handle_(handle) {}
  Backup(const Backup&) = delete;
  Backup& operator=(const Backup&) = delete;
  ~Backup() { finish(); }

  sqlite3_backup* handle() const { return handle_; }
  int finish() {
    const int rc = handle_ ? sqlite3_backup_finish(handle_) : SQLITE_OK;
    handle_ = nullptr;
    return rc;
  }

 private:
  sqlite3_backup* handle_;
};

constexpr int kPagesPerStep = 16;

core::Unexpected<EngineError> backup_failure(sqlite3* destination, int rc) {
  const int primary = rc & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
    return engine_failure(EngineError::Conflict, std::string("snapshot copy: ") + sqlite3_errstr(rc));
  }
  return engine_failure(EngineError::Database,
                        std::string("snapshot copy: ") + sqlite3_errstr(rc) + ": " + sqlite3_errmsg(destination));
}

// Copies the live database page by page into `copy`, giving way to a
// recording before every step.
EngineResult<void> copy_database(sql::Connection& live, sql::Connection& copy, const CaptureGate& gate) {
  Backup backup(sqlite3_backup_init(copy.handle(), "main", live.handle(), "main"));
  if (!backup.handle()) {
    const int rc = sqlite3_errcode(copy.handle());
    return engine_failure(EngineError::Database,
                          std::string("snapshot copy: ") + sqlite3_errstr(rc) + ": " + sqlite3_errmsg(copy.handle()));
  }
  for (;;) {
    ZV_TRY(gate.check());
    const int rc = sqlite3_backup_step(backup.handle(), kPagesPerStep);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_OK) return backup_failure(copy.handle(), rc);
  }
  if (const int rc = backup.finish(); rc != SQLITE_OK) return backup_failure(copy.handle(), rc);
  return {};
}

// The copy travels as one file: no write-ahead log beside it.
constexpr sql::Sql kCopyJournal("PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL; PRAGMA secure_delete=ON;");

// Device-bound state a copy must not carry, cleared in this order.
constexpr sql::Sql kForgetCloudState(
    "DELETE FROM cloud_progress; DELETE FROM cloud_outbox; DELETE FROM cloud_incoming; "
    "DELETE FROM cloud_incoming_parts; DELETE FROM cloud_seen; DELETE FROM cloud_records; "
    "DELETE FROM cloud_record_parts; DELETE FROM cloud_apply_walk; DELETE FROM cloud_seen_walk; "
    "DELETE FROM cloud_cleanup_walk; DELETE FROM cloud_garbage;");

// Automations belong to this notebook's own device: a copy starts without
// rules, events, deliveries or their parts.
constexpr sql::Sql kForgetAssistantClients(
    "DELETE FROM assistant_receipts; DELETE FROM assistant_clients; DELETE FROM automation_parts; "
    "DELETE FROM automation_deliveries; DELETE FROM automation_events; DELETE FROM automation_rules; "
    "DELETE FROM automation_removed_rules;");

// The engine settings as the copy keeps them: "lan" belongs to this device.
EngineResult<std::vector<std::uint8_t>> settings_without_lan(NotebookStore& store) {
  ZV_TRY_ASSIGN(settings::ModelSettings settings, store::load_settings(store));
  settings.lan.reset();
  const std::string text = settings::write_settings_text(settings);
  return vault::seal_record(*store.vault, "settings", text);
}

EngineResult<void> clear_device_state(sql::Connection& copy, const std::vector<std::uint8_t>& sealed_settings) {
  ZV_TRY(sql::execute_batch(copy, kCopyJournal));
  ZV_TRY(sql::execute_batch(copy, kForgetCloudState));
  ZV_TRY(sql::execute_batch(copy, kForgetAssistantClients));
  ZV_TRY(sql::execute(copy,
                      sql::Sql("INSERT INTO meta VALUES ('settings',?1) ON CONFLICT(name) DO UPDATE SET "
                               "payload=excluded.payload"),
                      {sealed_settings}));
  // The copy builds a search cache of its own, never this notebook's.
  return search::detach_copy(copy);
}

}  // namespace

EngineResult<fs::path> write_snapshot(NotebookStore& store) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(/*deferrable=*/true));
  ZV_TRY_ASSIGN(ScratchFile file, new_scratch_path(store.root, "", "zelvan"));
  file.handle.close();

  auto written = [&]() -> EngineResult<void> {
    ZV_TRY_ASSIGN(sql::Connection copy, sql::open_connection(file.path.string()));
    ZV_TRY(copy_database(store.db, copy, gate));
    ZV_TRY(gate.check());
    ZV_TRY_ASSIGN(const auto sealed_settings, settings_without_lan(store));
    ZV_TRY(clear_device_state(copy, sealed_settings));
    return {};
  }();  // the copy's connection is closed here, before the file may go
  if (!written) {
    std::error_code ignored;
    fs::remove(file.path, ignored);
    return core::fail(std::move(written).error());
  }
  return file.path;
}

}  // namespace zelvan::backup
