/*
 * Opens, checks, closes and discards the encrypted search cache that belongs to one notebook.
 * open_cache opens the file through the sealing layer and runs open_steps, which keys it, applies
 * settings, checks version and owner, and ends in semantic::ensure_tables. That last step adds the
 * semantic tables, the running counts and the change counter, all kept current by triggers inside
 * the database. It works under a CaptureInterrupt, which makes SQLite abandon a statement when a
 * capture takes priority. reset_cache deletes the files so that the cache can be built anew.
 */
#include "search/cache.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sqlite3.h>

#include <array>
#include <string>
#include <system_error>

#include "capture_gate/capture_gate.h"
#include "change_tracking/change_tracking.h"
#include "domain/ids.h"
#include "platform/openssl.h"
#include "sealed_sqlite/sealed_vfs.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "text/secure.h"

namespace zelvan::search {
namespace {

namespace fs = std::filesystem;

// Input to the key derivation: changing a single byte yields another key, and existing caches
// would then read as not a database.
constexpr std::string_view kKeyInfo = "rkllovw yrspd laibxy gfxei f7";

// Needs the key set first, as switching to WAL reads the file. Temporary data must stay in memory
// because the sealing layer refuses temporary files. foreign_keys holds per connection and drives
// the cascades of the semantic tables, so it has to be set on each open. A cache_size of -512
// means 512 KiB, or 128 pages of 4096 bytes.
constexpr sql::Sql kSettings(
    "PRAGMA cipher_memory_security=ON; PRAGMA temp_store=MEMORY;\n"
    "            PRAGMA mmap_size=0; PRAGMA cache_size=-512; PRAGMA foreign_keys=ON;\n"
    "            PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA secure_delete=ON;");

// Runs on each open, hence IF NOT EXISTS throughout. terms keeps only the index and takes its text
// from entries, so the delete trigger must pass the old body for its words to be taken out. The
// final user_version has to move together with kCacheSchemaVersion, or the next open refuses the
// file.
constexpr sql::Sql kSchema(
    "CREATE TABLE IF NOT EXISTS metadata(name TEXT PRIMARY KEY,value TEXT NOT NULL);\n"
    "            CREATE TABLE IF NOT EXISTS documents(id TEXT PRIMARY KEY,title TEXT NOT NULL,created INTEGER NOT "
    "NULL,updated INTEGER NOT NULL,pinned INTEGER NOT NULL,archived INTEGER NOT NULL,trashed INTEGER NOT NULL,tags "
    "TEXT NOT NULL,source_endpoint TEXT);\n"
    "            CREATE INDEX IF NOT EXISTS document_origin ON documents(source_endpoint,id);\n"
    "            CREATE TABLE IF NOT EXISTS entries(rowid INTEGER PRIMARY KEY,source_kind TEXT NOT NULL,source_id "
    "TEXT NOT NULL,document_id TEXT,kind TEXT NOT NULL,anchor TEXT,start_ms INTEGER,end_ms INTEGER,body TEXT NOT "
    "NULL);\n"
    "            CREATE INDEX IF NOT EXISTS entry_source ON entries(source_kind,source_id);\n"
    "            CREATE INDEX IF NOT EXISTS entry_document ON entries(document_id,kind);\n"
    "            CREATE TABLE IF NOT EXISTS media_links(block_id TEXT PRIMARY KEY,document_id TEXT NOT "
    "NULL,recording_id TEXT NOT NULL,visible INTEGER NOT NULL);\n"
    "            CREATE INDEX IF NOT EXISTS media_recording ON media_links(recording_id,visible);\n"
    "            CREATE VIRTUAL TABLE IF NOT EXISTS terms USING "
    "fts5(body,content='entries',content_rowid='rowid',tokenize='unicode61 remove_diacritics 2',prefix='2 3 4');\n"
    "            CREATE TRIGGER IF NOT EXISTS entry_insert AFTER INSERT ON entries BEGIN INSERT INTO "
    "terms(rowid,body) VALUES(NEW.rowid,NEW.body); END;\n"
    "            CREATE TRIGGER IF NOT EXISTS entry_delete AFTER DELETE ON entries BEGIN INSERT INTO "
    "terms(terms,rowid,body) VALUES('delete',OLD.rowid,OLD.body); END;\n"
    "            PRAGMA user_version=4;");

// Deleting an entry cascades to its semantic_entries and tickets, and from semantic_entries on to
// the vectors of the same entry and model. OR IGNORE keeps a revision that has already counted up.
constexpr sql::Sql kSemanticTables(
    "CREATE TABLE IF NOT EXISTS semantic_entries(entry_id INTEGER NOT NULL REFERENCES entries(rowid) ON DELETE "
    "CASCADE,model TEXT NOT NULL,fingerprint TEXT NOT NULL,state TEXT NOT NULL,PRIMARY KEY(entry_id,model));\n"
    "            CREATE INDEX IF NOT EXISTS semantic_model_state ON semantic_entries(model,state);\n"
    "            CREATE TABLE IF NOT EXISTS semantic_vectors(entry_id INTEGER NOT NULL,model TEXT NOT NULL,ordinal "
    "INTEGER NOT NULL,start_byte INTEGER NOT NULL,end_byte INTEGER NOT NULL,vector BLOB NOT NULL,PRIMARY "
    "KEY(entry_id,model,ordinal),FOREIGN KEY(entry_id,model) REFERENCES semantic_entries(entry_id,model) ON DELETE "
    "CASCADE);\n"
    "            CREATE TABLE IF NOT EXISTS semantic_tickets(ticket TEXT PRIMARY KEY,entry_id INTEGER NOT NULL "
    "REFERENCES entries(rowid) ON DELETE CASCADE,model TEXT NOT NULL,fingerprint TEXT NOT NULL,epoch TEXT NOT "
    "NULL,UNIQUE(entry_id,model));\n"
    "            INSERT OR IGNORE INTO metadata VALUES('semantic_revision','0');");

// Yields 0 or 1, so it can be added to a count directly. The cast to BLOB measures bytes, not
// characters. Bodies of 0, 10, 65536 and 65537 bytes give 0, 1, 1, 0 here and 0, 0, 0, 1 for
// ZV_OVERSIZED. The limit has to agree with kLargestEmbeddedBody, which ensure_tables uses for the
// first count.
#define ZV_ELIGIBLE(row) "(length(CAST(" row ".body AS BLOB)) BETWEEN 1 AND 65536)"
#define ZV_OVERSIZED(row) "(length(CAST(" row ".body AS BLOB))>65536)"
// Pastes string literals together, so every argument must be one or expand to one. The value
// column is TEXT, hence the cast before the arithmetic.
#define ZV_ADD(name, test, sign) \
  "UPDATE metadata SET value=CAST(value AS INTEGER)" sign test " WHERE name='" name "';"

// These only adjust metadata rows that exist, so the counts must be seeded first. An update adds
// new minus old: a body growing from 100 to 70000 bytes changes eligible by 0-1 = -1 and oversized
// by 1-0 = +1. The sign there has to be "+", since a leading "-" would subtract both terms.
constexpr sql::Sql kCountTriggers(
    "CREATE TRIGGER IF NOT EXISTS semantic_count_insert AFTER INSERT ON entries BEGIN " ZV_ADD(
        "semantic_eligible", ZV_ELIGIBLE("NEW"), "+") " " ZV_ADD("semantic_oversized", ZV_OVERSIZED("NEW"),
                                                                 "+") " END;\n"
    "            CREATE TRIGGER IF NOT EXISTS semantic_count_delete AFTER DELETE ON entries BEGIN " ZV_ADD(
        "semantic_eligible", ZV_ELIGIBLE("OLD"), "-") " " ZV_ADD("semantic_oversized", ZV_OVERSIZED("OLD"),
                                                                 "-") " END;\n"
    "            CREATE TRIGGER IF NOT EXISTS semantic_count_update AFTER UPDATE OF body ON entries BEGIN " ZV_ADD(
        "semantic_eligible", ZV_ELIGIBLE("NEW") "-" ZV_ELIGIBLE("OLD"), "+") " " ZV_ADD("semantic_oversized",
                                                                                       ZV_OVERSIZED("NEW") "-" ZV_OVERSIZED("OLD"),
                                                                                       "+") " END;");

#undef ZV_ELIGIBLE
#undef ZV_OVERSIZED
#undef ZV_ADD

// Joined with kEvents into trigger names and SQL without quoting, so entries must be plain
// identifiers.
constexpr std::array<std::string_view, 4> kRevisionTables = {"entries", "documents", "media_links", "semantic_entries"};
constexpr std::array<std::string_view, 3> kEvents = {"INSERT", "UPDATE", "DELETE"};

using CacheKey = std::array<unsigned char, 32>;

// The cache key: HKDF-SHA256 of the notebook key, no salt, the fixed info.
EngineResult<CacheKey> derive_cache_key(const vault::Vault& vault) {
  CacheKey key{};
  // When OpenSSL is not ready the context stays null, the chain below stops at its first test, and
  // freeing null does nothing.
  EVP_PKEY_CTX* context = core::platform::openssl_ready() ? EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr) : nullptr;
  std::size_t size = key.size();
  // The order is fixed: derivation must be initialised before the digest, key and info are set.
  // These calls can return negative values as well as 0 on failure, hence > 0 and not a plain
  // truth test. size goes in as the buffer's capacity and comes back as the length written.
  const bool derived =
      context != nullptr && EVP_PKEY_derive_init(context) > 0 && EVP_PKEY_CTX_set_hkdf_md(context, EVP_sha256()) > 0 &&
      EVP_PKEY_CTX_set1_hkdf_key(context, vault.key().data(), static_cast<int>(vault.key().size())) > 0 &&
      EVP_PKEY_CTX_add1_hkdf_info(context, reinterpret_cast<const unsigned char*>(kKeyInfo.data()),
                                  static_cast<int>(kKeyInfo.size())) > 0 &&
      EVP_PKEY_derive(context, key.data(), &size) > 0 && size == key.size();
  EVP_PKEY_CTX_free(context);
  if (!derived) return engine_failure(EngineError::InvalidConfig, "cache key not derivable");
  return key;
}

// "PRAGMA key='x''<hex>'''", wiped by the caller.
EngineResult<void> set_key(sql::Connection& cache, const vault::Vault& vault) {
  ZV_TRY_ASSIGN(CacheKey key, derive_cache_key(vault));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "PRAGMA key='x''";
  for (const unsigned char byte : key) {
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 15]);
  }
  text += "''';";
  core::text::wipe(key.data(), key.size());
  auto done = sql::execute_batch(cache, sql::Sql::assembled(text));
  core::text::wipe(text);
  if (!done) return core::fail(EngineError(std::move(done).error()));
  return {};
}

