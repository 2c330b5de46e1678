/*
 * Opens SQLite databases and lends out compiled statements, reused by text. `prepare` first takes
 * an idle statement from the connection's cache and compiles through `compile_next` only on a
 * miss; dropping a `Statement` gives its handle back. The cache is shared between a connection and
 * its statements, so a statement may outlive the connection: closing marks the cache closed, and
 * handles returned later are finalized instead of kept. Nothing here locks, so a connection and
 * its statements must not be used from two threads at once.
 */
#include "sql/statement.h"

#include <sqlite3.h>

#include <cctype>
#include <climits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sql/internal.h"
#include "sql/run.h"

namespace zelvan::sql {

namespace detail {

// The idle statements compiled from one text.
struct CachedText {
  std::vector<sqlite3_stmt*> idle;
};

class StatementCache {
 public:
  // Idle statements kept per connection, over all texts; a statement
  // dropped beyond that is finalized.
  static constexpr std::size_t kMaxIdle = 256;

  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { close(); }

  CachedText* find(std::string_view text) {
    const auto found = texts_.find(text);
    return found == texts_.end() ? nullptr : &found->second;
  }

  // Entries are never erased while the cache lives, so the pointer stays valid.
  CachedText* add(std::string_view text) { return &texts_.try_emplace(std::string(text)).first->second; }

  // A taken handle leaves the idle list, so two live statements of one text never share a handle:
  // the second finds the list empty and is compiled separately.
  sqlite3_stmt* take(CachedText& text) {
    if (text.idle.empty()) return nullptr;
    sqlite3_stmt* handle = text.idle.back();
    text.idle.pop_back();
    --idle_;
    return handle;
  }

  void give_back(CachedText& text, sqlite3_stmt* handle) {
    // A reset ends the run but keeps the bound values, so the bindings need a call of their own.
    sqlite3_reset(handle);
    sqlite3_clear_bindings(handle);
    // The limit counts idle statements over all texts; those in use are not counted, so more than
    // 256 may exist at once.
    if (closed_ || idle_ >= kMaxIdle) {
      sqlite3_finalize(handle);
      return;
    }
    text.idle.push_back(handle);
    ++idle_;
  }

  // Finalizes every idle statement; statements still in use are finalized
  // when their users drop them.
  void close() {
    // The entries themselves stay, only their lists are emptied: statements still in use hold
    // pointers to them.
    for (auto& entry : texts_) {
      for (sqlite3_stmt* handle : entry.second.idle) sqlite3_finalize(handle);
      entry.second.idle.clear();
    }
    idle_ = 0;
    closed_ = true;
  }

 private:
  // Lets a lookup hash a `string_view` directly, without building a `std::string` for each
  // `prepare`.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  // The map's nodes do not move on a rehash, which keeps the `CachedText` pointers held by
  // statements valid as texts are added.
  std::unordered_map<std::string, CachedText, TextHash, std::equal_to<>> texts_;
  std::size_t idle_ = 0;
  bool closed_ = false;
};

}  // namespace detail

Connection::Connection(Connection&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The old database is closed before its handle is overwritten, or it would leak.
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  // Idle statements would keep the database open as a zombie.
  if (cache_) cache_->close();
  cache_.reset();
  // With statements still in use, this call succeeds and SQLite defers the real close until the
  // last of them is finalized. A null handle, as in a moved-from connection, is a no-op.
  sqlite3_close_v2(handle_);
  handle_ = nullptr;
}

const std::shared_ptr<detail::StatementCache>& Connection::statement_cache() {
  // Made on first use, so a connection that never prepares anything has no cache.
  if (!cache_) cache_ = std::make_shared<detail::StatementCache>();
  return cache_;
}

SqlResult<Connection> open_connection(std::string_view path, OpenOptions options) {
  // `c_str()` would end at the NUL and SQLite would open a file with a shorter name.
  if (path.find('\0') != std::string_view::npos) {
    return core::fail(SqlError::database(SQLITE_CANTOPEN, "database path holds a NUL byte"));
  }
  const std::string name(path);
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (options.create) flags |= SQLITE_OPEN_CREATE;
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &handle, flags, nullptr);
  // SQLite usually hands back a handle even when the open fails; it carries
  // the message and must be closed all the same.
  Connection connection(handle);
  if (rc != SQLITE_OK) {
    // The handle is null when SQLite could not allocate one; then only the code's general text is
    // available.
    return core::fail(SqlError::database(rc, handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc)));
  }
  // Set before the remaining calls so that their failures already carry extended codes.
  if (options.extended_result_codes) sqlite3_extended_result_codes(handle, 1);
  if (const int busy = sqlite3_busy_timeout(handle, 5000); busy != SQLITE_OK) {
    return core::fail(detail::connection_failure(handle, busy));
  }
  ZV_TRY(execute_batch(connection, "PRAGMA recursive_triggers=OFF;"));
  return connection;
}

