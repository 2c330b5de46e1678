/*
 * Holds long jobs at checkpoints that can be paused or cancelled, hashes model files on a separate
 * thread, and records which files were found good. Hashing is an exchange: the reader sends a
 * step, the caller's coroutine passes a checkpoint, and only then is the next piece requested. A
 * file's status is taken before hashing and compared again afterwards, so a digest counts only for
 * a file whose size, times and resolved path stayed the same. Good files go into a list in memory
 * and, when a receipt folder is known, into a JSON receipt; later checks ask the list first and
 * the receipt second.
 */
#include "engine/cooperative_work.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>

#include <sodium.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <span>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "engine/backend.h"
#include "engine/waits.h"
#include "json/parse.h"
#include "json/write.h"
#include "platform/file_io.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

constexpr std::size_t kHashPiece = 1'048'576;

// sodium_bin2hex also writes a terminating NUL, so the buffer is one longer than the text and the
// NUL is dropped afterwards: a 32-byte digest needs 65 characters here and yields 64.
QString lowercaseHex(std::span<const unsigned char> bytes) {
  std::string hex(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
  hex.pop_back();
  return QString::fromLatin1(hex.data(), qsizetype(hex.size()));
}

// One message of the hash worker to its caller.
struct HashMessage {
  // `error` stands for a failed open or read. The reader itself never sends `ended`; it comes from
  // hashPortEnded(), and the caller treats it as a failure.
  enum class Kind { step, done, error, ended } kind;
  QString digest;
};
HashMessage hashPortEnded() { return {HashMessage::Kind::ended, {}}; }
using HashPort = Port<HashMessage>;

// The worker's side: lives on the hash thread and reads a piece each time
// the caller answers a "step".
class HashReader final : public QObject {
 public:
  ~HashReader() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // Answers with a step before reading anything, so that even the first piece waits for a
  // checkpoint. After `error` the caller must not go on to next(): the buffer would still be
  // empty, which next() takes for the end of the file.
  void begin(const std::string& path, HashPort& port) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return port.send({HashMessage::Kind::error, {}});
    crypto_hash_sha256_init(&state_);
    buffer_.resize(kHashPiece);
    port.send({HashMessage::Kind::step, {}});
  }

  void next(HashPort& port) {
    std::size_t filled = 0;
    // read() may return less than was asked for, so the loop runs until the piece is full or the
    // file ends. Interrupted reads are repeated. A folder can be opened read-only and fails only
    // here.
    while (filled < buffer_.size()) {
      const ssize_t got = ::read(fd_, buffer_.data() + filled, buffer_.size() - filled);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return port.send({HashMessage::Kind::error, {}});
      if (got == 0) break;
      filled += static_cast<std::size_t>(got);
    }
    // The end is recognised by a call that reads nothing. A file of 1'048'577 bytes therefore
    // takes three calls: a full piece, a single byte, then zero bytes and the digest.
    if (filled == 0) {
      std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
      crypto_hash_sha256_final(&state_, digest.data());
      return port.send({HashMessage::Kind::done, lowercaseHex(digest)});
    }
    // The next step goes out before this piece is hashed, so that the
    // caller's answer is waiting by the time the hashing is done; the next
    // read still waits for it.
    port.send({HashMessage::Kind::step, {}});
    // The buffer cannot be overwritten meanwhile, although the step is already out: the following
    // next() is queued on this same thread and starts only after this call returns.
    crypto_hash_sha256_update(&state_, buffer_.data(), filled);
  }

 private:
  int fd_ = -1;
  crypto_hash_sha256_state state_{};
  std::vector<unsigned char> buffer_;
};

// The caller's side: the thread, and one exchange at a time with its reader.
// Destroying it ends the thread once the piece being read is done.
class HashWorker {
 public:
  HashWorker() : reader_(new HashReader) {
    // The reader has no parent, since moveToThread() refuses an object that has one.
    reader_->moveToThread(&thread_);
    thread_.start();
  }
  ~HashWorker() {
    reader_->deleteLater();  // runs as the thread finishes
    // quit() only asks the event loop to end. Without the wait, thread_ could be destroyed while
    // still running, which Qt treats as fatal.
    thread_.quit();
    thread_.wait();
  }
  HashWorker(const HashWorker&) = delete;
  HashWorker& operator=(const HashWorker&) = delete;

