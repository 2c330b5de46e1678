/*
 * Loads, checks and reassembles shared media that a backend serves in versioned, paged listings,
 * then writes it to scratch files or plays it. Listing entries become chunks, chunks are folded
 * into per-source totals and a listing digest, and a stream fetches their parts in order while
 * comparing sizes and hashes. Loading comes first, because a source counts as available once its
 * expected chunks have been added. Long operations capture a generation number and test it again
 * after waiting, so closing can end them by raising it. Preparations register as pending, and
 * closing waits for them before it deletes the scratch folder.
 */
#include "sharing/shared_media.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include "json/write.h"
#include "platform/free_space.h"
#include "playback/playback.h"

namespace zelvan::ui {

using core::json::Value;

// The same sentence stands for a malformed reply, a version change, a withdrawn permission and a
// hash mismatch alike, so the message does not tell which check refused. load() also shows it for
// system errors.
const QString SharedMediaUnavailable::kText =
    QStringLiteral("Media is unavailable or sharing changed. Refresh and try again.");

const char* SharedMediaUnavailable::what() const noexcept {
  return "Media is unavailable or sharing changed. Refresh and try again.";
}

namespace {

// A part holds at most 32768 decoded bytes. Base64 turns each started group of 3 bytes into 4
// characters, so a full part takes 10923 * 4 = 43692 characters. The two constants must change
// together.
constexpr std::uint64_t kPartBytes = 32768;
constexpr qsizetype kPartBase64 = 43692;
// Free space that a prepared file must leave untouched, 512 MiB.
constexpr std::uint64_t kEngineReserve = 512ull * 1024 * 1024;
// Counted in UTF-8 bytes, not characters. With the 8 bytes of ".partial" added, a name of 240
// bytes becomes 248, which still fits the usual 255-byte limit for a file name.
constexpr int kLongestName = 240;

[[noreturn]] void unavailable() { throw SharedMediaUnavailable(); }

// The fields that identify a chunk, in the order in which they are serialized into the listing
// digest. Reordering or adding keys changes the digests. "available" is left out on purpose, so a
// change of that flag alone does not change a chunk's identity.
const char* const kChunkKeys[] = {"id",   "document_id", "kind",      "source_id", "sequence",
                                  "bytes", "sha256",     "file_name", "media_type", "start_ns"};

// Returns a reference into the object, or to a shared empty value when the key is absent, so a
// missing field fails the same type tests as a wrong one. The object has to outlive the result,
// which is why callers keep replies in named locals.
const Value& memberOf(const Value& object, const char* key) {
  static const Value none;
  const Value* found = object.find(key);
  return found != nullptr ? *found : none;
}

QString textOf(const Value& value) { return QString::fromStdString(value.as_string()); }

bool knownKind(const Value& kind) {
  return kind.is_string() && (kind.as_string() == "attachment" || kind.as_string() == "audio_pcm16");
}

bool lowercaseDigest(const Value& value) {
  // \z matches at the very end of the text, whereas $ would also accept a digest followed by a
  // newline.
  static const QRegularExpression hex(QStringLiteral("^[a-f0-9]{64}\\z"));
  return value.is_string() && hex.match(textOf(value)).hasMatch();
}

// An integer of at least 0.
std::optional<std::uint64_t> count(const Value& value) {
  if (!value.is_integer()) return std::nullopt;
  return value.to_u64();
}

// Null and absent both mean "no text"; another non-string type is refused instead of being treated
// as missing.
std::optional<QString> optionalText(const Value& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) unavailable();
  return textOf(value);
}

// Tests against the remaining room before adding, because an unsigned sum would wrap silently and
// make a huge total look small.
std::uint64_t checkedSum(std::uint64_t a, std::uint64_t b) {
  if (b > std::numeric_limits<std::uint64_t>::max() - a) unavailable();
  return a + b;
}

// Least significant byte first, as WAV fields require, whatever the byte order of the machine:
// 32000 is 0x7D00 and appendU32 writes it as 00 7D 00 00.
void appendU16(QByteArray& bytes, std::uint16_t value) {
  for (int shift = 0; shift < 16; shift += 8) bytes.append(char((value >> shift) & 0xff));
}

void appendU32(QByteArray& bytes, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) bytes.append(char((value >> shift) & 0xff));
}

void appendU64(QByteArray& bytes, std::uint64_t value) {
  for (int shift = 0; shift < 64; shift += 8) bytes.append(char((value >> shift) & 0xff));
}

// Wraps an action in the envelope that the listing and the part requests share.
Value sharingCommand(Value inner) {
  Value command = Value::object();
  command.set("op", "sharing");
  command.set("command", std::move(inner));
  return command;
}

// Reads errno at the moment of the call, so it must come directly after the failed system call,
// before anything else can overwrite the value.
std::system_error lastSystemError(const char* what) { return {errno, std::generic_category(), what}; }

// Writes every byte or fails with the system's error.
void writeAll(int file, const QByteArray& bytes) {
  const char* data = bytes.constData();
  qsizetype left = bytes.size();
  while (left > 0) {
    // write() may accept fewer bytes than asked, so the pointer and the remainder advance by what
    // was taken. An interruption by a signal is retried from the same position.
    const ssize_t written = ::write(file, data, std::size_t(left));
    if (written < 0) {
      if (errno == EINTR) continue;
      throw lastSystemError("write");
    }
    data += written;
    left -= written;
  }
}

