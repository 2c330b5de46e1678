#include "store/notebook_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cerrno>
#include <system_error>

#include "json/parse.h"
#include "json/write.h"
#include "platform/free_space.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "store/statements.h"
#include "vault/sealed_json.h"

namespace zelvan {

RootLock& RootLock::operator=(RootLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

RootLock::~RootLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the description releases the lock
}

namespace store {
namespace {

namespace fs = std::filesystem;

core::Unexpected<EngineError> io_failure(const std::string& what, int error_number) {
  return engine_failure(EngineError::Io, what + ": " + std::generic_category().message(error_number));
}

EngineResult<RootLock> take_root_lock(const fs::path& root) {
  const fs::path path = root / "vault.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return io_failure("open vault.lock", errno);
  RootLock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return engine_failure(EngineError::AlreadyOpen);
  return lock;
}

EngineResult<void> touch_database(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return io_failure("open notebook.sqlite3", errno);
  ::close(fd);
  return {};
}

constexpr sql::Sql kCreateNotebook(
    "CREATE TABLE meta(name TEXT PRIMARY KEY, payload BLOB NOT NULL);"
    "CREATE TABLE notes(id TEXT PRIMARY KEY, version INTEGER NOT NULL, payload BLOB NOT NULL);"
    "CREATE TABLE audio(note_id TEXT NOT NULL REFERENCES notes(id) ON DELETE CASCADE, "
    "sequence INTEGER NOT NULL, payload BLOB NOT NULL, PRIMARY KEY(note_id, sequence));"
    "PRAGMA user_version = 1;"
    "PRAGMA application_id = 1515605570;");

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

EngineResult<void> create_notebook(sql::Connection& db, const vault::Vault& vault, const NotebookConfig& config) {
  return sql::in_transaction(db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    ZV_TRY(sql::execute_batch(db, kCreateNotebook));
    ZV_TRY_ASSIGN(const auto check, vault::seal_payload(vault, "check", bytes_of(kKeyCheckText)));
    ZV_TRY(sql::execute(db, sql::Sql("INSERT INTO meta VALUES ('check', ?1)"), {check}));
    auto text = core::json::write(notebook_config_to_json(config));
    if (!text) return engine_failure(EngineError::Json, "configuration not writable");
    ZV_TRY_ASSIGN(const auto sealed, vault::seal_record(vault, "config", *text));
    ZV_TRY(sql::execute(db, sql::Sql("INSERT INTO meta VALUES ('config', ?1)"), {sealed}));
    return {};
  });
}


}  // namespace

EngineResult<void> delete_plain_files(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) return {};
    return engine_failure(EngineError::Io, "list " + folder.string() + ": " + error.message());
  }
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const auto status = it->symlink_status(error);
    if (error) return engine_failure(EngineError::Io, error.message());
    if (!fs::is_regular_file(status)) continue;  // folders and links stay
    if (!fs::remove(it->path(), error) && error) {
      return engine_failure(EngineError::Io, "remove " + it->path().string() + ": " + error.message());
    }
  }
  if (error) return engine_failure(EngineError::Io, "list " + folder.string() + ": " + error.message());
  return {};
}

EngineResult<void> require_free_space(const NotebookStore& store) {
  const auto free = core::platform::free_bytes(store.root);
  if (!free) return engine_failure(EngineError::Io, "free space under the notebook root is unreadable");
  if (*free < store.config.minimum_free_storage_bytes) return engine_failure(EngineError::StoragePressure);
  return {};
}

EngineResult<void> cleanup_scratch(NotebookStore& store) { return delete_plain_files(store.root / "scratch"); }

