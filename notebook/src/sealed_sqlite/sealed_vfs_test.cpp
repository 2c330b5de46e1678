/*
 * Exercises the page-sealing layer through ordinary SQL: databases are written, copied or damaged
 * inside a temporary folder, then opened again through the layer. open_keyed hands over the key
 * before any setting that reads the file, and make_database builds on it to leave a closed,
 * checkpointed database. Automatic checkpoints are off, so rows stay in the log until a test asks
 * for a checkpoint or the last connection closes. Raw damage goes through flip_byte, and code_of
 * reduces the resulting error to SQLite's primary code.
 */
#include "sealed_sqlite/sealed_vfs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sql/run.h"
#include "store/testing/notebook_fixture.h"

namespace zelvan::sealed_sqlite {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempFolder;

constexpr const char* kSecret = "kumquat-zebra-ledger";

// The doubled quotes make the whole x'...' form one SQL string literal. Two hex digits make a
// byte, so 'a' gives a key of 32 bytes of 0xaa.
std::string key_pragma(char digit) { return "PRAGMA key='x''" + std::string(64, digit) + "''';"; }

// Opens through the layer, keys and sets the connection up as the cache does.
sql::SqlResult<sql::Connection> open_keyed(const fs::path& path, char digit = 'a') {
  ZV_TRY_ASSIGN(sql::Connection db, open_sealed(path));
  ZV_TRY(sql::execute_batch(db, sql::Sql::assembled(key_pragma(digit))));
  // Switching to WAL reads the file, so a wrong key or a damaged first page already fails here and
  // not at the caller's first query.
  ZV_TRY(sql::execute_batch(db, "PRAGMA temp_store=MEMORY; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                                "PRAGMA wal_autocheckpoint=0;"));
  return db;
}

// Extended codes carry the primary code in their low byte: 267 (SQLITE_CORRUPT_VTAB) & 0xff gives
// 11, SQLITE_CORRUPT.
int code_of(const sql::SqlError& error) { return error.code & 0xff; }

// Covers the half-open range [from, to). Outside an explicit transaction each insert is a commit
// of its own, which the log tests count on.
void write_rows(sql::Connection& db, int from, int to) {
  for (int i = from; i < to; ++i) {
    ASSERT_TRUE(sql::execute(db, "INSERT INTO t(body) VALUES(?1)", {std::string(kSecret) + " " + std::to_string(i)}));
  }
}

std::int64_t row_count(sql::Connection& db) {
  return std::get<0>(*sql::query_row<std::int64_t>(db, "SELECT count(*) FROM t", {}));
}

void flip_byte(const fs::path& path, std::int64_t offset) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(offset);
  char c = 0;
  file.read(&c, 1);
  c = static_cast<char>(c ^ 0x5a);
  // Reading moved the position on by one, so it is set back before the write; a stream also needs
  // a seek between reading and writing. XOR with a nonzero value guarantees a changed byte.
  file.seekp(offset);
  file.write(&c, 1);
}

class SealedVfsTest : public ::testing::Test {
 protected:
  void make_database(int rows) {
    auto db = open_keyed(path_);
    ASSERT_TRUE(db) << db.error().describe();
    ASSERT_TRUE(sql::execute_batch(*db, "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT NOT NULL);"));
    write_rows(*db, 0, rows);
  }

  TempFolder folder_{"sealed"};
  // Initialised from folder_, so it has to stay declared after it.
  fs::path path_ = folder_ / "cache.sqlite3";
};

TEST_F(SealedVfsTest, RoundTripReopensEveryRowAndAnswersTheCipherPragmas) {
  make_database(300);
  auto db = open_keyed(path_);
  ASSERT_TRUE(db);
  EXPECT_EQ(row_count(*db), 300);
  EXPECT_EQ(sql::query_texts(*db, "PRAGMA cipher_version")->at(0), kCipherVersion);
  EXPECT_EQ(std::get<0>(*sql::query_row<std::int64_t>(*db, "PRAGMA page_size", {})), kPageSize);
  EXPECT_EQ(fs::file_size(path_) % kPageSize, 0u);
}

TEST_F(SealedVfsTest, NoFileHoldsTheTextInTheClearWithTheLogFullOrCheckpointed) {
  auto db = open_keyed(path_);
  ASSERT_TRUE(db);
  ASSERT_TRUE(sql::execute_batch(*db, "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT NOT NULL);"));
  write_rows(*db, 0, 200);
  ASSERT_GT(fs::file_size(folder_ / "cache.sqlite3-wal"), 0u);
  // The connection is still open here, so the log has not been folded into the database file and
  // removed.
  for (const char* name : {"cache.sqlite3", "cache.sqlite3-wal", "cache.sqlite3-shm"}) {
    EXPECT_EQ(read_file(folder_ / name).find(kSecret), std::string::npos) << name;
    EXPECT_EQ(read_file(folder_ / name).find("CREATE TABLE"), std::string::npos) << name;
  }
  ASSERT_TRUE(sql::execute_batch(*db, "PRAGMA wal_checkpoint(TRUNCATE);"));
  EXPECT_EQ(read_file(path_).find(kSecret), std::string::npos);
  EXPECT_EQ(read_file(path_).find("SQLite format"), std::string::npos);
}

// A transaction larger than the page cache spills pages into the log
// before it commits; those frames carry no salts until the commit rewrites
// their checksums, and must still read back after it and after a reopen.
TEST_F(SealedVfsTest, TransactionLargerThanThePageCacheReadsBack) {
  {
    // A cache of 64 KiB holds about sixteen 4096-byte pages, far fewer than 3000 rows touch. The
    // inner block closes this connection, so that the second check reads from a fresh one.
    auto db = open_keyed(path_);
    ASSERT_TRUE(db);
    ASSERT_TRUE(sql::execute_batch(*db, "PRAGMA cache_size=-64; CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT "
                                        "NOT NULL); BEGIN;"));
    write_rows(*db, 0, 3000);
    ASSERT_TRUE(sql::execute_batch(*db, "UPDATE t SET body=body||'!' WHERE id%7=0; COMMIT;"));
    const auto check = sql::query_texts(*db, "PRAGMA integrity_check");
    ASSERT_TRUE(check) << check.error().describe();
    EXPECT_EQ(check->at(0), "ok");
  }
  auto db = open_keyed(path_);
  ASSERT_TRUE(db);
  const auto check = sql::query_texts(*db, "SELECT count(*)||':'||sum(body LIKE '%!') FROM t");
  ASSERT_TRUE(check) << check.error().describe();
  // Ids run from 1 to 3000 and 428 * 7 = 2996 is the last multiple of seven, so 428 rows end in
  // '!'.
  EXPECT_EQ(check->at(0), "3000:428");
}

TEST_F(SealedVfsTest, WrongKeyOrNoKeyReadsAsNotADatabase) {
  make_database(10);
  for (const bool keyed : {true, false}) {
    // Uses open_sealed directly because open_keyed would fail in its settings and return no
    // connection to query.
    auto db = open_sealed(path_);
    ASSERT_TRUE(db);
    if (keyed) {
      ASSERT_TRUE(sql::execute_batch(*db, sql::Sql::assembled(key_pragma('b'))));
    }
    auto read = sql::query_row<std::int64_t>(*db, "SELECT count(*) FROM t", {});
    ASSERT_FALSE(read);
    EXPECT_EQ(code_of(read.error()), SQLITE_NOTADB) << read.error().describe();
  }
  // The failed attempts must leave the file as it was, so the right key still finds all ten rows.
  auto right = open_keyed(path_);
  ASSERT_TRUE(right);
  EXPECT_EQ(row_count(*right), 10);
}

TEST_F(SealedVfsTest, MalformedKeyIsRefused) {
  auto db = open_sealed(path_);
  ASSERT_TRUE(db);
  // One text lacks the x'...' form, the other has it but holds three digits where 64 are needed.
  for (const char* text : {"PRAGMA key='secret';", "PRAGMA key='x''abc''';"}) {
    EXPECT_FALSE(sql::execute_batch(*db, sql::Sql::assembled(text))) << text;
  }
}

struct DamageCase {
  const char* name;
  std::int64_t offset;  // into the checkpointed database file
  int code;
};

class DamageTest : public SealedVfsTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamageTest, FlippedByteIsReportedNotRead) {
  make_database(400);
  ASSERT_GT(fs::file_size(path_), 3u * kPageSize);
  flip_byte(path_, GetParam().offset);
  // The first page is read by the settings already; a later one by the query.
  auto db = open_keyed(path_);
  if (!db) {
    EXPECT_EQ(code_of(db.error()), GetParam().code) << db.error().describe();
    return;
  }
  // Summing the lengths makes SQLite visit the rows on every leaf page, including the damaged one.
  auto read = sql::query_row<std::int64_t>(*db, "SELECT sum(length(body)) FROM t", {});
  ASSERT_FALSE(read);
  EXPECT_EQ(code_of(read.error()), GetParam().code) << read.error().describe();
}

// The reserved 40 bytes end each page, nonce first. Offset 4095 is the last tag byte of page 1; 3
// * 4096 - 30 = 12258 lies in page 3, 30 bytes before its end and so inside the nonce, which
// covers the bytes 40 to 17 before the end.
INSTANTIATE_TEST_SUITE_P(Pages, DamageTest,
                         ::testing::Values(DamageCase{"FirstPageBody", 200, SQLITE_NOTADB},
                                           DamageCase{"FirstPageTag", kPageSize - 1, SQLITE_NOTADB},
                                           DamageCase{"LaterPageBody", 2 * kPageSize + 100, SQLITE_CORRUPT},
                                           DamageCase{"LaterPageNonce", 3 * kPageSize - 30, SQLITE_CORRUPT}),
                         [](const auto& info) { return std::string(info.param.name); });

// What is on disk at any moment, database and log, reopens whole.
TEST_F(SealedVfsTest, CrashCopyOfDatabaseAndLogReopensWhole) {
  auto db = open_keyed(path_);
  ASSERT_TRUE(db);
  ASSERT_TRUE(sql::execute_batch(*db, "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT NOT NULL);"));
  write_rows(*db, 0, 50);
  // Rows 0 to 49 move to the database file; the 70 written next bring the total to 120 only if the
  // log is replayed.
  ASSERT_TRUE(sql::execute_batch(*db, "PRAGMA wal_checkpoint(PASSIVE);"));
  write_rows(*db, 50, 120);  // these live only in the log
  const fs::path copy = folder_ / "copy";
  fs::create_directories(copy);
  fs::copy_file(path_, copy / "cache.sqlite3");
  // The log must keep the database's name plus "-wal" for SQLite to find it. The -shm index is not
  // copied; SQLite rebuilds it from the log.
  fs::copy_file(folder_ / "cache.sqlite3-wal", copy / "cache.sqlite3-wal");

  auto reopened = open_keyed(copy / "cache.sqlite3");
  ASSERT_TRUE(reopened);
  EXPECT_EQ(row_count(*reopened), 120);
  EXPECT_EQ(std::get<0>(*sql::query_row<std::string>(*reopened, "PRAGMA integrity_check", {})), "ok");
}

// A damaged frame ends the log where it is, as a torn write would.
TEST_F(SealedVfsTest, DamagedLogFrameDropsItAndWhatFollows) {
  auto db = open_keyed(path_);
  ASSERT_TRUE(db);
  ASSERT_TRUE(sql::execute_batch(*db, "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT NOT NULL);"));
  // Empties the log, so the first insert below becomes its first frame.
  ASSERT_TRUE(sql::execute_batch(*db, "PRAGMA wal_checkpoint(TRUNCATE);"));
  write_rows(*db, 0, 3);  // three commits, one frame each
  const fs::path copy = folder_ / "copy";
  fs::create_directories(copy);
  fs::copy_file(path_, copy / "cache.sqlite3");
  fs::copy_file(folder_ / "cache.sqlite3-wal", copy / "cache.sqlite3-wal");
  const std::int64_t frame = 24 + kPageSize;
  // The log header takes 32 bytes and a frame 24 + 4096 = 4120, so the third frame starts at 8272,
  // its page at 8296, and the flipped byte is at 8796. The first two commits stay readable.
  flip_byte(copy / "cache.sqlite3-wal", 32 + 2 * frame + 24 + 500);  // inside the third commit's page

  auto reopened = open_keyed(copy / "cache.sqlite3");
  ASSERT_TRUE(reopened);
  EXPECT_EQ(row_count(*reopened), 2);
}

}  // namespace
}  // namespace zelvan::sealed_sqlite