// Removes the files one by one, hidden ones included, then the remaining folders. It is best
// effort: a file that can't be removed does not stop the rest, and no error is reported.
void removeTree(const QString& folder) {
  QDirIterator files(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
  while (files.hasNext()) QFile::remove(files.next());
  if (QFileInfo::exists(folder)) QDir(folder).removeRecursively();
}

}  // namespace

// ---- chunks and sources -------------------------------------------------

SharedMediaChunk SharedMediaChunk::from(const Value& entry, const QString& documentId) {
  if (!entry.is_object()) unavailable();
  SharedMediaChunk chunk;
  chunk.identity_ = Value::object();
  // Copies the fields in a fixed order, so two entries with the same values serialize alike
  // however the backend ordered them. A missing key is stored as an empty value and judged by the
  // checks below.
  for (const char* key : kChunkKeys) chunk.identity_.append(key, memberOf(entry, key));
  const Value& available = memberOf(entry, "available");
  // An absent or non-boolean flag counts as not available rather than as a malformed entry.
  chunk.available_ = available.is_bool() && available.as_bool();

  const Value& identity = chunk.identity_;
  const Value& document = memberOf(identity, "document_id");
  if (!document.is_string() || textOf(document) != documentId) unavailable();
  if (!knownKind(memberOf(identity, "kind")) || !memberOf(identity, "source_id").is_string()) unavailable();
  const std::optional<std::uint64_t> bytes = count(memberOf(identity, "bytes"));
  if (!count(memberOf(identity, "sequence")) || !bytes) unavailable();
  if (!lowercaseDigest(memberOf(identity, "id")) || !lowercaseDigest(memberOf(identity, "sha256"))) unavailable();
  if (!memberOf(identity, "media_type").is_string()) unavailable();
  // Called for its check alone: it throws if the name is neither null nor a string.
  optionalText(memberOf(identity, "file_name"));
  const Value& start = memberOf(identity, "start_ns");
  if (!start.is_null() && !count(start)) unavailable();
  // Samples are 16 bits wide, so an odd byte count would split one and shift the samples of the
  // chunks after it.
  if (memberOf(identity, "kind").as_string() == "audio_pcm16" && *bytes % 2 != 0) unavailable();
  return chunk;
}

const std::string& SharedMediaChunk::id() const { return memberOf(identity_, "id").as_string(); }
// The part before the slash is one of two known kinds, neither of which contains a slash, so
// different pairs can't produce the same key even if a source id has slashes of its own.
QString SharedMediaChunk::key() const {
  return textOf(memberOf(identity_, "kind")) + QLatin1Char('/') + textOf(memberOf(identity_, "source_id"));
}
// from() has already established that these fields are integers of at least 0, which is what
// allows the unchecked dereference here and in bytes().
std::uint64_t SharedMediaChunk::sequence() const { return *memberOf(identity_, "sequence").to_u64(); }
std::uint64_t SharedMediaChunk::bytes() const { return *memberOf(identity_, "bytes").to_u64(); }
const std::string& SharedMediaChunk::sha256() const { return memberOf(identity_, "sha256").as_string(); }
std::optional<std::uint64_t> SharedMediaChunk::startNs() const { return memberOf(identity_, "start_ns").to_u64(); }

// Builds a source from its summary with the counters still at their starting values; add() and
// finish() fill them from the listing. An attachment must announce at least one chunk, while audio
// may announce none and then stays unavailable.
SharedMediaSource SharedMediaSource::from(const Value& summary, const QString& documentId) {
  if (!summary.is_object()) unavailable();
  const Value& document = memberOf(summary, "document_id");
  const Value& sourceId = memberOf(summary, "source_id");
  const Value& kind = memberOf(summary, "kind");
  const Value& mediaType = memberOf(summary, "media_type");
  if (!document.is_string() || textOf(document) != documentId) unavailable();
  if (!sourceId.is_string() || !knownKind(kind) || !mediaType.is_string()) unavailable();
  const std::optional<std::uint64_t> chunks = count(memberOf(summary, "chunks"));
  if (!chunks || (kind.as_string() == "attachment" && *chunks < 1)) unavailable();
  SharedMediaSource source;
  source.kind = textOf(kind);
  source.sourceId = textOf(sourceId);
  source.mediaType = textOf(mediaType);
  // Needs kind and sourceId to be set already, because fallbackName() reads them.
  source.fileName = sharedSafeName(optionalText(memberOf(summary, "file_name")), source.fallbackName());
  source.expectedChunks = *chunks;
  return source;
}

// Complete means that the announced number of chunks arrived and none was marked unavailable. An
// attachment of 0 bytes is acceptable, audio without any bytes is not.
bool SharedMediaSource::available() const {
  return receivedChunks == expectedChunks && allAvailable && (!audio() || totalBytes > 0);
}