namespace {

// Whether this process may not write the root: its folder (or, while it is
// not there yet, the nearest folder above it) or a file of the notebook in
// it refuses writing. Asks the system only; writes nothing.
bool refuses_writing(const fs::path& root) {
  const auto refused = [](const fs::path& path) {
    return ::access(path.c_str(), W_OK) != 0 && (errno == EROFS || errno == EACCES || errno == EPERM);
  };
  std::error_code error;
  fs::path folder = root;
  while (!fs::exists(folder, error) && folder.has_relative_path()) folder = folder.parent_path();
  if (refused(folder)) return true;
  for (const char* name : {"vault.lock", "notebook.sqlite3", "notebook.sqlite3-wal", "notebook.sqlite3-shm"}) {
    if (fs::exists(root / name, error) && refused(root / name)) return true;
  }
  return false;
}

// Below this much free space a disk that fails the open is full: too little
// for the files that an open writes beside the database (its index of the
// write-ahead log alone takes 32 KiB) and for the log's first pages.
constexpr std::uint64_t kFullDiskBytes = std::uint64_t{1} << 20;

// Whether a failure of the open comes from a disk without room: SQLite said
// so, or the disk that holds the root (or the nearest folder above it while
// the root is not there) has almost no free space left.
bool disk_full(const fs::path& root, const EngineError& error) {
  if ((error.sqlite_code & 0xff) == SQLITE_FULL) return true;
  std::error_code missing;
  fs::path folder = root;
  while (!fs::exists(folder, missing) && folder.has_relative_path()) folder = folder.parent_path();
  const auto free = core::platform::free_bytes(folder);
  return free && *free < kFullDiskBytes;
}

// Whether the notebook's check row, read on a connection that writes
// nothing (not even the index of the write-ahead log, which it reads from
// the log itself), refuses the key. False when it cannot be read so.
bool refuses_key_reading_only(const fs::path& database, const vault::Vault& vault) {
  auto db = sql::open_connection(sql::file_uri(database, "mode=ro&readonly_shm=1"));
  if (!db) return false;
  (void)sql::set_checkpoint_on_close(*db, false);
  auto sealed_check = query_check_payload(*db);
  if (!sealed_check) return false;
  auto check = vault::open_payload(vault, "check", *sealed_check);
  return !check || std::string_view(reinterpret_cast<const char*>(check->data()), check->size()) != kKeyCheckText;
}

constexpr std::string_view kDatabaseName = "notebook.sqlite3";

// The bytes of the root's full path as SQLite will see it: absolute, its
// links resolved as far as it exists, without a trailing separator.
std::size_t full_path_bytes(const fs::path& root) {
  std::error_code error;
  fs::path full = fs::absolute(root, error);
  if (!error) {
    fs::path resolved = fs::weakly_canonical(full, error);
    full = error ? full.lexically_normal() : std::move(resolved);
  }
  std::string text = error ? root.string() : full.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text.size();
}

// SQLite cannot open the database of a root whose path is too long; the
// refusal comes before anything is made in it.
EngineResult<void> require_short_root(const fs::path& root) {
  const std::size_t bytes = full_path_bytes(root);
  const std::size_t limit = longest_root_path();
  if (bytes <= limit) return {};
  EngineError refused(EngineError::Io, "the notebook folder's path is " + std::to_string(bytes) +
                                           " bytes long; the notebook database takes at most " +
                                           std::to_string(limit));
  refused.cause = kCausePathTooLong;
  return core::Unexpected<EngineError>{std::move(refused)};
}

EngineResult<std::unique_ptr<NotebookStore>> open_writable_store(const fs::path& root, const NotebookKey& key,
                                                                 const NotebookConfig& requested,
                                                                 const Preparation& prepare) {
  ZV_TRY(require_short_root(root));
  std::error_code error;
  fs::create_directories(root, error);
  if (error) return engine_failure(EngineError::Io, "create root: " + error.message());

  auto store = std::make_unique<NotebookStore>();
  store->root = root;
  ZV_TRY_ASSIGN(store->lock, take_root_lock(root));

  const fs::path database = root / kDatabaseName;
  ZV_TRY(touch_database(database));
  store->vault.emplace(key, requested.max_object_bytes, requested.compression_level);
  // A write-ahead log that a process left when it was killed stays as it is
  // until the key is proved: a wrong key is refused before anything opens
  // the database for writing, and a connection that could not tell closes
  // without folding the log into the database and removing it. Without such
  // a log, closing removes only the empty log the connection made.
  std::error_code no_log;
  const bool log_left = fs::file_size(root / "notebook.sqlite3-wal", no_log) > 0 && !no_log;
  if (log_left && refuses_key_reading_only(database, *store->vault)) {
    return engine_failure(EngineError::AuthenticationFailed);
  }
  ZV_TRY_ASSIGN(store->db, sql::open_connection(database.string()));
  sql::Connection& db = store->db;
  if (log_left) ZV_TRY(sql::set_checkpoint_on_close(db, false));

  ZV_TRY_ASSIGN(const std::int64_t user_version, query_user_version(db));
  if (user_version > 2 || user_version < 0) return engine_failure(EngineError::UnsupportedVersion);
  if (user_version == 0) {
    ZV_TRY_ASSIGN(const std::int64_t tables, query_table_count(db));
    if (tables != 0) return engine_failure(EngineError::UnsupportedVersion);
    ZV_TRY(create_notebook(db, *store->vault, requested));
  }

  ZV_TRY_ASSIGN(const std::int64_t application, query_application_id(db));
  if (application != kApplicationId) return engine_failure(EngineError::UnsupportedVersion);

  ZV_TRY_ASSIGN(const sql::Bytes sealed_check, query_check_payload(db));
  ZV_TRY_ASSIGN(const auto check, vault::open_payload(*store->vault, "check", sealed_check));
  if (std::string_view(reinterpret_cast<const char*>(check.data()), check.size()) != kKeyCheckText) {
    return engine_failure(EngineError::AuthenticationFailed);
  }
  if (log_left) ZV_TRY(sql::set_checkpoint_on_close(db, true));

  ZV_TRY_ASSIGN(const sql::Bytes sealed_config, query_config_payload(db));
  ZV_TRY_ASSIGN(const auto config_bytes, vault::open_payload(*store->vault, "config", sealed_config));
  auto config_value = core::json::parse(
      std::string_view(reinterpret_cast<const char*>(config_bytes.data()), config_bytes.size()));
  if (!config_value) return engine_failure(EngineError::Json, config_value.error().detail);
  auto stored = read_notebook_config(*config_value);
  if (!stored) return engine_failure(EngineError::Json, stored.error().detail);
  ZV_TRY(validate_config(*stored));
  store->config = *stored;
  store->vault.emplace(key, stored->max_object_bytes, stored->compression_level);

  ZV_TRY(sql::execute_batch(db, sql::Sql("PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL; "
                                         "PRAGMA synchronous=FULL; PRAGMA secure_delete=ON;")));
  ZV_TRY(prepare(*store));
  return store;
}

}  // namespace

std::size_t longest_root_path() { return sql::longest_database_path() - 1 - kDatabaseName.size(); }

EngineResult<std::unique_ptr<NotebookStore>> open_store(const std::string& root_text, const NotebookKey& key,
                                                        const NotebookConfig& requested, const Preparation& prepare) {
  ZV_TRY(validate_config(requested));
  const fs::path root(root_text);
  auto store = open_writable_store(root, key, requested, prepare);
  // A folder that cannot be written fails the open wherever it is first
  // met, as a file or a database failure: either way the key and the
  // notebook are not at fault, and the user interface says so.
  if (!store && store.error().cause.empty() &&
      (store.error() == EngineError::Io || store.error() == EngineError::Database)) {
    if (refuses_writing(root)) {
      store.error().cause = kCauseReadOnlyFolder;
    } else if (disk_full(root, store.error())) {
      store.error().cause = kCauseStorageFull;
    }
  }
  return store;
}

}  // namespace store
}  // namespace zelvan