EngineResult<void> open_steps(NotebookStore& store, sql::Connection& cache) {
  ZV_TRY_ASSIGN(const auto version, sql::query_texts(cache, "PRAGMA cipher_version"));
  if (version.empty()) return core::fail(EngineError(sql::SqlError::no_row()));
  if (version.front().empty()) return engine_failure(EngineError::InvalidConfig, "no cipher layer");
  ZV_TRY(set_key(cache, *store.vault));
  ZV_TRY(sql::execute_batch(cache, kSettings));
  ZV_TRY_ASSIGN(const auto user_version, sql::query_row<std::int64_t>(cache, "PRAGMA user_version", {}));
  // 0 is a file not yet stamped, normally a new one. The check has to precede kSchema, which would
  // stamp its own version over a foreign one.
  if (std::get<0>(user_version) != 0 && std::get<0>(user_version) != kCacheSchemaVersion) {
    return engine_failure(EngineError::UnsupportedVersion, "search cache schema version");
  }
  ZV_TRY(sql::execute_batch(cache, kSchema));
  ZV_TRY_ASSIGN(const std::string id, cache_id(store.db));
  ZV_TRY_ASSIGN(const auto source, sql::optional(sql::query_row<std::string>(
                                       cache, "SELECT value FROM metadata WHERE name='source'", {})));
  // A cache without an owner is claimed for this notebook; one that names another is refused, not
  // overwritten.
  if (!source) {
    ZV_TRY(sql::execute(cache, "INSERT INTO metadata VALUES('source',?1)", {id}));
  } else if (std::get<0>(*source) != id) {
    return engine_failure(EngineError::UnsupportedVersion, "search cache of another notebook");
  }
  // Last, because the foreign keys and triggers created there refer to tables made by kSchema.
  return semantic::ensure_tables(cache);
}

