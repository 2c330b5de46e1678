/*
 * Tests the pausing token, the hashing in pieces and the record of verified files, using real
 * files in temporary folders. Jobs are either run to their end with wait() and failureOf(), or
 * started with watch() and moved on by turns(), which lets a test look at one while it is
 * suspended. A Verifier counts the calls of its hasher, so `hashes` tells whether a file was read
 * or accepted from memory or a receipt. A second Verifier over the same receipt folder starts with
 * an empty memory and plays the part of a later run.
 */
#include "engine/cooperative_work.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sodium.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <array>
#include <system_error>

#include "engine/waits.h"
#include "json/parse.h"
#include "qt_test.h"
#include "task_wait.h"

using zelvan::testing::failureOf;
using zelvan::testing::wait;
using zelvan::ui::Checkpoint;
using zelvan::ui::CooperativeWork;
using zelvan::ui::cooperativeFileHash;
using zelvan::ui::StorageFailure;
using zelvan::ui::VerifiedModelFiles;

namespace cooperative_fixture {

// Hashes in one call and leaves the hexadecimal to Qt, so the expected value does not come from
// the piecewise code under test.
QString sha256Of(const QByteArray& bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.constData()),
                     static_cast<unsigned long long>(bytes.size()));
  return QByteArray(reinterpret_cast<const char*>(digest.data()), qsizetype(digest.size())).toHex();
}

// Neighbouring blocks of 4096 bytes differ, so the content is not one short repeated run: byte 0
// is 0, while byte 4096 is (28'672 + 1) & 0xff, which is 1.
QByteArray patterned(qsizetype size) {
  QByteArray bytes(size, '\0');
  for (qsizetype i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
  return bytes;
}

QString writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  // WriteOnly truncates, so an existing file is replaced; the receipt tests use this to put a
  // damaged text in place.
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) qFatal("cannot write the fixture");
  return path;
}

// Moves a file's modification time (and with it its change time).
void touchModified(const QString& path, std::int64_t seconds) {
  // The first entry is the access time, the second the modification time.
  const timeval times[2] = {{seconds, 0}, {seconds, 0}};
  if (::utimes(QFile::encodeName(path).constData(), times) != 0) qFatal("cannot set the time");
}

// A task that records when it has ended, and how.
struct Watched {
  bool done = false;
  QString failure;
};
// The task starts at once and runs on when the returned object is dropped, so tests call this
// without keeping the result. `watched` must outlive the task. Only a StorageFailure is recorded;
// after any other exception `done` stays false.
QCoro::Task<> watch(QCoro::Task<> task, Watched& watched) {
  try {
    co_await task;
  } catch (const StorageFailure& failure) {
    watched.failure = failure.code() + ": " + failure.message();
  }
  watched.done = true;
}

// A fixed number of rounds and not a wait for the end, because several tests expect the job to be
// still held afterwards.
void turns(int count = 5) {
  for (int i = 0; i < count; ++i) QCoreApplication::processEvents();
}

// A checkpoint that counts the pieces it is asked for and cancels the token
// after a given number.
struct CountingCheckpoint {
  CooperativeWork work;
  int steps = 0;
  // The default never matches, as the first step already counts as 1.
  int cancelAfter = -1;
  Checkpoint function() {
    return [this]() -> QCoro::Task<> {
      // Cancels before the checkpoint is taken, so the step with that number is itself the one
      // that fails.
      if (++steps == cancelAfter) work.cancel();
      return work.checkpoint();
    };
  }
};

