#include "sealed_sqlite/sealed_vfs.h"

#include <sodium.h>
#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>

#include "platform/random.h"
#include "text/secure.h"

namespace zelvan::sealed_sqlite {
namespace {

// The rest of the page is the reserve, which SQLite leaves free of content. It holds the nonce
// followed by the tag, so it must be at least as large as both together.
constexpr int kSealedBytes = kPageSize - kReserveBytes;  // the encrypted part of a page
// The sizes and offsets of the log are those of SQLite's file format: a 32-byte header with its
// salts at bytes 16 to 23, then frames of a 24-byte header and one page.
constexpr int kWalHeaderBytes = 32;
constexpr sqlite3_int64 kLogSaltsOffset = 16;
constexpr int kFrameHeaderBytes = 24;
constexpr sqlite3_int64 kFrameBytes = kFrameHeaderBytes + kPageSize;
constexpr int kPageOneHeaderRead = 100;

// The cipher writes as many bytes as libsodium defines. If these constants disagreed, the nonce or
// tag would overrun its place in the page.
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kNonceBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kTagBytes);

// The key of one database, shared by its file and its log; wiped when the
// last of them closes.
struct KeyBox {
  std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_KEYBYTES> key{};
  bool set = false;
  // Starts at one for the database file that creates the box; a log adds one when it opens.
  int users = 1;
  ~KeyBox() { sodium_memzero(key.data(), key.size()); }
};

enum class FileKind : std::uint8_t { Database, Log, Journal };

// SQLite allocates this as raw memory and no constructor runs, so x_open has to set the fields
// itself. The base must stay the first member, because SQLite passes a pointer to it and sealed()
// casts that pointer back.
struct SealedFile {
  sqlite3_file base;
  // Points just behind this struct in the same allocation, so it is closed but not freed
  // separately.
  sqlite3_file* real;
  FileKind kind;
  KeyBox* key;
  // A rollback journal, kept in memory and wiped when it closes.
  core::text::SecureBytes* journal;
  // The last frame header written to the log: the page image that follows
  // it is bound to its page number and salts.
  sqlite3_int64 last_header_offset;
  std::array<unsigned char, kFrameHeaderBytes> last_header;
};

sqlite3_vfs* base_vfs() { return sqlite3_vfs_find(nullptr); }

SealedFile* sealed(sqlite3_file* file) { return reinterpret_cast<SealedFile*>(file); }

std::uint32_t read_be32(const unsigned char* p) {
  // Each byte is widened before the shift, since a byte of 128 or more shifted by 24 would
  // overflow an int. Bytes 00 00 10 00 give 4096.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// 'D' and the page number for the database; 'L', the page number and the
// two salts of the log's header for the log. The log header's salts, not
// the frame's: a frame written before its transaction commits carries
// zeros there until its checksums are rewritten at the commit.
struct Binding {
  // One letter, four bytes of page number and eight of salts make 13; a database binding uses the
  // first five.
  std::array<unsigned char, 13> bytes{};
  unsigned long long size = 0;
};

// The binding is authenticated but not stored, so reading must rebuild it byte for byte. A sealed
// page moved to another page's place therefore does not open. The number is copied in the
// machine's own byte order, and changing that would make existing files unreadable on the same
// machine.
Binding database_binding(std::uint32_t page) {
  Binding b;
  b.bytes[0] = 'D';
  std::memcpy(&b.bytes[1], &page, 4);
  b.size = 5;
  return b;
}

// The page number is taken as the header stores it, without converting the byte order. The salts
// change with each generation of the log, so an image left from an older one does not open under
// the new header.
Binding log_binding(const unsigned char* frame_header, const std::array<unsigned char, 8>& salts) {
  Binding b;
  b.bytes[0] = 'L';
  std::memcpy(&b.bytes[1], frame_header, 4);  // page number
  std::memcpy(&b.bytes[5], salts.data(), salts.size());
  b.size = 13;
  return b;
}

// Seals `plain` (a whole page) into `out`.
int seal_page(const KeyBox& key, const unsigned char* plain, unsigned char* out, const Binding& binding) {
  unsigned char* nonce = out + kSealedBytes;
  unsigned char* tag = nonce + kNonceBytes;
  // Each write needs a fresh nonce, even for an unchanged page: two pages sealed under the same
  // key and nonce would reveal how their contents differ.
  if (!core::platform::random_bytes({nonce, kNonceBytes})) return SQLITE_IOERR_WRITE;
  unsigned long long tag_size = 0;
  // The detached form keeps the ciphertext as long as the plain text, with the tag in the reserve.
  // Whatever the plain page has in its reserved bytes is not sealed and is lost.
  if (crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out, tag, &tag_size, plain, kSealedBytes,
                                                          binding.bytes.data(), binding.size, nullptr, nonce,
                                                          key.key.data()) != 0) {
    return SQLITE_IOERR_WRITE;
  }
  return SQLITE_OK;
}

// Opens a sealed page in place; the reserved bytes come back as zeros.
bool open_page(const KeyBox& key, unsigned char* page, const Binding& binding) {
  std::array<unsigned char, kReserveBytes> trailer;
  std::memcpy(trailer.data(), page + kSealedBytes, kReserveBytes);
  const bool opened =
      crypto_aead_xchacha20poly1305_ietf_decrypt_detached(page, nullptr, page, kSealedBytes,
                                                          trailer.data() + kNonceBytes, binding.bytes.data(),
                                                          binding.size, trailer.data(), key.key.data()) == 0;
  // SQLite computes log checksums over the page it handed in, so a page opened here matches them
  // only if its reserved bytes were zero then as well.
  std::memset(page + kSealedBytes, 0, kReserveBytes);
  // Nothing of a page that fails authentication is left for the caller to mistake for content.
  if (!opened) sodium_memzero(page, kSealedBytes);
  return opened;
}

// Tells a short read that found nothing from one that found part of a page, since a short read
// fills the missing bytes with zeros. An empty range counts as zero.
bool all_zero(const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// A page buffer wiped when it goes.
struct PageBuffer {
  alignas(16) std::array<unsigned char, kPageSize> bytes{};
  ~PageBuffer() { sodium_memzero(bytes.data(), bytes.size()); }
};

// ---- the database file ----

int read_database(SealedFile* f, unsigned char* out, int amount, sqlite3_int64 offset) {
  if (!f->key->set) {
    // Only the header peek of the open comes before the key; it learns nothing.
    if (offset == 0 && amount <= kPageOneHeaderRead) {
      // Zeros with a short read look like an empty file, which lets SQLite finish the open so that
      // the key can be set.
      std::memset(out, 0, static_cast<std::size_t>(amount));
      return SQLITE_IOERR_SHORT_READ;
    }
    return SQLITE_NOTADB;
  }
  int result = SQLITE_OK;
  const sqlite3_int64 end = offset + amount;
  PageBuffer page;
  // The tag covers the whole sealed part, so each page touched is read and opened in full even
  // when few bytes are wanted. A read of 16 bytes at offset 24 opens page 1 and copies bytes 24 to
  // 39.
  for (sqlite3_int64 index = offset / kPageSize; index * kPageSize < end; ++index) {
    const sqlite3_int64 start = index * kPageSize;
    const int rc = f->real->pMethods->xRead(f->real, page.bytes.data(), kPageSize, start);
    // A short read is not yet an error; whether the page is absent or cut off is decided below.
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
    const auto number = static_cast<std::uint32_t>(index + 1);
    if (rc == SQLITE_IOERR_SHORT_READ && all_zero(page.bytes.data(), kPageSize)) {
      result = SQLITE_IOERR_SHORT_READ;  // past the end: zeros
    } else if (rc == SQLITE_IOERR_SHORT_READ || !open_page(*f->key, page.bytes.data(), database_binding(number))) {
      // A first page that does not open usually means a wrong key or a foreign file. Once page 1
      // opens, a later page that does not is reported as damage.
      return number == 1 ? SQLITE_NOTADB : SQLITE_CORRUPT;
    }
    const sqlite3_int64 from = std::max(offset, start);
    const sqlite3_int64 to = std::min(end, start + kPageSize);
    std::memcpy(out + (from - offset), page.bytes.data() + (from - start), static_cast<std::size_t>(to - from));
  }
  return result;
}

// Page 1 must declare the page size and the reserve the layer relies on;
// anything else would put SQLite's own bytes where the nonce goes.
bool page_one_fits(const unsigned char* page) {
  // The size is big-endian, except that 65536 is stored as 00 01. Shifting the second byte by 16
  // covers both: 10 00 gives 4096 and 00 01 gives 65536.
  const unsigned size = (unsigned{page[16]} << 8) | (unsigned{page[17]} << 16);
  return size == static_cast<unsigned>(kPageSize) && page[20] == kReserveBytes;
}

int write_database(SealedFile* f, const unsigned char* data, int amount, sqlite3_int64 offset) {
  // Only whole, aligned pages can be sealed, as a partial write would leave the tag wrong for the
  // rest of the page.
  if (!f->key->set || amount != kPageSize || offset % kPageSize != 0) return SQLITE_IOERR_WRITE;
  const auto number = static_cast<std::uint32_t>(offset / kPageSize + 1);
  if (number == 1 && !page_one_fits(data)) return SQLITE_IOERR_WRITE;
  // Sealed into a separate buffer, because the data is SQLite's own cached page and must stay
  // readable.
  PageBuffer page;
  if (const int rc = seal_page(*f->key, data, page.bytes.data(), database_binding(number)); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xWrite(f->real, page.bytes.data(), kPageSize, offset);
}

// ---- the log ----

// Where an offset of the log falls: its header, a frame header or a page image.
struct LogPlace {
  sqlite3_int64 frame_start = -1;  // -1 inside the log header
  bool in_page = false;
};

LogPlace log_place(sqlite3_int64 offset) {
  if (offset < kWalHeaderBytes) return {};
  // Offset 32 falls in frame 0 at distance 0, its header; offset 56 is at distance 24, the first
  // byte of the page image.
  const sqlite3_int64 frame = (offset - kWalHeaderBytes) / kFrameBytes;
  const sqlite3_int64 start = kWalHeaderBytes + frame * kFrameBytes;
  return {start, offset - start >= kFrameHeaderBytes};
}

// The salts of the log's header, as on disk: the header is written before
// any frame of its generation.
int read_log_salts(SealedFile* f, std::array<unsigned char, 8>& salts) {
  const int rc = f->real->pMethods->xRead(f->real, salts.data(), static_cast<int>(salts.size()), kLogSaltsOffset);
  // Frames without a complete log header before them cannot be opened, so a short read here counts
  // as damage.
  return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_CORRUPT : rc;
}

int read_log(SealedFile* f, unsigned char* out, int amount, sqlite3_int64 offset) {
  // Reads the raw range first and then replaces the parts that are page images with their opened
  // contents. Log and frame headers stay as read.
  const int rc = f->real->pMethods->xRead(f->real, out, amount, offset);
  if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
  const sqlite3_int64 end = offset + amount;
  LogPlace place = log_place(offset);
  // A range that starts in the log header can still reach into frames, so the walk begins at the
  // first one.
  if (place.frame_start < 0) place.frame_start = kWalHeaderBytes;
  PageBuffer page;
  std::optional<std::array<unsigned char, 8>> salts;
  for (sqlite3_int64 frame = place.frame_start; frame < end; frame += kFrameBytes) {
    const sqlite3_int64 image = frame + kFrameHeaderBytes;
    // Passes over frames whose image lies outside the range. A read of headers alone gets no
    // further, so it works without a key.
    if (image >= end || image + kPageSize <= offset) continue;
    if (!f->key->set) return SQLITE_NOTADB;
    // Fetched once for the whole read, and only when there is an image to open.
    if (!salts) {
      salts.emplace();
      if (const int src = read_log_salts(f, *salts); src != SQLITE_OK) return src;
    }
    // The image as stored, and the header it belongs to.
    std::array<unsigned char, kFrameHeaderBytes> header{};
    // True when the range holds the full frame header and reaches the end of its image, as when
    // SQLite reads whole frames during recovery. A read of one page image starts after the header
    // and gives false.
    const bool header_read = frame >= offset && image <= end;
    if (header_read) {
      std::memcpy(header.data(), out + (frame - offset), kFrameHeaderBytes);
    } else {
      const int hrc = f->real->pMethods->xRead(f->real, header.data(), kFrameHeaderBytes, frame);
      if (hrc != SQLITE_OK && hrc != SQLITE_IOERR_SHORT_READ) return hrc;
    }
    const bool whole = image >= offset && image + kPageSize <= end;
    int prc = SQLITE_OK;
    if (whole) {
      std::memcpy(page.bytes.data(), out + (image - offset), kPageSize);
      prc = rc;
    } else {
      // The range covers only part of the image, but the tag needs all of it, so the full page is
      // fetched again.
      prc = f->real->pMethods->xRead(f->real, page.bytes.data(), kPageSize, image);
      if (prc != SQLITE_OK && prc != SQLITE_IOERR_SHORT_READ) return prc;
    }
    if (prc == SQLITE_IOERR_SHORT_READ && all_zero(page.bytes.data(), kPageSize)) continue;  // past the end
    const bool opened = prc == SQLITE_OK && open_page(*f->key, page.bytes.data(), log_binding(header.data(), *salts));
    if (!opened) {
      // While the log is recovered (whole frames are read), a frame that does
      // not open ends the log as a torn write does: its checksum is spoiled.
      if (!header_read) return SQLITE_CORRUPT;
      // Bytes 16 to 23 of a frame header are its checksum. Inverting them makes SQLite's
      // comparison fail, so it stops at this frame. Only the caller's copy changes, not the file.
      for (int i = 16; i < kFrameHeaderBytes; ++i) out[frame - offset + i] ^= 0xff;
      std::memset(page.bytes.data(), 0, kPageSize);
    }
    const sqlite3_int64 from = std::max(offset, image);
    const sqlite3_int64 to = std::min(end, image + kPageSize);
    std::memcpy(out + (from - offset), page.bytes.data() + (from - image), static_cast<std::size_t>(to - from));
  }
  return rc;
}

// Relies on SQLite writing the log header first and a frame's header before its image, because
// sealing the image needs the page number from one and the salts from the other.
int write_log(SealedFile* f, const unsigned char* data, int amount, sqlite3_int64 offset) {
  const LogPlace place = log_place(offset);
  if (!place.in_page) {
    // The log header or a frame header: no page bytes, written as they are.
    if (place.frame_start < 0) {
      // Bytes 8 to 11 of the log header hold the page size. A log with another size would put its
      // frames where log_place does not expect them.
      if (offset != 0 || amount != kWalHeaderBytes || read_be32(data + 8) != static_cast<std::uint32_t>(kPageSize)) {
        return SQLITE_IOERR_WRITE;
      }
    } else {
      if (offset != place.frame_start || amount != kFrameHeaderBytes) return SQLITE_IOERR_WRITE;
      // Remembered so that the image that normally comes next needs no read of its header.
      f->last_header_offset = offset;
      std::memcpy(f->last_header.data(), data, kFrameHeaderBytes);
    }
    return f->real->pMethods->xWrite(f->real, data, amount, offset);
  }
  if (!f->key->set || amount != kPageSize || offset != place.frame_start + kFrameHeaderBytes) {
    return SQLITE_IOERR_WRITE;
  }
  std::array<unsigned char, kFrameHeaderBytes> header = f->last_header;
  // SQLite may overwrite an image already in the log without writing its header again. The
  // remembered header then belongs to another frame, and using it would bind the image to the
  // wrong page number.
  if (f->last_header_offset != place.frame_start) {
    const int rc = f->real->pMethods->xRead(f->real, header.data(), kFrameHeaderBytes, place.frame_start);
    if (rc != SQLITE_OK) return SQLITE_IOERR_WRITE;
  }
  // A checkpoint later copies page 1 from the log into the database, so it has to pass the same
  // test here.
  if (read_be32(header.data()) == 1 && !page_one_fits(data)) return SQLITE_IOERR_WRITE;
  std::array<unsigned char, 8> salts{};
  // Read from the disk for each image, so a log restarted with new salts is picked up without any
  // cached state to reset.
  if (read_log_salts(f, salts) != SQLITE_OK) return SQLITE_IOERR_WRITE;
  PageBuffer page;
  if (const int rc = seal_page(*f->key, data, page.bytes.data(), log_binding(header.data(), salts)); rc != SQLITE_OK) {
    return rc;
  }
  return f->real->pMethods->xWrite(f->real, page.bytes.data(), kPageSize, offset);
}

// ---- the pragmas ----

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// x'<64 hex digits>' into the box; false for any other text.
bool take_key(KeyBox& box, const char* text) {
  if (text == nullptr) return false;
  const std::size_t length = std::strlen(text);
  // With a 32-byte key the text is exactly 67 characters: the x, two quotes and 64 digits.
  if (length != 3 + 2 * box.key.size() || (text[0] != 'x' && text[0] != 'X') || text[1] != '\'' ||
      text[length - 1] != '\'') {
    return false;
  }
  // Decoded into a local array first, so a bad digit near the end leaves any key already in the
  // box untouched.
  std::array<unsigned char, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int high = hex_digit(text[2 + 2 * i]);
    const int low = hex_digit(text[3 + 2 * i]);
    if (high < 0 || low < 0) {
      sodium_memzero(key.data(), key.size());
      return false;
    }
    // The digits a and 7 give 10 * 16 + 7 = 167.
    key[i] = static_cast<unsigned char>(high * 16 + low);
  }
  box.key = key;
  box.set = true;
  sodium_memzero(key.data(), key.size());
  return true;
}

int answer_pragma(char** args, const char* answer) {
  // SQLite takes over this string and releases it with sqlite3_free, so it has to come from
  // SQLite's allocator.
  args[0] = sqlite3_mprintf("%s", answer);
  return args[0] != nullptr ? SQLITE_OK : SQLITE_NOMEM;
}

int database_pragma(SealedFile* f, char** args) {
  const char* name = args[1];
  const char* value = args[2];
  if (sqlite3_stricmp(name, "key") == 0) {
    if (!take_key(*f->key, value)) return answer_pragma(args, "key must be x'<64 hexadecimal digits>'") == SQLITE_OK
                                              ? SQLITE_ERROR
                                              : SQLITE_NOMEM;
    return SQLITE_OK;
  }
  if (sqlite3_stricmp(name, "cipher_version") == 0) {
    return answer_pragma(args, std::string(kCipherVersion).c_str());
  }
  if (sqlite3_stricmp(name, "cipher_memory_security") == 0) {
    // Key and page buffers are always wiped; the setting only reads back.
    return value == nullptr ? answer_pragma(args, "1") : SQLITE_OK;
  }
  return SQLITE_NOTFOUND;
}

// ---- the rollback journal ----
//
// The cache runs with its log; a rollback journal is only opened while a new
// file switches to the log, before it holds any page. It stays in memory, so
// no page image ever reaches the disk through it.

int journal_read(core::text::SecureBytes& bytes, unsigned char* out, int amount, sqlite3_int64 offset) {
  const auto size = static_cast<sqlite3_int64>(bytes.size());
  // With 100 bytes held, a read of 40 at offset 80 finds 20; the other 20 are zeroed and the read
  // is reported short, as SQLite expects.
  const sqlite3_int64 available = offset >= size ? 0 : std::min<sqlite3_int64>(amount, size - offset);
  if (available > 0) std::memcpy(out, bytes.data() + offset, static_cast<std::size_t>(available));
  if (available == amount) return SQLITE_OK;
  std::memset(out + available, 0, static_cast<std::size_t>(amount - available));
  return SQLITE_IOERR_SHORT_READ;
}

int journal_write(core::text::SecureBytes& bytes, const unsigned char* data, int amount, sqlite3_int64 offset) {
  const auto end = static_cast<std::size_t>(offset) + static_cast<std::size_t>(amount);
  // Grows only when the write passes the current end; a write inside the journal leaves its size
  // alone.
  if (bytes.size() < end) bytes.resize(end);
  std::memcpy(bytes.data() + offset, data, static_cast<std::size_t>(amount));
  return SQLITE_OK;
}

// ---- the methods ----

int x_close(sqlite3_file* file) {
  SealedFile* f = sealed(file);
  if (f->kind == FileKind::Journal) {
    delete f->journal;
    f->journal = nullptr;
    return SQLITE_OK;
  }
  // The real file closes before the key is released, and the key is released even if that close
  // reports an error. Database and log may close in either order, as the last one deletes the box.
  const int rc = f->real->pMethods != nullptr ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
  if (f->key != nullptr && --f->key->users == 0) delete f->key;
  f->key = nullptr;
  return rc;
}

int x_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  SealedFile* f = sealed(file);
  auto* bytes = static_cast<unsigned char*>(out);
  // The journal is handled first because it has no real file behind it.
  if (f->kind == FileKind::Journal) return journal_read(*f->journal, bytes, amount, offset);
  return f->kind == FileKind::Database ? read_database(f, bytes, amount, offset) : read_log(f, bytes, amount, offset);
}

int x_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  SealedFile* f = sealed(file);
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (f->kind == FileKind::Journal) return journal_write(*f->journal, bytes, amount, offset);
  return f->kind == FileKind::Database ? write_database(f, bytes, amount, offset)
                                       : write_log(f, bytes, amount, offset);
}