int interrupt_on_capture(void* generation) {
  const auto began = *static_cast<const std::uint64_t*>(generation);
  // A nonzero return makes SQLite stop the statement with SQLITE_INTERRUPT. Comparing generations
  // also stops it when nothing is reserved at this moment but the generation has moved since the
  // work began, say from 7 to 8.
  return capture_priority::reserved() || capture_priority::generation() != began ? 1 : 0;
}

}  // namespace

fs::path cache_path(const NotebookStore& store) { return store.root / "search.sqlite3"; }

// Hands the connection to the caller and does not place it in store.search_cache.
EngineResult<sql::Connection> open_cache(NotebookStore& store) {
  ZV_TRY_ASSIGN(sql::Connection cache, sealed_sqlite::open_sealed(cache_path(store)));
  ZV_TRY(open_steps(store, cache));
  return cache;
}

void close_cache(NotebookStore& store) {
  store.search_cache.reset();
  store.kept_vectors.reset();
  store.kept_progress.reset();
}

EngineResult<void> reset_cache(NotebookStore& store) {
  // The connection must be gone first: an open file cannot be removed on some systems, and on
  // others SQLite would go on writing to the deleted one.
  close_cache(store);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path path = store.root / (std::string("search.sqlite3") + suffix);
    std::error_code error;
    // remove returns false without an error for a file that is not there, so a missing log or
    // index is no failure. A real failure returns early, before the scan is restarted.
    if (!fs::remove(path, error) && error && error != std::errc::no_such_file_or_directory) {
      return engine_failure(EngineError::Io, "remove " + path.string() + ": " + error.message());
    }
  }
  return restart_scan_and_forget_errors(store.db);
}