// Verified files over a receipt folder of the test, with the hashing counted.
struct Verifier {
  explicit Verifier(QString folder)
      : receipts(std::move(folder)),
        files(
            [this](QString path, Checkpoint checkpoint) {
              ++hashes;
              // Runs after the file's status was taken and before its first byte is read, which is
              // the moment for a test to change the file or look for its receipt.
              if (beforeHash) beforeHash(path);
              return cooperativeFileHash(path, std::move(checkpoint));
            },
            // A copy: the task would move from a member named in co_return.
            [this]() -> QCoro::Task<std::optional<QString>> { co_return std::optional<QString>(receipts); }) {}
  bool verify(const QString& path, const QString& digest, bool force = false,
              std::optional<QString> installTo = std::nullopt) {
    return wait(files.verify(path, digest, work.checkpointFunction(), force, std::move(installTo)));
  }
  QStringList receiptFiles() const {
    // Hidden entries are listed so that a staging folder left behind, whose name starts with a
    // dot, would show up.
    return QDir(receipts).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
  }
  QString receiptOf(const QString& path) const {
    // The canonical path matches the resolved one the receipts are named by. It is empty for a
    // missing file, so the file has to exist.
    return VerifiedModelFiles::receiptPath(receipts, QFileInfo(path).canonicalFilePath());
  }

  QString receipts;
  int hashes = 0;
  std::function<void(const QString&)> beforeHash;
  CooperativeWork work;
  // Its two functions capture `this`, so a Verifier has to stay where it was built.
  VerifiedModelFiles files;
};

}  // namespace cooperative_fixture

using namespace cooperative_fixture;

// Qt Test runs each private slot as a test of its own. A slot with the same name and the ending
// _data supplies rows, and the test then runs once for each of them.
class CooperativeWorkTest : public QObject {
  Q_OBJECT

 private slots:
  void checkpointsYieldWaitWhilePausedAndFailOnceCancelled() {
    CooperativeWork work;
    Watched running;
    watch(work.checkpoint(), running);
    QVERIFY(!running.done);  // it yields to the event loop first
    turns();
    QVERIFY(running.done);
    QCOMPARE(running.failure, QString());

    work.pause();
    Watched held;
    watch(work.checkpoint(), held);
    // Lets the checkpoint get past its first yield, so that what holds it afterwards is the pause.
    turns();
    QVERIFY(!held.done);
    work.resume();
    turns();
    QVERIFY(held.done);
    QCOMPARE(held.failure, QString());

    work.pause();
    Watched cancelled;
    watch(work.checkpoint(), cancelled);
    turns();
    QVERIFY(!cancelled.done);
    work.cancel();
    turns();
    QVERIFY(cancelled.done);
    QCOMPARE(cancelled.failure, QString("cancelled: Model setup cancelled."));
    // cancel() releases waiters through resume(), which also clears the pause.
    QVERIFY(!work.paused());
    // Cancelling is final: resuming does not bring the token back.
    work.resume();
    QCOMPARE(failureOf(work.checkpoint()).code(), QString("cancelled"));
  }

  void twoPausesAndOneResumeReleaseEveryWaiter() {
    CooperativeWork work;
    work.resume();  // without a pause: nothing happens
    QVERIFY(!work.paused());
    wait(work.checkpoint());
    // Pauses do not add up: the single resume below undoes both.
    work.pause();
    work.pause();
    Watched first;
    Watched second;
    watch(work.checkpoint(), first);
    watch(work.checkpoint(), second);
    turns();
    QVERIFY(!first.done && !second.done);
    work.resume();
    turns();
    QVERIFY(first.done && second.done);
    QCOMPARE(first.failure + second.failure, QString());
  }

  void aTokenDestroyedUnderAWaitingCheckpointFailsIt() {
    Watched held;
    // Declared outside the block so that it outlives the token it came from.
    Checkpoint orphan;
    {
      CooperativeWork work;
      orphan = work.checkpointFunction();
      work.pause();
      // Suspended on the latch when the block ends; the token's destructor ends its life and then
      // opens that latch.
      watch(work.checkpoint(), held);
      turns();
      QVERIFY(!held.done);
    }
    turns();
    QVERIFY(held.done);
    QCOMPARE(held.failure, QString("cancelled: Model setup cancelled."));
    // First called when the token is gone, so the answer must come without reading any of its
    // members.
    QCOMPARE(failureOf(orphan()).code(), QString("cancelled"));
  }