// Size of the finished file, header included: 44 bytes more for ordinary audio, 80 for the RF64
// form, none for attachments. The sum stops at the largest 64-bit value instead of wrapping, so
// the space check then refuses it.
std::uint64_t SharedMediaSource::fileBytes() const {
  const std::uint64_t header = audio() ? std::uint64_t(sharedWavHeader(outputBytes()).size()) : 0;
  return std::min(outputBytes(), std::numeric_limits<std::uint64_t>::max() - header) + header;
}

QString SharedMediaSource::fallbackName() const {
  return audio() ? sourceId + QStringLiteral(".wav") : QStringLiteral("attachment");
}

// Folds one listed chunk into the running totals. Chunks must come in strictly rising sequence,
// which also rules out duplicates, and must agree with the summary on media type and cleaned file
// name. A throw can leave the source half updated, so callers work on a copy that they drop on
// failure.
void SharedMediaSource::add(const SharedMediaChunk& chunk) {
  if (receivedChunks == expectedChunks) unavailable();
  if (lastSequence && chunk.sequence() <= *lastSequence) unavailable();
  const Value& identity = chunk.identity();
  if (textOf(memberOf(identity, "media_type")) != mediaType) unavailable();
  if (sharedSafeName(optionalText(memberOf(identity, "file_name")), fallbackName()) != fileName) unavailable();
  lastSequence = chunk.sequence();
  ++receivedChunks;
  totalBytes = checkedSum(totalBytes, chunk.bytes());
  allAvailable = allAvailable && chunk.available();
  const std::optional<std::uint64_t> start = chunk.startNs();
  if (!start) {
    // One chunk without a start time makes the whole source untimed, and its chunks are then
    // joined without gaps.
    timed = false;
  } else if (audio()) {
    const std::uint64_t offset = sharedAudioOffset(*start);
    // Timed audio may leave gaps but not overlap. After a chunk that covers bytes 0 to 64000, an
    // offset of 64000 continues directly, 96000 leaves a gap of 32000 bytes, and 63998 is refused.
    if (offset < timelineEnd) unavailable();
    timelineEnd = checkedSum(offset, chunk.bytes());
  }
  // The hash sits behind a shared pointer, so copies of a source made after this point share its
  // state. Rechecks therefore start from a newly parsed source instead of a copy.
  if (!digest_) digest_ = std::make_shared<QCryptographicHash>(QCryptographicHash::Sha256);
  const std::string descriptor = core::json::write(identity).value_or(std::string());
  digest_->addData(QByteArrayView(descriptor.data(), qsizetype(descriptor.size())));
}

void SharedMediaSource::finish() {
  // A source with no chunks gets the digest of empty input, so later comparisons still have a
  // value to work with.
  if (!digest_) digest_ = std::make_shared<QCryptographicHash>(QCryptographicHash::Sha256);
  listingDigest = QString::fromLatin1(digest_->result().toHex());
}

// Describes uncompressed mono audio at 16000 samples per second with 2 bytes per sample, hence
// 32000 bytes per second. The result is 44 bytes long in the RIFF form and 80 bytes in the RF64
// form.
QByteArray sharedWavHeader(std::uint64_t dataBytes) {
  QByteArray format("fmt ");
  appendU32(format, 16);
  appendU16(format, 1);
  appendU16(format, 1);
  appendU32(format, 16000);
  appendU32(format, 32000);
  appendU16(format, 2);
  appendU16(format, 16);
  QByteArray header;
  // The RIFF size field counts the data plus the 36 header bytes after it and has 32 bits:
  // 4294967259 + 36 = 4294967295 is the largest value that fits. For 32000 data bytes the field
  // holds 32036.
  if (dataBytes <= 4'294'967'259ull) {
    header.append("RIFF");
    appendU32(header, std::uint32_t(dataBytes + 36));
    header.append("WAVE");
    header.append(format);
    header.append("data");
    appendU32(header, std::uint32_t(dataBytes));
    return header;
  }
  // RF64 fills the 32-bit sizes with 0xFFFFFFFF and keeps the real ones in the ds64 block: file
  // size less 8 (80 - 8 = 72 header bytes plus the data), data size, and sample count at 2 bytes
  // per sample. The final zero says that no table of further sizes follows.
  header.append("RF64");
  appendU32(header, 0xFFFFFFFFu);
  header.append("WAVE");
  header.append("ds64");
  appendU32(header, 28);
  appendU64(header, dataBytes + 72);
  appendU64(header, dataBytes);
  appendU64(header, dataBytes / 2);
  appendU32(header, 0);
  header.append(format);
  header.append("data");
  appendU32(header, 0xFFFFFFFFu);
  return header;
}

// Reduces a name from the share to one path component, so it can't point outside the folder it is
// joined to. "docs\a.txt" gives "a.txt" and "x/../" is cut to "..", which yields the fallback, as
// an empty name does. Control characters become underscores.
QString sharedSafeName(const std::optional<QString>& name, const QString& fallback) {
  QString path = name.value_or(QString());
  path.replace(QLatin1Char('\\'), QLatin1Char('/'));
  while (path.endsWith(QLatin1Char('/'))) path.chop(1);
  QString last = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
  for (QChar& character : last) {
    if (character.unicode() <= 0x1f || character.unicode() == 0x7f) character = QLatin1Char('_');
  }
  if (last.isEmpty() || last == QLatin1String(".") || last == QLatin1String("..")) return fallback;
  return last;
}