  OneShot<HashMessage> begin(const QString& path) {
    return exchange([path = QFile::encodeName(path).toStdString()](HashReader& reader, HashPort& port) {
      reader.begin(path, port);
    });
  }
  OneShot<HashMessage> next() {
    return exchange([](HashReader& reader, HashPort& port) { reader.next(port); });
  }

 private:
  // Opens a new port for each request, queues the work on the reader's thread and returns the
  // receiving end at once. The queued call shares ownership of the sending end, so the port lives
  // at least until the work has run or the call is discarded.
  template <class Work>
  OneShot<HashMessage> exchange(Work work) {
    auto opened = HashPort::open(hashPortEnded);
    auto port = std::make_shared<HashPort>(std::move(opened.first));
    HashReader* reader = reader_;
    QMetaObject::invokeMethod(
        reader_, [reader, port, work = std::move(work)] { work(*reader, *port); }, Qt::QueuedConnection);
    return opened.second;
  }

  QThread thread_;
  // Belongs to the other thread, so it is freed through deleteLater() and not by a plain delete.
  HashReader* reader_;
};

// A file's status as the stamps compare it.
struct FileStatus {
  bool regular = false;
  std::int64_t bytes = 0;
  std::int64_t modifiedUs = 0;
  std::int64_t changedUs = 0;
};

// Cuts off what is below a microsecond: 5 seconds and 1500 nanoseconds become 5'000'001.
std::int64_t microseconds(const timespec& time) {
  return std::int64_t{time.tv_sec} * 1'000'000 + time.tv_nsec / 1000;
}

// stat() follows symbolic links, so a link is described by the file it leads to. Any failure, a
// missing file included, gives no status.
std::optional<FileStatus> statusOf(const QString& path) {
  struct stat status {};
  if (::stat(QFile::encodeName(path).constData(), &status) != 0) return std::nullopt;
  return FileStatus{S_ISREG(status.st_mode), std::int64_t{status.st_size}, microseconds(status.st_mtim),
                    microseconds(status.st_ctim)};
}

std::optional<QString> tryResolve(const QString& path) {
  // With a null buffer realpath() allocates the result itself, so it has to be released with
  // free().
  char* resolved = ::realpath(QFile::encodeName(path).constData(), nullptr);
  if (!resolved) return std::nullopt;
  QString result = QFile::decodeName(resolved);
  std::free(resolved);
  return result;
}

// The path with symbolic links followed; fails with the file system's error.
QString resolve(const QString& path) {
  if (std::optional<QString> resolved = tryResolve(path)) return *resolved;
  throw std::system_error(errno, std::generic_category(), "Could not resolve " + path.toStdString());
}

// The digest may be one that is only expected: verify() builds its stamp first and accepts it once
// a record or a hash agrees.
ModelFileStamp stampOf(const QString& sha256, const FileStatus& status) {
  return {sha256, status.bytes, status.modifiedUs, status.changedUs};
}

// The file at `path` is still the regular file at `resolvedPath` the stamp
// describes.
bool unchanged(const QString& path, const QString& resolvedPath, const ModelFileStamp& stamp) {
  // Goes through `path` again, so that a link pointed at another file in the meantime is noticed
  // even if that file has the same size and times.
  const std::optional<FileStatus> status = statusOf(path);
  if (!status || !status->regular || tryResolve(path) != resolvedPath) return false;
  // The change time matters beside the modification time: a program can set the latter back after
  // writing, but doing so moves the former.
  return status->bytes == stamp.bytes && status->modifiedUs == stamp.modifiedUs &&
         status->changedUs == stamp.changedUs;
}

// readReceipt() insists on these members and their number, so a member added only here would make
// it refuse the receipts and have the files hashed again.
Value receiptJson(const QString& resolvedPath, const ModelFileStamp& stamp) {
  Value receipt = Value::object();
  receipt.set("version", 1);
  receipt.set("path", resolvedPath.toStdString());
  receipt.set("sha256", stamp.sha256.toStdString());
  receipt.set("bytes", stamp.bytes);
  receipt.set("modified", stamp.modifiedUs);
  receipt.set("changed", stamp.changedUs);
  return receipt;
}