// For a journal the memory behind the struct is not an opened file, so methods that would forward
// to it must ask this first.
bool is_journal(sqlite3_file* file) { return sealed(file)->kind == FileKind::Journal; }

int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
  if (is_journal(file)) {
    // Only ever shortens; a size at or beyond the current end changes nothing.
    if (static_cast<std::size_t>(size) < sealed(file)->journal->size()) {
      sealed(file)->journal->resize(static_cast<std::size_t>(size));
    }
    return SQLITE_OK;
  }
  return sealed(file)->real->pMethods->xTruncate(sealed(file)->real, size);
}
int x_sync(sqlite3_file* file, int flags) {
  if (is_journal(file)) return SQLITE_OK;
  return sealed(file)->real->pMethods->xSync(sealed(file)->real, flags);
}
int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
  if (is_journal(file)) {
    *size = static_cast<sqlite3_int64>(sealed(file)->journal->size());
    return SQLITE_OK;
  }
  return sealed(file)->real->pMethods->xFileSize(sealed(file)->real, size);
}
int x_lock(sqlite3_file* file, int level) {
  // The journal object is private to its connection; SQLite's locking between connections happens
  // on the database file.
  if (is_journal(file)) return SQLITE_OK;
  return sealed(file)->real->pMethods->xLock(sealed(file)->real, level);
}
int x_unlock(sqlite3_file* file, int level) {
  if (is_journal(file)) return SQLITE_OK;
  return sealed(file)->real->pMethods->xUnlock(sealed(file)->real, level);
}
int x_check_reserved_lock(sqlite3_file* file, int* out) {
  if (is_journal(file)) {
    *out = 0;
    return SQLITE_OK;
  }
  return sealed(file)->real->pMethods->xCheckReservedLock(sealed(file)->real, out);
}
int x_file_control(sqlite3_file* file, int op, void* arg) {
  SealedFile* f = sealed(file);
  if (f->kind == FileKind::Journal) return SQLITE_NOTFOUND;
  if (op == SQLITE_FCNTL_PRAGMA && f->kind == FileKind::Database) {
    const int rc = database_pragma(f, static_cast<char**>(arg));
    if (rc != SQLITE_NOTFOUND) return rc;
  }
  return f->real->pMethods->xFileControl(f->real, op, arg);
}
int x_sector_size(sqlite3_file* file) {
  if (is_journal(file)) return kPageSize;
  return sealed(file)->real->pMethods->xSectorSize(sealed(file)->real);
}
int x_device_characteristics(sqlite3_file* file) {
  // Zero promises none of the special write guarantees, so SQLite assumes nothing about the
  // journal.
  if (is_journal(file)) return 0;
  return sealed(file)->real->pMethods->xDeviceCharacteristics(sealed(file)->real);
}
// The shared-memory calls pass straight through. SQLite makes them on the database file, and the
// memory holds an index of log frames, not page contents.
int x_shm_map(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  return sealed(file)->real->pMethods->xShmMap(sealed(file)->real, page, size, extend, out);
}
int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  return sealed(file)->real->pMethods->xShmLock(sealed(file)->real, offset, n, flags);
}
void x_shm_barrier(sqlite3_file* file) { sealed(file)->real->pMethods->xShmBarrier(sealed(file)->real); }
int x_shm_unmap(sqlite3_file* file, int remove) {
  return sealed(file)->real->pMethods->xShmUnmap(sealed(file)->real, remove);
}