std::size_t longest_database_path() {
  // The room SQLite keeps beyond a database's name for "-journal".
  constexpr int kJournalSuffix = 8;
  const sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  // An `mxPathname` of 512 would give 504; without a default VFS, or with too small a limit, the
  // answer is 0.
  return vfs && vfs->mxPathname > kJournalSuffix ? static_cast<std::size_t>(vfs->mxPathname - kJournalSuffix) : 0;
}

std::string file_uri(const std::filesystem::path& path, std::string_view parameters) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  // Bytes are read as unsigned so that the shift below yields an index from 0 to 15 even for
  // non-ASCII bytes. A space (0x20) becomes "%20", and "?" (0x3F) becomes "%3F", so it cannot
  // start the query early.
  for (const unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 15]);
    }
  }
  return uri + "?" + std::string(parameters);
}

SqlResult<void> set_checkpoint_on_close(Connection& connection, bool checkpoint) {
  int now_off = -1;
  const int rc =
      sqlite3_db_config(connection.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, checkpoint ? 0 : 1, &now_off);
  if (rc != SQLITE_OK) return core::fail(detail::connection_failure(connection.handle(), rc));
  return {};
}

Statement::Statement(sqlite3_stmt* handle, std::shared_ptr<detail::StatementCache> home, detail::CachedText* text)
    : handle_(handle), home_(std::move(home)), text_(text) {}

Statement::Statement(Statement&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      home_(std::move(other.home_)),
      text_(std::exchange(other.text_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    drop();
    handle_ = std::exchange(other.handle_, nullptr);
    home_ = std::move(other.home_);
    text_ = std::exchange(other.text_, nullptr);
  }
  return *this;
}

Statement::~Statement() { drop(); }

sqlite3_stmt* Statement::release() {
  // Without its home the statement can no longer return the handle to the cache, so the caller is
  // its sole owner.
  home_.reset();
  text_ = nullptr;
  return std::exchange(handle_, nullptr);
}

void Statement::drop() {
  sqlite3_stmt* handle = std::exchange(handle_, nullptr);
  if (handle != nullptr && home_ && text_ != nullptr) {
    // `text_` points into the cache, so `home_` must be held until this call returns; it may be
    // the last owner.
    home_->give_back(*text_, handle);
  } else {
    sqlite3_finalize(handle);
  }
  home_.reset();
  text_ = nullptr;
}

namespace detail {

SqlError connection_failure(sqlite3* handle, int rc) { return SqlError::database(rc, sqlite3_errmsg(handle)); }

SqlResult<Compiled> compile_next(sqlite3* handle, const char* text, std::size_t length, unsigned flags) {
  // SQLite takes the length as an `int`; a larger one would turn negative in the cast, and SQLite
  // would then read up to a NUL.
  if (length > static_cast<std::size_t>(INT_MAX) - 1) {
    return core::fail(SqlError::database(SQLITE_TOOBIG, {}));
  }
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(handle, text, static_cast<int>(length), flags, &raw, &tail);
  Statement statement(raw);
  // The message is read before any other call on the handle can replace it.
  if (rc != SQLITE_OK) return core::fail(connection_failure(handle, rc));
  // The offset just past the first statement: for "SELECT 1; SELECT 2" it is 9, and `prepare`
  // compiles the rest from there.
  const std::size_t used = tail ? static_cast<std::size_t>(tail - text) : length;
  return Compiled{std::move(statement), used};
}

}  // namespace detail

SqlResult<Statement> prepare(Connection& connection, Sql sql) {
  const std::string_view text = sql.text();
  const auto& cache = connection.statement_cache();
  detail::CachedText* cached = cache->find(text);
  if (cached != nullptr) {
    if (sqlite3_stmt* handle = cache->take(*cached)) return Statement(handle, cache, cached);
  }
  ZV_TRY_ASSIGN(detail::Compiled first, detail::compile_next(connection.handle(), text.data(), text.size(),
                                                             SQLITE_PREPARE_PERSISTENT));
  // SQLite reports success with a null handle for a text of only blanks or comments.
  if (!first.statement.handle()) {
    return core::fail(SqlError::database(SQLITE_MISUSE, "statement text holds no statement"));
  }
  // The rest may hold only blanks, comments and empty statements; SQLite
  // skips all of those when it compiles the rest, so one look suffices.
  if (first.used < text.size()) {
    ZV_TRY_ASSIGN(detail::Compiled rest, detail::compile_next(connection.handle(), text.data() + first.used,
                                                              text.size() - first.used));
    if (rest.statement.handle()) return core::fail(SqlError::multiple_statements());
  }
  // The text is entered only after both checks pass, so refused texts leave no entry behind.
  if (cached == nullptr) cached = cache->add(text);
  return Statement(first.statement.release(), cache, cached);
}

// An rvalue reference alone ends nothing; moving into a local makes its destructor run here.
void finalize(Statement&& statement) { Statement done(std::move(statement)); }

}  // namespace zelvan::sql