  // A checkpoint still waiting for its turn when the event loop has ended
  // is one of the turns left: running those ends it, as it would have ended
  // on that turn, instead of leaving its job suspended for good.
  void aCheckpointLeftAtTheEndEndsWithTheTurnsLeft_data() {
    QTest::addColumn<bool>("cancelled");
    QTest::addColumn<QString>("failure");
    QTest::newRow("running") << false << QString();
    QTest::newRow("cancelled before its turn") << true << QString("cancelled: Model setup cancelled.");
  }
  void aCheckpointLeftAtTheEndEndsWithTheTurnsLeft() {
    QFETCH(bool, cancelled);
    QFETCH(QString, failure);
    CooperativeWork work;
    Watched waiting;
    watch(work.checkpoint(), waiting);
    // The checkpoint has not had its first turn and waits on no latch, so it learns of this from
    // the flag alone.
    if (cancelled) work.cancel();
    QVERIFY(!waiting.done);
    zelvan::ui::runLeftTurns();
    QVERIFY(waiting.done);
    QCOMPARE(waiting.failure, failure);
  }

  void hashesReadOneMebibytePerStep_data() {
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<int>("steps");
    // Steps are the pieces with data plus one, because the end is found by a further read that
    // yields nothing. An empty file needs only that last one, and 2'621'440 bytes need two full
    // pieces, a half and the empty read.
    QTest::newRow("empty") << qsizetype(0) << 1;
    QTest::newRow("one byte") << qsizetype(1) << 2;
    QTest::newRow("exactly a piece") << qsizetype(1'048'576) << 2;
    QTest::newRow("a piece and a byte") << qsizetype(1'048'577) << 3;
    QTest::newRow("two and a half pieces") << qsizetype(2'621'440) << 4;
  }
  void hashesReadOneMebibytePerStep() {
    QFETCH(qsizetype, size);
    QFETCH(int, steps);
    QTemporaryDir folder;
    const QByteArray bytes = patterned(size);
    const QString path = writeFile(folder.filePath("model.bin"), bytes);
    CountingCheckpoint checkpoint;
    QCOMPARE(wait(cooperativeFileHash(path, checkpoint.function())), sha256Of(bytes));
    QCOMPARE(checkpoint.steps, steps);
  }

  void unreadableFilesAndCancelledTokensEndTheHashing() {
    QTemporaryDir folder;
    const QString path = writeFile(folder.filePath("model.bin"), patterned(5 * 1'048'576));
    {
      CountingCheckpoint checkpoint;
      // The first step lets one of the five pieces be read, and the second fails well before the
      // end of the file.
      checkpoint.cancelAfter = 2;
      const StorageFailure failure = failureOf(cooperativeFileHash(path, checkpoint.function()));
      QCOMPARE(failure.code() + ": " + failure.message(), QString("cancelled: Model setup cancelled."));
      QCOMPARE(checkpoint.steps, 2);
    }
    // The missing file cannot be opened, whereas the folder can be opened but not read, so both
    // sources of `error` are met.
    for (const QString& unreadable : {folder.filePath("missing.bin"), folder.path()}) {
      CountingCheckpoint checkpoint;
      const StorageFailure failure = failureOf(cooperativeFileHash(unreadable, checkpoint.function()));
      QCOMPARE(failure.code() + ": " + failure.message(),
               QString("model_read_failed: Could not read the local model."));
    }
  }