// Version 2: no memory-mapped reads, which would bypass the layer.
const sqlite3_io_methods kMethods = {
    2,           x_close,         x_read,         x_write,          x_truncate,         x_sync,
    x_file_size, x_lock,          x_unlock,       x_check_reserved_lock, x_file_control, x_sector_size,
    x_device_characteristics,     x_shm_map,      x_shm_lock,       x_shm_barrier,      x_shm_unmap,
    nullptr,     nullptr};

int x_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  SealedFile* f = sealed(file);
  // SQLite calls xClose after a failed open if this is set. It stays null until the open has
  // succeeded, so the failure paths below clean up for themselves.
  f->base.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  f->key = nullptr;
  f->journal = nullptr;
  f->last_header_offset = -1;
  const bool database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  const bool log = (flags & SQLITE_OPEN_WAL) != 0;
  if ((flags & SQLITE_OPEN_MAIN_JOURNAL) != 0) {
    // The non-throwing form is used because an exception must not travel through SQLite's C code.
    f->journal = new (std::nothrow) core::text::SecureBytes();
    if (f->journal == nullptr) return SQLITE_NOMEM;
    f->kind = FileKind::Journal;
    f->base.pMethods = &kMethods;
    if (out_flags != nullptr) *out_flags = flags;
    return SQLITE_OK;
  }
  // Other files would hold pages in the clear: temporary data stays in
  // memory on the connection.
  if ((!database && !log) || name == nullptr) return SQLITE_CANTOPEN;
  KeyBox* key = nullptr;
  if (database) {
    key = new (std::nothrow) KeyBox();
    if (key == nullptr) return SQLITE_NOMEM;
  } else {
    // The log has no key of its own; SQLite finds the database file object from the log's name.
    // The method table is compared before the cast, since a file of another layer is not a
    // SealedFile.
    sqlite3_file* owner = sqlite3_database_file_object(name);
    if (owner == nullptr || owner->pMethods != &kMethods) return SQLITE_CANTOPEN;
    key = sealed(owner)->key;
    ++key->users;
  }
  sqlite3_vfs* real = static_cast<sqlite3_vfs*>(vfs->pAppData);
  const int rc = real->xOpen(real, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    // Undoes the count taken above. A failed log drops it from 2 to 1 and the database keeps its
    // key; a failed database drops it from 1 to 0 and the new box is deleted.
    if (--key->users == 0) delete key;
    if (f->real->pMethods != nullptr) f->real->pMethods->xClose(f->real);
    return rc;
  }
  f->kind = database ? FileKind::Database : FileKind::Log;
  f->key = key;
  // Set last, since from here on SQLite may call any method and those rely on the kind and the
  // key.
  f->base.pMethods = &kMethods;
  return SQLITE_OK;
}