void requireSharedMediaSpace(const QString& folder, std::uint64_t bytes) {
  // The folder may not have been created yet, so the free space is asked of its nearest existing
  // ancestor, which the loop below finds. It stops at the root, where a path is its own parent.
  std::filesystem::path probe = QFile::encodeName(QDir::cleanPath(QFileInfo(folder).absoluteFilePath())).toStdString();
  std::error_code missing;
  while (!std::filesystem::exists(probe, missing) && probe.has_parent_path() && probe.parent_path() != probe) {
    probe = probe.parent_path();
  }
  const std::optional<std::uint64_t> free = core::platform::free_bytes(probe);
  // Subtracts the reserve from the free space rather than adding it to the request, which could
  // overflow. The middle test has to come first, or the subtraction would wrap. With 600 MiB free,
  // a file of up to 88 MiB passes.
  if (!free || *free < kEngineReserve || bytes > *free - kEngineReserve) unavailable();
}

// ---- the listing and the assembled stream -------------------------------

// The chunk entries of the document, page by page as the consumer asks.
class SharedMediaReader::Listing {
 public:
  Listing(SharedMediaReader& reader, std::uint64_t generation) : reader_(reader), generation_(generation) {}

  QCoro::Task<std::optional<SharedMediaChunk>> next() {
    // A loop rather than a single test, because a page may be empty and still name a following
    // one.
    while (index_ >= page_.size()) {
      if (started_ && next_.is_null()) co_return std::nullopt;
      if (started_) {
        const std::optional<std::uint64_t> following = count(next_);
        // The cursor must grow from page to page; otherwise a repeated value would fetch the same
        // page forever.
        if (!following || *following <= after_) unavailable();
        after_ = *following;
      }
      started_ = true;
      Value reply = co_await reader_.call(command(), generation_);
      const Value& version = memberOf(reply, "version");
      const Value& media = memberOf(reply, "media");
      // Pages of different versions must not be mixed, so a reply with another version than the
      // reader's ends the walk.
      if (!version.is_integer() || version.to_i64() != reader_.mediaVersion_ || !media.is_array()) unavailable();
      page_ = media.as_array();
      index_ = 0;
      next_ = memberOf(reply, "next");
    }
    std::optional<SharedMediaChunk> chunk(SharedMediaChunk::from(page_[index_++], reader_.documentId_));
    co_return chunk;
  }

 private:
  Value command() const {
    Value inner = Value::object();
    inner.set("action", "media_list");
    inner.set("share_id", reader_.shareId_.toStdString());
    inner.set("document_id", reader_.documentId_.toStdString());
    inner.set("after", after_);
    inner.set("expected_version", reader_.mediaVersion_);
    return sharingCommand(std::move(inner));
  }

  SharedMediaReader& reader_;
  std::uint64_t generation_;
  // Cursor sent with the request. The first page is asked for with 0, later ones with the "next"
  // value of the page before.
  std::uint64_t after_ = 0;
  bool started_ = false;
  core::json::Array page_;
  std::size_t index_ = 0;
  Value next_;
};

// The assembled media of one source: the WAV header for audio, silence
// over the gaps of timed audio, then each chunk's checked parts.
class SharedMediaReader::Assembly final : public ExportStream {
 public:
  Assembly(SharedMediaReader& reader, SharedMediaSource source)
      : reader_(reader), loaded_(std::move(source)), generation_(reader.generation_), listing_(reader, generation_) {}