  void verifiedFilesAreRememberedAndReceipted() {
    QTemporaryDir folder;
    const QByteArray bytes = patterned(3000);
    const QString path = writeFile(folder.filePath("model.gguf"), bytes);
    Verifier verifier(folder.filePath("receipts"));

    // A digest of the right length but another value: the file is hashed and refused, and no
    // receipt is left.
    QVERIFY(!verifier.verify(path, QString(64, 'a')));
    QCOMPARE(verifier.hashes, 1);
    QVERIFY(verifier.receiptFiles().isEmpty());

    // Hashed again, as the refusal left nothing in memory. The stamp holds the digest in
    // lowercase, so the lowercase call that follows still matches it.
    QVERIFY(verifier.verify(path, sha256Of(bytes).toUpper()));
    QCOMPARE(verifier.hashes, 2);
    QVERIFY(verifier.verify(path, sha256Of(bytes)));  // from memory
    QCOMPARE(verifier.hashes, 2);

    // The receipt: named by the path's digest, the six members, no staging left.
    const QString resolved = QFileInfo(path).canonicalFilePath();
    QCOMPARE(verifier.receiptFiles(), QStringList{sha256Of(resolved.toUtf8()) + ".json"});
    QFile receiptFile(verifier.receiptOf(path));
    QVERIFY(receiptFile.open(QIODevice::ReadOnly));
    const auto receipt = core::json::parse(receiptFile.readAll().toStdString());
    QVERIFY(receipt && receipt->is_object());
    struct stat status {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &status), 0);
    QCOMPARE(receipt->as_object().size(), std::size_t{6});
    QCOMPARE(*receipt->find("version")->to_i64(), 1);
    QCOMPARE(QString::fromStdString(receipt->find("path")->as_string()), resolved);
    QCOMPARE(QString::fromStdString(receipt->find("sha256")->as_string()), sha256Of(bytes));
    QCOMPARE(*receipt->find("bytes")->to_i64(), std::int64_t{3000});
    // Rounded as the stamps are, with the nanoseconds cut to whole microseconds.
    QCOMPARE(*receipt->find("modified")->to_i64(),
             std::int64_t{status.st_mtim.tv_sec} * 1'000'000 + status.st_mtim.tv_nsec / 1000);
    QCOMPARE(*receipt->find("changed")->to_i64(),
             std::int64_t{status.st_ctim.tv_sec} * 1'000'000 + status.st_ctim.tv_nsec / 1000);

    // A later run knows the file from its receipt; force hashes anyway.
    Verifier later(verifier.receipts);
    QVERIFY(later.verify(path, sha256Of(bytes)));
    QCOMPARE(later.hashes, 0);
    QVERIFY(later.verify(path, sha256Of(bytes), true));
    QCOMPARE(later.hashes, 1);

    // A changed modification time: the receipt is gone before the hashing.
    touchModified(path, 1'600'000'000);
    // Starts as true, so the test also fails if the hook is never run.
    bool receiptSeen = true;
    later.beforeHash = [&](const QString&) { receiptSeen = QFile::exists(later.receiptOf(path)); };
    QVERIFY(later.verify(path, sha256Of(bytes)));
    QCOMPARE(later.hashes, 2);
    QVERIFY(!receiptSeen);
    // Written anew after the hash, now with the file's new times.
    QVERIFY(QFile::exists(later.receiptOf(path)));
  }

