// A page-sealing layer under SQLite for the search cache: every page of
// the database file and every page image of its write-ahead log is
// encrypted and authenticated with XChaCha20-Poly1305 under a 32-byte key.
//
// Each 4096-byte page keeps its last 40 bytes free for the layer (SQLite's
// reserved bytes): a fresh random 24-byte nonce and the 16-byte tag. The
// associated data binds the page number (and, in the log, the salts of
// the log's header), so pages cannot be swapped or replayed elsewhere. SQLite always
// sees those 40 bytes as zeros, which keeps the log's checksums stable.
//
// The key is handed over with the pragma "key" (x'<64 hex digits>') before
// the first read; "cipher_version" names the layer and
// "cipher_memory_security" is accepted (buffers are always wiped). A page
// that does not open under the key reads as SQLITE_NOTADB when it is the
// first page and SQLITE_CORRUPT otherwise; a damaged log frame met while the
// log is recovered ends the log there, as a torn write does. A rollback
// journal (only opened while a new file switches to the log, before it holds
// a page) is kept in memory; other temporary files are refused, as the
// connection keeps its temporary data in memory.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "sql/statement.h"

namespace zelvan::sealed_sqlite {

inline constexpr std::string_view kVfsName = "zelvan-sealed";
inline constexpr std::string_view kCipherVersion = "zelvan-sealed-pages 1";
inline constexpr int kPageSize = 4096;
inline constexpr int kNonceBytes = 24;
inline constexpr int kTagBytes = 16;
inline constexpr int kReserveBytes = kNonceBytes + kTagBytes;

// Opens (creating when missing) the database at `path` through the layer,
// with extended result codes on, and asks SQLite to leave the reserved
// bytes free on every page. Nothing is read until the first statement.
sql::SqlResult<sql::Connection> open_sealed(const std::filesystem::path& path);

}  // namespace zelvan::sealed_sqlite