// The real layer must receive its own struct as the first argument, not this one, because its
// methods may use its private data.
sqlite3_vfs* real_of(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

int x_delete(sqlite3_vfs* vfs, const char* name, int sync) { return real_of(vfs)->xDelete(real_of(vfs), name, sync); }
int x_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return real_of(vfs)->xAccess(real_of(vfs), name, flags, out);
}
int x_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return real_of(vfs)->xFullPathname(real_of(vfs), name, size, out);
}
// A null handle makes every attempt to load an extension fail, and SQLite then asks x_dl_error for
// the reason.
void* x_dl_open(sqlite3_vfs*, const char*) { return nullptr; }
void x_dl_error(sqlite3_vfs*, int size, char* out) {
  if (size > 0) std::snprintf(out, static_cast<std::size_t>(size), "extensions are not loaded here");
}
void (*x_dl_sym(sqlite3_vfs*, void*, const char*))(void) { return nullptr; }
void x_dl_close(sqlite3_vfs*, void*) {}
// Serves SQLite's own random numbers; the nonces of sealed pages come from the platform source in
// seal_page.
int x_randomness(sqlite3_vfs* vfs, int size, char* out) { return real_of(vfs)->xRandomness(real_of(vfs), size, out); }
int x_sleep(sqlite3_vfs* vfs, int micros) { return real_of(vfs)->xSleep(real_of(vfs), micros); }
int x_current_time(sqlite3_vfs* vfs, double* out) { return real_of(vfs)->xCurrentTime(real_of(vfs), out); }
int x_get_last_error(sqlite3_vfs* vfs, int size, char* out) {
  return real_of(vfs)->xGetLastError(real_of(vfs), size, out);
}
int x_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return real_of(vfs)->xCurrentTimeInt64(real_of(vfs), out);
}