  // Returns one block per call and an empty optional at the end. The first call checks access and,
  // for audio, yields just the header; later calls resume from the fields below. Chunk hashes and
  // the listing digest are settled after the bytes have gone out, so the output counts as complete
  // only once the empty optional arrives.
  QCoro::Task<std::optional<QByteArray>> read() override {
    if (ended_) co_return std::nullopt;
    if (!started_) {
      started_ = true;
      reader_.check(generation_);
      if (!loaded_.available()) unavailable();
      // Parsed anew from the summaries, so the second pass over the listing is counted from zero
      // and can be compared with the loaded result at the end.
      fresh_ = reader_.freshSource(loaded_.key());
      if (loaded_.audio()) {
        std::optional<QByteArray> header(sharedWavHeader(loaded_.outputBytes()));
        co_return header;
      }
    }
    while (true) {
      if (chunk_) {
        // Fills the gap before a timed chunk in blocks of at most one part: a gap of 70000 bytes
        // goes out as 32768, 32768 and 4464 zeros.
        if (emitted_ < chunkOffset_) {
          // Silence needs no backend call, so this is the one place in the loop where access must
          // be tested by hand.
          if (!reader_.stillAllowed(generation_)) unavailable();
          const std::uint64_t size = std::min(chunkOffset_ - emitted_, kPartBytes);
          std::optional<QByteArray> silence(QByteArray(qsizetype(size), '\0'));
          emitted_ += size;
          co_return silence;
        }
        // A chunk of 0 bytes skips this branch and goes straight to the hash check, where its
        // digest must be that of empty input.
        if (readBytes_ < chunk_->bytes()) {
          const QByteArray part = co_await reader_.read(*chunk_, part_, generation_);
          ++part_;
          readBytes_ += std::uint64_t(part.size());
          hash_.addData(part);
          emitted_ = checkedSum(emitted_, std::uint64_t(part.size()));
          if (emitted_ > loaded_.outputBytes()) unavailable();
          std::optional<QByteArray> bytes(part);
          co_return bytes;
        }
        if (QString::fromLatin1(hash_.result().toHex()) != QString::fromStdString(chunk_->sha256())) unavailable();
        chunk_.reset();
      }
      std::optional<SharedMediaChunk> next = co_await listing_.next();
      if (!next) break;
      // The listing covers the whole document, so chunks of other sources are passed over.
      if (next->key() != loaded_.key()) continue;
      fresh_.add(*next);
      // Attachments and untimed audio continue where the previous chunk ended; only timed audio
      // moves to the offset of its start time. Offsets count media bytes, without the WAV header.
      chunkOffset_ = emitted_;
      const std::optional<std::uint64_t> start = next->startNs();
      if (loaded_.audio() && loaded_.timed && start) chunkOffset_ = sharedAudioOffset(*start);
      // Caught before any silence is sent, so a bad start time can't produce a gap longer than the
      // whole output.
      if (chunkOffset_ > loaded_.outputBytes()) unavailable();
      hash_.reset();
      part_ = 0;
      readBytes_ = 0;
      chunk_ = std::move(next);
    }
    fresh_.finish();
    reader_.check(generation_);
    // The listing may have changed since it was loaded. Equal digests show the same chunks in the
    // same order, and the byte count must match the size already written into the header.
    if (!fresh_.available() || fresh_.listingDigest != loaded_.listingDigest || emitted_ != loaded_.outputBytes()) {
      unavailable();
    }
    ended_ = true;
    co_return std::nullopt;
  }

 private:
  SharedMediaReader& reader_;
  SharedMediaSource loaded_;
  std::uint64_t generation_;
  Listing listing_;
  SharedMediaSource fresh_;
  bool started_ = false;
  bool ended_ = false;
  std::optional<SharedMediaChunk> chunk_;
  std::uint64_t chunkOffset_ = 0;
  std::uint64_t part_ = 0;
  std::uint64_t readBytes_ = 0;
  std::uint64_t emitted_ = 0;
  QCryptographicHash hash_{QCryptographicHash::Sha256};
};

// ---- the reader ---------------------------------------------------------

SharedMediaReader::SharedMediaReader(Permission permission, NotebookApi& backend, QString documentId,
                                     Value summaries, NativePlayback* playback, QString scratchFolder,
                                     QString shareId, std::int64_t mediaVersion, QObject* parent)
    : QObject(parent),
      permission_(std::move(permission)),
      backend_(backend),
      documentId_(std::move(documentId)),
      summaries_(std::move(summaries)),
      playback_(playback),
      scratchFolder_(std::move(scratchFolder)),
      shareId_(std::move(shareId)),
      mediaVersion_(mediaVersion) {}

// The playback callbacks capture this reader, so they have to be cancelled before it goes away.
// After a completed close() the subscriptions are already empty and nothing is cancelled twice.
SharedMediaReader::~SharedMediaReader() {
  if (activePlayback_ != nullptr) {
    if (positionSubscription_) activePlayback_->cancel(*positionSubscription_);
    if (stateSubscription_) activePlayback_->cancel(*stateSubscription_);
  }
}

// An empty permission function counts as a refusal.
bool SharedMediaReader::permitted() const { return !closed_ && permission_ && permission_(); }

bool SharedMediaReader::stillAllowed(std::uint64_t generation) const {
  return permitted() && generation == generation_;
}

void SharedMediaReader::check(std::uint64_t generation) const {
  if (!stillAllowed(generation)) unavailable();
}

// Lets the backend test access while a call is under way. The returned function refers to this
// reader and must not outlive it.
std::function<bool()> SharedMediaReader::allowedWhile(std::uint64_t generation) const {
  return [this, generation] { return stillAllowed(generation); };
}

void SharedMediaReader::notify() { emit changed(); }

QCoro::Task<Value> SharedMediaReader::call(Value command, std::uint64_t generation) {
  check(generation);
  std::function<bool()> allowed = allowedWhile(generation);
  Value reply = co_await backend_.callWhile(std::move(command), std::move(allowed));
  // Access may have ended during the wait, so a reply that arrives after that is dropped unread.
  check(generation);
  if (!reply.is_object()) unavailable();
  co_return reply;
}