  void receiptsThatDoNotMatchExactlyAreIgnored_data() {
    QTest::addColumn<QString>("damage");
    for (const char* damage : {"extra member", "missing member", "other version", "other path", "other size",
                               "text for a number", "not json", "larger than a receipt"})
      QTest::newRow(damage) << QString(damage);
  }
  void receiptsThatDoNotMatchExactlyAreIgnored() {
    QFETCH(QString, damage);
    QTemporaryDir folder;
    const QByteArray bytes = patterned(100);
    const QString path = writeFile(folder.filePath("model.gguf"), bytes);
    Verifier first(folder.filePath("receipts"));
    QVERIFY(first.verify(path, sha256Of(bytes)));
    QFile receiptFile(first.receiptOf(path));
    QVERIFY(receiptFile.open(QIODevice::ReadOnly));
    QByteArray text = receiptFile.readAll();
    receiptFile.close();
    // The replacements below rely on this exact text, with "version" first and no spaces. In
    // another layout they would find nothing to replace and leave the receipt intact.
    QVERIFY(text.startsWith("{\"version\":1,"));
    // Keeps the six known members as they are, so only their count of seven gives the receipt
    // away.
    if (damage == "extra member") text.replace("{\"version\":1,", "{\"version\":1,\"note\":0,");
    if (damage == "missing member") text.replace("\"version\":1,", "");
    if (damage == "other version") text.replace("\"version\":1,", "\"version\":2,");
    if (damage == "other path") text.replace("model.gguf", "other.gguf");
    // Still a well-formed receipt; it fails on the comparison with the file's real size of 100
    // bytes.
    if (damage == "other size") text.replace("\"bytes\":100,", "\"bytes\":101,");
    if (damage == "text for a number") text.replace("\"bytes\":100,", "\"bytes\":\"100\",");
    if (damage == "not json") text.chop(1);
    // Spaces after the value keep the JSON valid, so at 8193 bytes only the size limit of 8192 can
    // refuse it.
    if (damage == "larger than a receipt") text.append(QByteArray(8193 - text.size(), ' '));
    writeFile(first.receiptOf(path), text);

    // A new one, because `first` would accept the file from memory without opening the receipt.
    Verifier later(first.receipts);
    QVERIFY(later.verify(path, sha256Of(bytes)));
    QCOMPARE(later.hashes, 1);
  }

  void memoryKeepsThirtyTwoHashedFilesAndAddsReceiptedOnes() {
    QTemporaryDir folder;
    const QByteArray bytes = patterned(10);
    const QString digest = sha256Of(bytes);
    std::vector<QString> paths;
    // The same content in all of them lets one digest serve; the record tells files apart by path.
    for (int i = 0; i < 34; ++i) paths.push_back(writeFile(folder.filePath(QString("m%1.bin").arg(i)), bytes));
    // The last file has a receipt from an earlier run.
    Verifier earlier(folder.filePath("receipts"));
    QVERIFY(earlier.verify(paths[33], digest));

    Verifier verifier(earlier.receipts);
    for (int i = 0; i < 32; ++i) QVERIFY(verifier.verify(paths[i], digest));
    QCOMPARE(verifier.files.remembered().size(), std::size_t{32});
    // The 33rd hashed file pushes out the oldest entry, m0, so m1 is now at the front.
    QVERIFY(verifier.verify(paths[32], digest));
    std::vector<QString> remembered = verifier.files.remembered();
    QCOMPARE(remembered.size(), std::size_t{32});
    QCOMPARE(remembered.front(), QFileInfo(paths[1]).canonicalFilePath());
    QCOMPARE(remembered.back(), QFileInfo(paths[32]).canonicalFilePath());

    const int hashed = verifier.hashes;
    QVERIFY(verifier.verify(paths[33], digest));
    QCOMPARE(verifier.hashes, hashed);
    remembered = verifier.files.remembered();
    // Accepted from its receipt, m33 is added without anything being dropped, so the list grows to
    // 33 and m1 stays at the front.
    QCOMPARE(remembered.size(), std::size_t{33});
    QCOMPARE(remembered.front(), QFileInfo(paths[1]).canonicalFilePath());
  }