// Registered once per process, over the default file system layer.
int register_layer() {
  static std::once_flag once;
  // Keeps the outcome of the single attempt. A failure is returned to later callers too, without
  // another try.
  static int result = SQLITE_OK;
  std::call_once(once, [] {
    // libsodium returns 1 when it was already initialised, so only a negative value is a failure.
    if (sodium_init() < 0) {
      result = SQLITE_ERROR;
      return;
    }
    sqlite3_vfs* real = base_vfs();
    // The 64-bit clock call forwarded above exists only from version 2 of the interface.
    if (real == nullptr || real->iVersion < 2) {
      result = SQLITE_ERROR;
      return;
    }
    // Static because SQLite keeps the pointers to the struct and its name after registration.
    static sqlite3_vfs layer{};
    static const std::string name(kVfsName);
    layer.iVersion = 2;
    // SQLite allocates this many bytes per file: the sealed part followed by room for the real
    // file, where x_open places it.
    layer.szOsFile = static_cast<int>(sizeof(SealedFile)) + real->szOsFile;
    layer.mxPathname = real->mxPathname;
    layer.zName = name.c_str();
    layer.pAppData = real;
    layer.xOpen = x_open;
    layer.xDelete = x_delete;
    layer.xAccess = x_access;
    layer.xFullPathname = x_full_pathname;
    layer.xDlOpen = x_dl_open;
    layer.xDlError = x_dl_error;
    layer.xDlSym = x_dl_sym;
    layer.xDlClose = x_dl_close;
    layer.xRandomness = x_randomness;
    layer.xSleep = x_sleep;
    layer.xCurrentTime = x_current_time;
    layer.xGetLastError = x_get_last_error;
    layer.xCurrentTimeInt64 = x_current_time_int64;
    // The 0 keeps the system layer as the default, so only connections that ask for this one by
    // name are sealed.
    result = sqlite3_vfs_register(&layer, 0);
  });
  return result;
}

}  // namespace

sql::SqlResult<sql::Connection> open_sealed(const std::filesystem::path& path) {
  if (const int rc = register_layer(); rc != SQLITE_OK) {
    return core::fail(sql::SqlError::database(rc, "page-sealing layer unavailable"));
  }
  const std::string text = path.string();
  // C functions stop at the first NUL, so such a path would open a different file with a shorter
  // name.
  if (text.find('\0') != std::string::npos) {
    return core::fail(sql::SqlError::database(SQLITE_CANTOPEN, "database path holds a NUL byte"));
  }
  ZV_TRY_ASSIGN(sql::Connection connection, sql::open_connection(sql::file_uri(path, "vfs=" + std::string(kVfsName)),
                                                                 {.create = true, .extended_result_codes = true}));
  // Has to happen before a new database writes its first page: SQLite records the reserve in page
  // 1, and the write methods refuse a page 1 that declares any other value.
  int reserve = kReserveBytes;
  if (const int rc = sqlite3_file_control(connection.handle(), "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
      rc != SQLITE_OK) {
    return core::fail(sql::SqlError::database(rc, "reserved bytes not settable"));
  }
  return connection;
}

}  // namespace zelvan::sealed_sqlite