// Fetches and checks one part. The chunk is taken by value so that the suspended coroutine owns
// its copy even if the caller's chunk changes.
QCoro::Task<QByteArray> SharedMediaReader::read(SharedMediaChunk chunk, std::uint64_t part, std::uint64_t generation) {
  Value inner = Value::object();
  inner.set("action", "media_read");
  inner.set("share_id", shareId_.toStdString());
  inner.set("document_id", documentId_.toStdString());
  inner.set("id", chunk.id());
  inner.set("part", part);
  inner.set("expected_version", mediaVersion_);
  Value command = sharingCommand(std::move(inner));
  const Value reply = co_await call(std::move(command), generation);
  const Value& version = memberOf(reply, "version");
  const Value& media = memberOf(reply, "media");
  const Value& data = memberOf(reply, "data");
  const Value& eof = memberOf(reply, "eof");
  if (!version.is_integer() || version.to_i64() != mediaVersion_ || !media.is_object() || !data.is_string()) {
    unavailable();
  }
  // The reply repeats the chunk's description, which must equal the listed one in every identity
  // field before its data is accepted.
  if (!(SharedMediaChunk::from(media, documentId_).identity() == chunk.identity())) unavailable();
  const std::string& text = data.as_string();
  // Bounds the text before it is decoded, so an oversized reply costs no further memory.
  if (qsizetype(text.size()) > kPartBase64) unavailable();
  auto decoded = QByteArray::fromBase64Encoding(QByteArray(text.data(), qsizetype(text.size())),
                                                QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) unavailable();
  const std::uint64_t start = part * kPartBytes;
  if (start > chunk.bytes()) unavailable();
  // The length of a part follows from its number. A chunk of 70000 bytes has parts of 32768, 32768
  // and 4464 bytes, and eof must be true for the last of these and false for the others. Part 0 of
  // an empty chunk is valid with no data and eof set.
  const std::uint64_t expected = std::min(chunk.bytes() - start, kPartBytes);
  if (std::uint64_t(decoded.decoded.size()) != expected) unavailable();
  if (!eof.is_bool() || eof.as_bool() != (start + expected == chunk.bytes())) unavailable();
  co_return QByteArray(decoded.decoded);
}

// Parses the summaries again on each call, so the sources returned carry no counts from an earlier
// listing. Two summaries with the same key are refused, since chunks could not be assigned to one
// of them.
std::vector<SharedMediaSource> SharedMediaReader::summaries() const {
  if (!summaries_.is_array()) unavailable();
  std::vector<SharedMediaSource> sources;
  for (const Value& summary : summaries_.as_array()) {
    SharedMediaSource source = SharedMediaSource::from(summary, documentId_);
    for (const SharedMediaSource& earlier : sources) {
      if (earlier.key() == source.key()) unavailable();
    }
    sources.push_back(std::move(source));
  }
  return sources;
}

SharedMediaSource SharedMediaReader::freshSource(const QString& key) const {
  for (SharedMediaSource& source : summaries()) {
    if (source.key() == key) return std::move(source);
  }
  unavailable();
}

// Does not pass a failure on: it becomes errorText_, and the sources of an earlier load stay in
// place. If the reader was closed meanwhile, the outcome is ignored and no signal is sent.
QCoro::Task<> SharedMediaReader::load() {
  const std::uint64_t generation = generation_;
  loading_ = true;
  errorText_.reset();
  notify();
  try {
    co_await runLoad(generation);
  } catch (...) {
    if (!closed_ && generation == generation_) errorText_ = SharedMediaUnavailable::kText;
  }
  if (!closed_ && generation == generation_) {
    loading_ = false;
    notify();
  }
}

QCoro::Task<> SharedMediaReader::runLoad(std::uint64_t generation) {
  std::vector<SharedMediaSource> sources = summaries();
  Listing listing(*this, generation);
  while (true) {
    std::optional<SharedMediaChunk> chunk = co_await listing.next();
    if (!chunk) break;
    SharedMediaSource* owner = nullptr;
    for (SharedMediaSource& source : sources) {
      if (source.key() == chunk->key()) owner = &source;
    }
    // A chunk that belongs to no summary makes the whole listing invalid. The opposite case, a
    // source with too few chunks, passes here and merely shows as unavailable.
    if (owner == nullptr) unavailable();
    owner->add(*chunk);
  }
  for (SharedMediaSource& source : sources) source.finish();
  check(generation);
  // Replaced in one step after the listing has been checked, so a half-filled set is not visible
  // in between.
  sources_ = std::move(sources);
}

// Confirms that the source can still be read as it was loaded: it walks the listing again, fetches
// part 0 of each of its chunks, and compares the digests. The cost is one request per chunk on top
// of the pages.
QCoro::Task<> SharedMediaReader::authorize(SharedMediaSource source) {
  const std::uint64_t generation = generation_;
  if (!source.available()) unavailable();
  SharedMediaSource fresh = freshSource(source.key());
  Listing listing(*this, generation);
  while (true) {
    std::optional<SharedMediaChunk> chunk = co_await listing.next();
    if (!chunk) break;
    if (chunk->key() != source.key()) continue;
    fresh.add(*chunk);
    co_await read(*chunk, 0, generation);
  }
  fresh.finish();
  check(generation);
  if (!fresh.available() || fresh.listingDigest != source.listingDigest) unavailable();
}

// Sends no request until the first read(). The stream keeps a reference to this reader, so the
// reader must outlive it.
std::unique_ptr<ExportStream> SharedMediaReader::stream(SharedMediaSource source) {
  return std::make_unique<Assembly>(*this, std::move(source));
}