CaptureInterrupt::CaptureInterrupt(sql::Connection& connection, std::uint64_t generation)
    : connection_(connection), generation_(generation) {
  // SQLite polls about every 1000 virtual machine steps and keeps the pointer to generation_, so
  // this object must stay in place while statements run. A connection has a single progress
  // handler: a second CaptureInterrupt on it would replace this one, and its end would leave none.
  sqlite3_progress_handler(connection_.handle(), 1000, interrupt_on_capture, &generation_);
}

CaptureInterrupt::~CaptureInterrupt() { sqlite3_progress_handler(connection_.handle(), 0, nullptr, nullptr); }

bool is_unreadable_cache(const EngineError& error) {
  if (error.variant != EngineError::Database) return false;
  // A wrong key gives SQLITE_NOTADB just as a damaged first page does, so the two cannot be told
  // apart here.
  const int primary = error.sqlite_code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

}  // namespace zelvan::search

namespace zelvan::semantic {

EngineResult<void> ensure_tables(sql::Connection& cache) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(/*deferrable=*/true));
  {
    // Lives only for the inner block, so the handler is removed before the closing gate check.
    search::CaptureInterrupt interrupt(cache, gate.generation());
    ZV_TRY(sql::execute_batch(cache, search::kSemanticTables));
    const std::optional<std::string> epoch = core::new_id();
    if (!epoch) return engine_failure(EngineError::RandomUnavailable);
    // A new id is drawn on each call, but OR IGNORE keeps the first one stored; the epoch thus
    // lasts as long as the cache file.
    ZV_TRY(sql::execute(cache, "INSERT OR IGNORE INTO metadata VALUES('semantic_epoch',?1)", {*epoch}));
    // Counting and creating the triggers share one transaction, so no entry can be added in
    // between and missed by both.
    ZV_TRY(sql::in_transaction(cache, sql::Begin::Deferred, [&]() -> EngineResult<void> {
      // This row also serves as the mark that counting was done; semantic_oversized is written in
      // the same transaction.
      ZV_TRY_ASSIGN(const auto counted, sql::query_row<bool>(
                                            cache, "SELECT EXISTS(SELECT 1 FROM metadata WHERE name='semantic_eligible')", {}));
      if (!std::get<0>(counted)) {
        ZV_TRY(sql::execute(cache,
                            "INSERT INTO metadata SELECT 'semantic_eligible',count(*) FROM entries WHERE "
                            "length(CAST(body AS BLOB)) BETWEEN 1 AND ?1",
                            {search::kLargestEmbeddedBody}));
        ZV_TRY(sql::execute(cache,
                            "INSERT INTO metadata SELECT 'semantic_oversized',count(*) FROM entries WHERE "
                            "length(CAST(body AS BLOB))>?1",
                            {search::kLargestEmbeddedBody}));
      }
      ZV_TRY(sql::execute_batch(cache, search::kCountTriggers));
      return gate.check();
    }));
    // Four tables times three events make twelve triggers, such as
    // semantic_revision_entries_INSERT. An interrupted run may leave only some of them, and the
    // next open adds the rest. They fire per row, so deleting five documents raises the revision
    // by five.
    for (const std::string_view table : search::kRevisionTables) {
      for (const std::string_view event : search::kEvents) {
        const std::string name = "semantic_revision_" + std::string(table) + "_" + std::string(event);
        ZV_TRY(sql::execute_batch(
            cache, sql::Sql::assembled("CREATE TRIGGER IF NOT EXISTS " + name + " AFTER " + std::string(event) +
                                       " ON " + std::string(table) +
                                       " BEGIN UPDATE metadata SET value=CAST(value AS INTEGER)+1 WHERE "
                                       "name='semantic_revision'; END;")));
      }
    }
  }
  // Catches a capture that began after the last statement, when no handler was left to notice it.
  return gate.check();
}

}  // namespace zelvan::semantic