// The receipt's stamp, when it is a receipt of exactly the six members for
// this path and no larger than a receipt can be.
std::optional<ModelFileStamp> readReceipt(const QString& file, const QString& resolvedPath) {
  // O_NOFOLLOW refuses a receipt that is itself a symbolic link. The checks below use the open
  // descriptor, so they apply to the very file that is read.
  const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat status {};
  std::string text;
  bool read = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
              status.st_size <= VerifiedModelFiles::kLargestReceipt;
  if (read) {
    text.resize(static_cast<std::size_t>(status.st_size));
    read = core::platform::read_exact(fd, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  }
  ::close(fd);
  if (!read) return std::nullopt;
  auto parsed = core::json::parse(text);
  if (!parsed || !parsed->is_object() || parsed->as_object().size() != 6) return std::nullopt;
  const Value& receipt = *parsed;
  // A member of the wrong type counts as missing, so "bytes" given as text voids the receipt.
  auto integer = [&](std::string_view key) -> std::optional<std::int64_t> {
    const Value* value = receipt.find(key);
    return value && value->is_integer() ? value->to_i64() : std::nullopt;
  };
  auto text_of = [&](std::string_view key) -> std::optional<QString> {
    const Value* value = receipt.find(key);
    if (!value || !value->is_string()) return std::nullopt;
    return QString::fromStdString(value->as_string());
  };
  const auto version = integer("version");
  const auto path = text_of("path");
  const auto sha256 = text_of("sha256");
  const auto bytes = integer("bytes");
  const auto modified = integer("modified");
  const auto changed = integer("changed");
  // An empty optional is unequal to any value, so these comparisons also reject a missing version
  // or path. The digest's form is not looked at; verify() compares the whole stamp with the one it
  // expects.
  if (version != 1 || path != resolvedPath || !sha256 || !bytes || !modified || !changed) return std::nullopt;
  return ModelFileStamp{*sha256, *bytes, *modified, *changed};
}

// Writes the receipt through a fresh folder beside it and a rename, so that a
// reader never sees half of one. Failures are ignored.
void writeReceipt(const QString& folder, const QString& file, const QString& resolvedPath,
                  const ModelFileStamp& stamp) {
  if (!QDir().mkpath(folder)) return;
  // mkdtemp() fills in the X's in place, giving each writer a folder of its own. It lies inside
  // the receipt folder so that the rename stays within one file system.
  std::string temporary = QFile::encodeName(folder + "/.verification-XXXXXX").toStdString();
  if (!::mkdtemp(temporary.data())) return;
  const std::string staged = temporary + "/receipt.json";
  const std::string text = *core::json::write(receiptJson(resolvedPath, stamp));
  const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const bool written =
        core::platform::write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) &&
        core::platform::sync_file(fd);
    // A failed write, sync or close leaves an earlier receipt as it was.
    if (::close(fd) == 0 && written) ::rename(staged.c_str(), QFile::encodeName(file).constData());
  }
  QDir(QFile::decodeName(temporary.c_str())).removeRecursively();
}

StorageFailure modelChanged() {
  return {"model_changed", "Model changed during installation. Please import it again."};
}

}  // namespace

CooperativeWork::~CooperativeWork() {
  // Comes before cancel(), so that checkpoints woken by it already find the token's life ended and
  // do not read its members.
  life_.end();
  cancel();
}

void CooperativeWork::pause() {
  paused_ = true;
  // A second pause keeps the latch, because checkpoints may already be waiting on it and a new one
  // would leave them behind.
  if (!resumeSignal_) resumeSignal_.emplace();
}

void CooperativeWork::resume() {
  paused_ = false;
  // The latch is taken out before it is opened, so that the next pause() makes a closed one.
  // Without a pause there is none and nothing happens.
  if (std::optional<Latch> signal = std::exchange(resumeSignal_, std::nullopt)) signal->open();
}

void CooperativeWork::cancel() {
  // Set before resume() wakes the waiters, which would otherwise pass as if merely resumed.
  cancelled_ = true;
  resume();
}

QCoro::Task<> CooperativeWork::checkpoint() {
  // Taken before the first suspension, since the token may be destroyed during any wait; `life` is
  // tested before each later use of a member.
  const Lifetime life = life_.tie();
  co_await afterOneTurn();
  // Loops because the token may be paused again before this coroutine gets to run. It relies on
  // resumeSignal_ holding a latch whenever `paused_` is true.
  while (life && paused_ && !cancelled_) {
    // A copy, as resume() empties the member and the token itself may be gone before the wait is
    // over.
    Latch resumed = *resumeSignal_;
    co_await resumed;
  }
  if (!life || cancelled_) throw cancelledFailure();
}