QCoro::Task<QString> SharedMediaReader::prepare(SharedMediaSource source) {
  // Taken in a statement of its own, because the order in which arguments are evaluated is not
  // fixed and the source could be moved from before its key is read.
  const QString key = source.key();
  return sharedPrepare(key, std::move(source));
}

SharedMediaReader::InFlight SharedMediaReader::startedPreparation() {
  InFlight started;
  started.file = std::make_shared<std::optional<QString>>();
  started.failure = std::make_shared<std::exception_ptr>();
  return started;
}

// Lets simultaneous requests for one key share a single run. The first caller does the work; later
// ones wait on its latch and then receive the same path or the same exception.
QCoro::Task<QString> SharedMediaReader::sharedPrepare(QString key, SharedMediaSource source) {
  auto running = inFlight_.find(key);
  if (running != inFlight_.end()) {
    // A copy, because the entry is erased before the latch opens and the iterator would no longer
    // be valid after the wait. File and failure sit behind shared pointers, so the copy sees the
    // results.
    const InFlight joined = running->second;
    co_await joined.done;
    if (*joined.failure) std::rethrow_exception(*joined.failure);
    co_return QString(**joined.file);
  }
  InFlight mine = startedPreparation();
  inFlight_.emplace(key, mine);
  try {
    *mine.file = co_await runPrepare(std::move(source));
  } catch (...) {
    *mine.failure = std::current_exception();
  }
  // Erased before the latch opens, so a waiter that asks again on waking starts a new run instead
  // of joining the finished one.
  inFlight_.erase(key);
  mine.done.open();
  if (*mine.failure) std::rethrow_exception(*mine.failure);
  co_return QString(**mine.file);
}

// Registers the run in pending_ for as long as it may touch the scratch folder. The exception is
// held back so that the entry is removed and the latch opened on failure too; otherwise runClose()
// would wait forever.
QCoro::Task<QString> SharedMediaReader::runPrepare(SharedMediaSource source) {
  const std::uint64_t id = ++lastPending_;
  Latch done;
  pending_.emplace(id, done);
  std::exception_ptr failure;
  QString file;
  try {
    file = co_await assemble(std::move(source), generation_);
  } catch (...) {
    failure = std::current_exception();
  }
  pending_.erase(id);
  done.open();
  if (failure) std::rethrow_exception(failure);
  co_return file;
}

// Creates the reader's private folder on first use and a subfolder per source. The flag is set
// before the attempt, so after a failed creation later calls find folder_ empty and refuse without
// trying again.
QString SharedMediaReader::sourceFolder(const QString& key, std::uint64_t generation) {
  if (!folderRequested_) {
    folderRequested_ = true;
    if (!QDir().mkpath(scratchFolder_)) throw std::system_error(EIO, std::generic_category(), "scratch folder");
    QByteArray pattern = QFile::encodeName(QDir(scratchFolder_).filePath(QStringLiteral("shared-media-XXXXXX")));
    // mkdtemp() replaces the X characters in the buffer itself, giving a unique folder that only
    // the current user can enter.
    if (::mkdtemp(pattern.data()) == nullptr) throw lastSystemError("mkdtemp");
    folder_ = QFile::decodeName(pattern);
  }
  if (folder_.isEmpty()) unavailable();
  check(generation);
  // The key contains a slash and text from the share, so its hash serves as the folder name: 64
  // hex digits, valid on any file system.
  const QString folder = QDir(folder_).filePath(QString::fromLatin1(
      QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex()));
  if (!QDir().mkpath(folder)) throw std::system_error(EIO, std::generic_category(), "source folder");
  check(generation);
  return folder;
}

QCoro::Task<QString> SharedMediaReader::assemble(SharedMediaSource source, std::uint64_t generation) {
  // Runs before the lookup of an earlier file, so a finished copy is handed out only while the
  // share still grants the same content.
  co_await authorize(source);
  const auto known = prepared_.find(source.key());
  if (known != prepared_.end() && QFileInfo::exists(known->second)) {
    check(generation);
    co_return QString(known->second);
  }
  requireSharedMediaSpace(scratchFolder_, source.fileBytes());
  const QString folder = sourceFolder(source.key(), generation);
  QString name = source.fileName;
  // A name that is too long is replaced as a whole, not cut, which avoids splitting a UTF-8
  // character.
  if (name.toUtf8().size() > kLongestName) {
    name = source.audio() ? QStringLiteral("original.wav") : QStringLiteral("attachment.data");
  }
  const QString target = QDir(folder).filePath(name);
  // Written under a temporary name in the same folder and renamed after the stream has ended
  // properly, so the final path does not show unfinished content.
  const QString partial = target + QStringLiteral(".partial");
  std::exception_ptr failure;
  try {
    co_await writeStream(source, partial, generation);
    check(generation);
    QFile::remove(target);
    if (::rename(QFile::encodeName(partial).constData(), QFile::encodeName(target).constData()) != 0) {
      throw lastSystemError("rename");
    }
    prepared_[source.key()] = target;
    check(generation);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Has no effect if the rename already happened, since the partial name is gone by then.
    QFile::remove(partial);
    std::rethrow_exception(failure);
  }
  co_return QString(target);
}