  void pathsThatAreNotFilesAndInstalls() {
    QTemporaryDir folder;
    const QByteArray bytes = patterned(2048);
    const QString digest = sha256Of(bytes);
    Verifier verifier(folder.filePath("receipts"));
    // A folder resolves and has a status but is not a regular file, so the answer is false and not
    // an exception.
    QVERIFY(!verifier.verify(folder.path(), digest));
    bool unresolved = false;
    try {
      verifier.verify(folder.filePath("missing.gguf"), digest);
    } catch (const std::system_error&) {
      unresolved = true;
    }
    QVERIFY(unresolved);

    // Through a symbolic link the file itself is verified and remembered.
    const QString path = writeFile(folder.filePath("download.part"), bytes);
    QVERIFY(QFile::link(path, folder.filePath("link.gguf")));
    const QString installed = folder.filePath("installed.gguf");
    // The move takes the file the link leads to. The link itself stays behind and now leads
    // nowhere.
    QVERIFY(verifier.verify(folder.filePath("link.gguf"), digest, false, installed));
    QVERIFY(!QFile::exists(path));
    // Only the destination is listed: when installing, the source path is never entered.
    QCOMPARE(verifier.files.remembered(), std::vector<QString>{QFileInfo(installed).canonicalFilePath()});
    QVERIFY(QFile::exists(verifier.receiptOf(installed)));
    const int hashed = verifier.hashes;
    // The move may have altered the change time, so this is accepted without a hash only because
    // the stamp took over the times of the moved file.
    QVERIFY(verifier.verify(installed, digest));
    QCOMPARE(verifier.hashes, hashed);
  }

  void importsMoveTheFileUnlessItChanged_data() {
    QTest::addColumn<QString>("trouble");
    QTest::addColumn<QString>("failure");
    QTest::newRow("unchanged") << "" << "";
    QTest::newRow("written during the hashing") << "written" << "model_changed";
    QTest::newRow("destination folder missing") << "no folder" << "model_changed";
  }
  void importsMoveTheFileUnlessItChanged() {
    QFETCH(QString, trouble);
    QFETCH(QString, failure);
    QTemporaryDir folder;
    const QByteArray bytes = patterned(4096);
    const QString path = writeFile(folder.filePath("import.gguf"), bytes);
    Verifier verifier(folder.filePath("receipts"));
    if (trouble == "written") {
      // Appends after the status was taken but before the first read. The digest therefore fits
      // the longer content, and it is the comparison of size and times that finds the change.
      verifier.beforeHash = [](const QString& hashed) {
        QFile file(hashed);
        if (file.open(QIODevice::Append)) file.write("more");
      };
    }
    QString asked;
    // The folder "gone" is never made, so the rename fails; the import reports that in the same
    // way as a changed file.
    const QString target = folder.filePath(trouble == "no folder" ? "gone/model.gguf" : "model.gguf");
    auto destination = [&](QString digest) -> QCoro::Task<QString> {
      asked = digest;
      co_return target;
    };
    auto task = verifier.files.installImported(path, destination, verifier.work.checkpointFunction());
    if (failure.isEmpty()) {
      QCOMPARE(wait(std::move(task)), sha256Of(bytes));
      QCOMPARE(asked, sha256Of(bytes));
      QVERIFY(!QFile::exists(path));
      QVERIFY(verifier.verify(target, sha256Of(bytes)));
      // The one hash is that of the import, whose record then answers verify().
      QCOMPARE(verifier.hashes, 1);
    } else {
      const StorageFailure got = failureOf(std::move(task));
      QCOMPARE(got.code(), failure);
      QCOMPARE(got.message(), QString("Model changed during installation. Please import it again."));
      // A failed import leaves the source in place, so the user can import it again as the message
      // asks.
      QVERIFY(QFile::exists(path));
    }
  }

  void receiptsLieUnderTheUsersDataFolder() {
    QTemporaryDir data;
    const QByteArray before = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QFile::encodeName(data.path()));
    const std::optional<QString> folder = wait(VerifiedModelFiles::standardReceiptFolder());
    // Put back before the comparison, because QCOMPARE returns from the test when it fails and
    // later tests would keep the temporary folder.
    qputenv("XDG_DATA_HOME", before);
    QCOMPARE(folder.value_or(QString()), data.path() + "/zelvan/model-verification-v1");
  }
};

ZELVAN_QT_TEST_MAIN(CooperativeWorkTest)
#include "cooperative_work_test.moc"