namespace {
QCoro::Task<> checkpointOfEndedWork() {
  throw CooperativeWork::cancelledFailure();
  // Never reached, but makes this a coroutine: the failure then comes out of the awaited task and
  // not out of the call.
  co_return;
}
}  // namespace

Checkpoint CooperativeWork::checkpointFunction() {
  return [this, life = life_.tie()] { return life ? checkpoint() : checkpointOfEndedWork(); };
}

QCoro::Task<QString> cooperativeFileHash(QString path, Checkpoint checkpoint) {
  // Local to the coroutine, so every way out, a failing checkpoint included, stops the thread.
  HashWorker worker;
  OneShot<HashMessage> reply = worker.begin(path);
  for (;;) {
    const HashMessage message = co_await reply;
    switch (message.kind) {
      case HashMessage::Kind::step:
        co_await checkpoint();
        reply = worker.next();
        break;
      case HashMessage::Kind::done:
        co_return message.digest;
      case HashMessage::Kind::error:
        throw StorageFailure("model_read_failed", "Could not read the local model.");
      case HashMessage::Kind::ended:
        throw StorageFailure("model_read_failed", "Model verification ended early.");
    }
  }
}

VerifiedModelFiles::VerifiedModelFiles(Hasher hasher, ReceiptFolder receiptFolder)
    : hasher_(std::move(hasher)), receiptFolder_(std::move(receiptFolder)) {}

QCoro::Task<std::optional<QString>> VerifiedModelFiles::standardReceiptFolder() {
  const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  if (data.isEmpty()) co_return std::nullopt;
  co_return data + QStringLiteral("/zelvan/model-verification-v1");
}

// Hashing the path gives a name of fixed length without separators, 64 digits and the extension.
// The receipt still holds the path itself for readReceipt() to compare.
QString VerifiedModelFiles::receiptPath(const QString& folder, const QString& resolvedPath) {
  const QByteArray utf8 = resolvedPath.toUtf8();
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(utf8.constData()),
                     static_cast<unsigned long long>(utf8.size()));
  return folder + "/" + lowercaseHex(digest) + ".json";
}

std::vector<QString> VerifiedModelFiles::remembered() const {
  std::vector<QString> paths;
  for (const Entry& entry : verified_) paths.push_back(entry.path);
  return paths;
}

// The pointer leads into verified_ and is good only until that list changes, so use it before the
// next co_await.
const ModelFileStamp* VerifiedModelFiles::recall(const QString& resolvedPath) const {
  for (const Entry& entry : verified_) {
    if (entry.path == resolvedPath) return &entry.stamp;
  }
  return nullptr;
}

void VerifiedModelFiles::store(const QString& resolvedPath, const ModelFileStamp& stamp) {
  for (Entry& entry : verified_) {
    if (entry.path == resolvedPath) {
      // Updated in place, so the entry keeps its turn for being dropped.
      entry.stamp = stamp;
      return;
    }
  }
  verified_.push_back({resolvedPath, stamp});
}

void VerifiedModelFiles::forget(const QString& resolvedPath) {
  std::erase_if(verified_, [&](const Entry& entry) { return entry.path == resolvedPath; });
}

void VerifiedModelFiles::remember(const QString& resolvedPath, const ModelFileStamp& stamp,
                                  const std::optional<QString>& receiptFolder) {
  // The limit is applied only here: a 33rd hashed file pushes out the oldest entry. Files accepted
  // on a receipt go straight to store() and can take the list beyond 32.
  if (!recall(resolvedPath) && verified_.size() >= kRemembered) verified_.erase(verified_.begin());
  store(resolvedPath, stamp);
  if (receiptFolder) writeReceipt(*receiptFolder, receiptPath(*receiptFolder, resolvedPath), resolvedPath, stamp);
}