QCoro::Task<> SharedMediaReader::writeStream(SharedMediaSource source, QString partial, std::uint64_t generation) {
  // Mode 0600 keeps the media readable by its owner alone, O_TRUNC drops leftovers of an earlier
  // attempt, and O_CLOEXEC keeps child processes from inheriting the file.
  const int file = ::open(QFile::encodeName(partial).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file < 0) throw lastSystemError("open");
  std::exception_ptr failure;
  try {
    std::unique_ptr<ExportStream> blocks = stream(std::move(source));
    while (true) {
      std::optional<QByteArray> block = co_await blocks->read();
      check(generation);
      if (!block) break;
      writeAll(file, *block);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Closed on both paths so the descriptor does not leak. An error of close() counts too, since
  // some file systems report failed writes only then, but an earlier failure takes precedence.
  const int closed = ::close(file);
  if (failure) std::rethrow_exception(failure);
  if (closed != 0) throw lastSystemError("close");
}

// Called on the first play, when activePlayback_ is still null, so the callbacks are registered
// once and no playback events arrive before that.
void SharedMediaReader::subscribe() {
  activePlayback_ = playback_;
  positionSubscription_ = activePlayback_->onPosition([this](std::int64_t positionMs) {
    if (closed_) return;
    position_ = std::chrono::milliseconds(positionMs);
    notify();
  });
  stateSubscription_ = activePlayback_->onState([this](bool playing, const QString& state) {
    if (closed_) return;
    playing_ = playing;
    // Back to the start, so the next play() without a seek position begins at 0 instead of the
    // end.
    if (state == QLatin1String("completed")) position_ = std::chrono::milliseconds(0);
    notify();
  });
}

QCoro::Task<> SharedMediaReader::play(SharedMediaSource source, std::optional<std::int64_t> seekMs) {
  // Decided before the first wait, because position_ can move meanwhile. Without an explicit
  // position, the current source resumes where it stood and a different one starts at 0.
  const std::int64_t seek = seekMs ? *seekMs : (currentKey_ == source.key() ? position_.count() : 0);
  if (!source.audio() || playback_ == nullptr) unavailable();
  const std::uint64_t generation = generation_;
  const QString file = co_await prepare(source);
  // Assembling can take long, and a joined preparation may have been authorized well before this
  // call, so access is confirmed again right before playback.
  co_await authorize(source);
  check(generation);
  if (activePlayback_ == nullptr) subscribe();
  co_await activePlayback_->stop();
  check(generation);
  co_await activePlayback_->setSource(file);
  check(generation);
  if (seek > 0) {
    co_await activePlayback_->seek(std::chrono::milliseconds(seek));
    check(generation);
  }
  currentKey_ = source.key();
  co_await activePlayback_->resume();
  if (stillAllowed(generation)) {
    playing_ = true;
    notify();
    co_return;
  }
  // Access ended while playback was starting, so it is stopped again before the refusal is thrown.
  co_await activePlayback_->stop();
  unavailable();
}

QCoro::Task<> SharedMediaReader::pause() {
  if (activePlayback_ != nullptr) co_await activePlayback_->pause();
  playing_ = false;
  if (!closed_) notify();
}

// May be called repeatedly. The first call does the work; the others wait for it and rethrow the
// same failure. The latch is stored before the first wait, so a call made in between finds it.
QCoro::Task<> SharedMediaReader::close() {
  if (closeDone_) {
    const Latch first = *closeDone_;
    co_await first;
    if (closeFailure_) std::rethrow_exception(closeFailure_);
    co_return;
  }
  closeDone_ = Latch();
  Latch done = *closeDone_;
  try {
    co_await runClose();
  } catch (...) {
    closeFailure_ = std::current_exception();
  }
  done.open();
  if (closeFailure_) std::rethrow_exception(closeFailure_);
}

QCoro::Task<> SharedMediaReader::runClose() {
  // Set before anything is awaited, so running loads, streams and preparations fail at their next
  // check instead of continuing during the shutdown.
  closed_ = true;
  ++generation_;
  sources_.clear();
  prepared_.clear();
  std::exception_ptr stopFailure;
  if (activePlayback_ != nullptr) {
    try {
      co_await activePlayback_->stop();
    } catch (...) {
      // Held back until the end, so a player that fails to stop does not prevent the cancelling,
      // waiting and deleting below.
      stopFailure = std::current_exception();
    }
    if (positionSubscription_) activePlayback_->cancel(*positionSubscription_);
    if (stateSubscription_) activePlayback_->cancel(*stateSubscription_);
    positionSubscription_.reset();
    stateSubscription_.reset();
  }
  // Each run erases its own entry before opening its latch, so the loop looks at the map afresh
  // after each wait and copies the latch, which would otherwise vanish with the entry.
  while (!pending_.empty()) {
    const Latch preparation = pending_.begin()->second;
    co_await preparation;
  }
  // Comes after the wait, because a running preparation could still create files in the folder.
  if (folderRequested_ && !folder_.isEmpty()) removeTree(folder_);
  playing_ = false;
  emit changed();
  if (stopFailure) std::rethrow_exception(stopFailure);
}

}  // namespace zelvan::ui