QCoro::Task<bool> VerifiedModelFiles::verify(QString path, QString expectedSha256, Checkpoint checkpoint, bool force,
                                             std::optional<QString> installTo) {
  co_await checkpoint();
  const QString resolved = resolve(path);
  // Must precede the hashing, as it is what unchanged() compares with; a status taken later would
  // miss a write made in between.
  const std::optional<FileStatus> status = statusOf(resolved);
  if (!status || !status->regular) co_return false;
  const ModelFileStamp stamp = stampOf(expectedSha256.toLower(), *status);
  const std::optional<QString> folder = co_await receiptFolder_();
  const std::optional<QString> receipt = folder ? std::optional(receiptPath(*folder, resolved)) : std::nullopt;

  if (!force && !installTo) {
    const ModelFileStamp* known = recall(resolved);
    // The whole stamp has to agree, so a touched file, or one asked for with another digest, goes
    // on to be hashed.
    if ((known && *known == stamp) || (receipt && readReceipt(*receipt, resolved) == stamp)) {
      co_await checkpoint();
      // The checkpoint may have held the job for a long time, so the file is looked at once more.
      if (!unchanged(path, resolved, stamp)) co_return false;
      store(resolved, stamp);
      co_return true;
    }
  }

  // The old record goes before the hashing starts, so that a job cancelled or failing halfway
  // leaves nothing that vouches for the file.
  forget(resolved);
  if (receipt) QFile::remove(*receipt);
  const QString digest = co_await hasher_(resolved, checkpoint);
  if (digest != stamp.sha256) co_return false;
  co_await checkpoint();
  if (!unchanged(path, resolved, stamp)) co_return false;
  // Moves the resolved file; if `path` is a symbolic link, the link stays where it is.
  if (installTo) co_return co_await publish(resolved, stamp, *installTo, folder);
  remember(resolved, stamp, folder);
  co_return true;
}

QCoro::Task<bool> VerifiedModelFiles::publish(QString path, ModelFileStamp stamp, QString destination,
                                              std::optional<QString> receiptFolder) {
  // rename() replaces a file already at the destination. It fails across file systems, and no copy
  // is tried instead.
  if (::rename(QFile::encodeName(path).constData(), QFile::encodeName(destination).constData()) != 0) {
    throw std::system_error(errno, std::generic_category(), "Could not move the model to " + destination.toStdString());
  }
  const std::optional<FileStatus> moved = statusOf(destination);
  // The change time is left out because the move itself may alter it. The new value goes into the
  // stamp below; with the old one the next check would not recognise the file.
  if (!moved || !moved->regular || moved->bytes != stamp.bytes || moved->modifiedUs != stamp.modifiedUs) {
    co_return false;
  }
  const std::optional<QString> resolved = tryResolve(destination);
  if (!resolved) co_return false;
  stamp.changedUs = moved->changedUs;
  remember(*resolved, stamp, receiptFolder);
  co_return true;
}

QCoro::Task<QString> VerifiedModelFiles::installImported(QString path, Destination destination,
                                                         Checkpoint checkpoint) {
  co_await checkpoint();
  const QString resolved = resolve(path);
  const std::optional<FileStatus> status = statusOf(resolved);
  const QString digest = co_await hasher_(resolved, checkpoint);
  co_await checkpoint();
  const QString target = co_await destination(digest);
  co_await checkpoint();
  if (!status || !status->regular) throw modelChanged();
  const ModelFileStamp stamp = stampOf(digest, *status);
  // Asked only after `destination` has answered, so that changes made during that wait are caught
  // too.
  if (!unchanged(path, resolved, stamp)) throw modelChanged();
  const std::optional<QString> folder = co_await receiptFolder_();
  bool published = false;
  try {
    published = co_await publish(resolved, stamp, target, folder);
  } catch (const std::system_error&) {
    // The work ends as for a changed model; the log keeps what the failure was.
    logCaught();
  }
  if (!published) throw modelChanged();
  co_return digest;
}

VerifiedModelFiles& installedModelFiles() {
  // Built on the first call and then shared, so a file verified for one job is known to the next.
  static VerifiedModelFiles files;
  return files;
}

QCoro::Task<> verifyModelFile(std::optional<QString> path, std::optional<QString> digest, Checkpoint onStep) {
  // Checked first because verify() would report a missing file as a std::system_error, without
  // advice for the user.
  if (!path || !digest || !QFileInfo::exists(*path)) {
    throw StorageFailure("model_unavailable",
                         "Offline model installation is incomplete. Choose Restore bundled models in Settings.");
  }
  const bool matches = co_await installedModelFiles().verify(*path, *digest, std::move(onStep));
  if (!matches) {
    throw StorageFailure("model_changed", "Model checksum changed. Restore bundled models in Settings before running it.");
  }
}

}  // namespace zelvan::ui
