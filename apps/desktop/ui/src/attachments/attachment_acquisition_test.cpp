/*
 * Tests how attachments are taken from dialogs, drops and the clipboard, mostly with fakes: a
 * clock moved by hand, scripted dialogs, and clipboard items that deliver at once, late or not at
 * all. A consumer drains each attachment and records what it was given, so the tests compare
 * names, types, sizes and bytes. Tasks that end without the clock moving are awaited directly; the
 * others are started, the clock is advanced to just before and then onto a limit, and the result
 * is read. The last two tests use the system clipboard and the real engine.
 */
#include "attachments/attachment_acquisition.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "channel/src/clock.h"
#include "engine/backend.h"
#include "engine/storage_failure.h"
#include "engine/storage_scheduler.h"
#include "export_fixture.h"
#include "fake_file_dialogs.h"
#include "notes/documents.h"
#include "qt_test.h"
#include "task_wait.h"

using namespace std::chrono_literals;
using core::json::Value;
using zelvan::testing::wait;
using zelvan::ui::AcquiredAttachment;
using zelvan::ui::AttachmentAcquisitionException;
using zelvan::ui::AttachmentAction;
using zelvan::ui::ByteStream;
using zelvan::ui::ClipboardImageHandle;
using zelvan::ui::ClipboardItem;
using zelvan::ui::ClipboardReader;
using zelvan::ui::DroppedItem;
using zelvan::ui::OneShot;
using zelvan::ui::SystemAttachmentAcquisition;

namespace acquisition_testing {

// The expected texts are spelled out here and not shared with the code under test, so a change of
// wording there fails a test.
const char* const kCancelled = "Attachment insertion was cancelled. Your saved notes are unchanged.";
const char* const kStreamCancelled = "Attachment insertion was cancelled.";
const char* const kIncomplete = "The attachment could not be read completely. Please try again.";
const char* const kNotRegular = "Only regular local files can be attached.";
const char* const kNothingToPaste = "No local image or file is on the clipboard. Paste text inside the note editor.";

// What the consumer was given, and the bytes it read.
struct Consumed {
  QString fileName;
  QString mediaType;
  bool image = false;
  std::optional<std::int64_t> byteLength;
  std::optional<std::int64_t> maxBytes;
  QByteArray bytes;
};

// Stands in for the importer. The functions it gives out point back to it, so it has to stay in
// place until every task using them has ended.
struct Consumer {
  std::vector<Consumed> seen;
  // Called after each attachment was read.
  std::function<void()> afterEach;
  std::optional<QString> failWith;

  // A coroutine with an explicit self pointer; the attachment is a by-value parameter and so lives
  // in the coroutine until the reading is over.
  static QCoro::Task<> drain(Consumer* self, AcquiredAttachment attachment) {
    Consumed record;
    record.fileName = attachment.fileName;
    record.mediaType = attachment.mediaType;
    record.image = attachment.image;
    record.byteLength = attachment.byteLength;
    record.maxBytes = attachment.maxBytes;
    while (true) {
      std::optional<QByteArray> chunk = co_await attachment.bytes->read();
      if (!chunk) break;
      record.bytes += *chunk;
    }
    // Recorded after the stream has ended. An attachment whose stream fails midway leaves no
    // record, whereas one refused through failWith is in the list.
    self->seen.push_back(std::move(record));
    if (self->afterEach) self->afterEach();
    if (self->failWith) throw zelvan::ui::StorageFailure("object_too_large", *self->failWith);
  }
  zelvan::ui::AttachmentConsumer function() {
    // This lambda is no coroutine itself: it moves the attachment into drain and returns that
    // task, so nothing depends on the lambda after the call.
    return [this](AcquiredAttachment attachment) { return drain(this, std::move(attachment)); };
  }
};

// The message of an acquisition failure; "none" when the task succeeded.
template <class T>
QString messageOf(QCoro::Task<T> task) {
  // Only acquisition failures become a message. Another exception, such as a StorageFailure,
  // passes through and fails the test that did not expect it.
  try {
    wait(std::move(task));
  } catch (const AttachmentAcquisitionException& failure) {
    return failure.message();
  }
  return QStringLiteral("none");
}

// A task started now and settled later, after the clock has moved.
template <class T>
struct Running {
  // The task is already running when the constructor returns. settle writes through the pointer,
  // so the object must neither move nor go away before done is set.
  explicit Running(QCoro::Task<T> task) { settle(std::move(task), this); }
  static QCoro::Task<> settle(QCoro::Task<T> task, Running* self) {
    try {
      co_await task;
    } catch (const AttachmentAcquisitionException& failure) {
      self->message = failure.message();
    } catch (const zelvan::ui::StorageFailure& failure) {
      // A storage failure is recorded by its code and an acquisition failure by its text, which is
      // why the clipboard's time-out shows up as "timeout". After a success the message stays
      // empty.
      self->message = failure.code();
    }
    self->done = true;
  }
  bool done = false;
  QString message;
};

// A source that answers each read when the test says so.
class HeldStream final : public ByteStream {
 public:
  // The copy kept in pending_ shares its outcome with the one awaited here. Each read replaces
  // pending_, so a test that wants to answer an earlier read has to keep its pointer.
  QCoro::Task<std::optional<QByteArray>> read() override {
    OneShot<std::optional<QByteArray>> next;
    pending_ = std::make_shared<OneShot<std::optional<QByteArray>>>(next);
    co_return co_await next;
  }
  // Static, and given the pending read, so that a test can answer it after the guarded stream has
  // dropped this source.
  static void deliver(const std::shared_ptr<OneShot<std::optional<QByteArray>>>& pending,
                      std::optional<QByteArray> chunk) {
    pending->complete(std::move(chunk));
  }
  std::shared_ptr<OneShot<std::optional<QByteArray>>> pending_;
};

class FailingStream final : public ByteStream {
 public:
  QCoro::Task<std::optional<QByteArray>> read() override {
    throw std::system_error(std::make_error_code(std::errc::io_error), "gone");
    // Not reached, but it makes the function a coroutine: the exception is then stored in the task
    // and appears when the task is awaited, not at the call.
    co_return std::nullopt;
  }
};

// Shared by an item and the images it makes, so the counts can still be read after an image is
// destroyed.
struct ImageLog {
  int released = 0;
  int stopped = 0;
};

class FakeImage final : public ClipboardImageHandle {
 public:
  FakeImage(std::optional<std::int64_t> size, QByteArray bytes, std::shared_ptr<ImageLog> log)
      : size_(size), bytes_(std::move(bytes)), log_(std::move(log)) {}
  // Counts releases. Expecting exactly 1 catches both an image that is kept and a second one made
  // by mistake.
  ~FakeImage() override { log_->released += 1; }
  std::optional<std::int64_t> size() const override { return size_; }
  std::unique_ptr<ByteStream> open() override { return zelvan::ui::bytesByteStream(bytes_); }

 private:
  std::optional<std::int64_t> size_;
  QByteArray bytes_;
  std::shared_ptr<ImageLog> log_;
};

// An item with a file reference, PNG data, both or neither; its image comes
// at once, later (deliver) or never.
class FakeItem final : public ClipboardItem {
 public:
  // later keeps the delivery until the test calls deliver(); refused answers the request with
  // false; unreadable accepts it and reports a failure.
  enum class Png { none, atOnce, later, refused, unreadable };

  // Two levels: the outer one says whether a reference is offered, the inner one whether reading
  // it gives a URL. An item can thus offer a reference that reads as none.
  std::optional<std::optional<QUrl>> reference;  // none: not offered
  bool referenceVirtual = false;
  Png png = Png::none;
  bool pngVirtual = false;
  // The size the image claims, independent of imageBytes, so a limit can be tested without
  // creating that many bytes.
  std::optional<std::int64_t> imageSize;
  QByteArray imageBytes = "PNG";
  std::shared_ptr<ImageLog> log = std::make_shared<ImageLog>();
  PngDelivery delivery;

  bool offersFileReference() const override { return reference.has_value(); }
  bool fileReferenceIsVirtual() const override { return referenceVirtual; }
  QCoro::Task<std::optional<QUrl>> readFileReference() override { co_return reference.value_or(std::nullopt); }
  bool offersPng() const override { return png != Png::none; }
  bool pngIsVirtual() const override { return pngVirtual; }
  bool requestPng(PngDelivery given) override {
    if (png == Png::refused) return false;
    // Stored first, because deliver() and the failure below go through the member.
    delivery = std::move(given);
    if (png == Png::atOnce) deliver();
    if (png == Png::unreadable) delivery.failed();
    return true;
  }
  void stopPngRequest() override { log->stopped += 1; }
  // Makes a new image on every call and may be called after the wait has ended, to play a
  // clipboard that answers too late.
  void deliver() { delivery.arrived(std::make_unique<FakeImage>(imageSize, imageBytes, log)); }
};

class FakeClipboard final : public ClipboardReader {
 public:
  std::vector<std::shared_ptr<ClipboardItem>> items;
  bool answers = true;
  std::optional<OneShot<std::vector<std::shared_ptr<ClipboardItem>>>> held;

  QCoro::Task<std::vector<std::shared_ptr<ClipboardItem>>> read() override {
    if (answers) co_return items;
    OneShot<std::vector<std::shared_ptr<ClipboardItem>>> reply;
    // Keeps the open read, so the test can complete it later and let the waiting coroutine end.
    held = reply;
    co_return co_await reply;
  }
};

std::shared_ptr<FakeItem> fileItem(std::optional<QUrl> reference) {
  auto item = std::make_shared<FakeItem>();
  // Sets the outer level in any case: fileItem(std::nullopt) offers a reference that reads as
  // none.
  item->reference = std::move(reference);
  return item;
}

// The default size of 3 matches the default bytes "PNG".
std::shared_ptr<FakeItem> imageItem(FakeItem::Png png, std::optional<std::int64_t> size = 3) {
  auto item = std::make_shared<FakeItem>();
  item->png = png;
  item->imageSize = size;
  return item;
}

}  // namespace acquisition_testing

using namespace acquisition_testing;

class AttachmentAcquisitionTest : public QObject {
  Q_OBJECT

 private:
  // A failed write aborts the run, because later comparisons of sizes and bytes would only
  // mislead.
  QString makeFile(const QString& name, const QByteArray& bytes = "content") {
    const QString path = QDir(files_->path()).filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) qFatal("cannot write a test file");
    return path;
  }
  std::vector<DroppedItem> dropped(const QStringList& paths) {
    std::vector<DroppedItem> items;
    // The folder flag comes from the file system, as in DroppedItem::fromMimeData.
    for (const QString& path : paths) items.push_back({path, QFileInfo(path).isDir(), false});
    return items;
  }
  SystemAttachmentAcquisition acquisition() { return SystemAttachmentAcquisition(clock_, dialogs_, clipboard_); }
  static zelvan::ui::AttachmentCancelled never() {
    return [] { return false; };
  }

  std::unique_ptr<QTemporaryDir> files_;
  channel::FakeClock clock_;
  desktop_testing::FakeFileDialogs dialogs_;
  FakeClipboard clipboard_;

 private slots:
  // Runs before each test function and each data row. The fake clock and the dialogs are not
  // renewed, so their time and recorded requests carry over; tests compare counts or look at the
  // latest request.
  void init() {
    files_ = std::make_unique<QTemporaryDir>();
    clipboard_.items.clear();
    clipboard_.answers = true;
  }

  void namesAndTypes_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("cleaned");
    QTest::addColumn<QString>("mediaType");
    QTest::newRow("spaces and a control character") << QString("  a\u0007b.txt  ") << "ab.txt" << "text/plain";
    QTest::newRow("upper-case PDF") << "REPORT.PDF" << "REPORT.PDF" << "application/pdf";
    QTest::newRow("delete character") << QString("x\u007f.md") << "x.md" << "text/plain";
    // 251 letters and ".png" make 255 characters, the longest name that is kept.
    QTest::newRow("255 characters kept") << QString(251, 'n') + ".png" << QString(251, 'n') + ".png"
                                         << "image/png";
    // 252 + 4 = 256 characters. The whole name is replaced, and with it goes the extension, so the
    // type is no longer image/png.
    QTest::newRow("256 characters") << QString(252, 'n') + ".png" << "Attachment" << "application/octet-stream";
    // Nothing remains after the control characters are dropped, and an empty name is replaced as
    // well.
    QTest::newRow("only control characters") << QString("\t\n\u0001") << "Attachment"
                                             << "application/octet-stream";
    QTest::newRow("jpeg") << "photo.JPEG" << "photo.JPEG" << "image/jpeg";
    QTest::newRow("jpg") << "photo.jpg" << "photo.jpg" << "image/jpeg";
    QTest::newRow("tiff") << "scan.Tif" << "scan.Tif" << "image/tiff";
    QTest::newRow("heif") << "live.heif" << "live.heif" << "image/heif";
    QTest::newRow("last extension counts") << "photo.png.zip" << "photo.png.zip" << "application/octet-stream";
    QTest::newRow("no extension") << "README" << "README" << "application/octet-stream";
  }
  void namesAndTypes() {
    QFETCH(QString, name);
    QFETCH(QString, cleaned);
    QFETCH(QString, mediaType);
    QCOMPARE(SystemAttachmentAcquisition::cleanFileName(name), cleaned);
    // The type is asked for the cleaned name, in the order in which consumeFile does it.
    QCOMPARE(SystemAttachmentAcquisition::mediaTypeOf(cleaned), mediaType);
  }

  // Up to 16 dropped files are read in order under their cleaned names; a
  // larger drop, or one with a folder or a promised item, reads none.
  void dropping() {
    QStringList paths;
    // file-00.PDF to file-16.PDF: 17 files, one above the limit.
    for (int i = 0; i < 17; ++i) paths << makeFile(QString("file-%1.PDF").arg(i, 2, 10, QChar('0')), "pdf");
    // The first path is replaced by a file whose name needs cleaning, so the count stays 17.
    paths[0] = makeFile(QString("  a\u0007b.txt  "), "hello");
    Consumer consumer;
    auto taking = acquisition();
    QCOMPARE(messageOf(taking.drop(dropped(paths), consumer.function(), never())),
             QString("Drop at most 16 attachments at a time."));
    // The count is checked before any file is read, so not even the first 16 reach the consumer.
    QVERIFY(consumer.seen.empty());
    paths.removeLast();
    QCOMPARE(wait(taking.drop(dropped(paths), consumer.function(), never())), 16);
    QCOMPARE(consumer.seen.size(), std::size_t{16});
    QCOMPARE(consumer.seen[0].fileName, QString("ab.txt"));
    QCOMPARE(consumer.seen[0].mediaType, QString("text/plain"));
    QCOMPARE(consumer.seen[0].bytes, QByteArray("hello"));
    // The five bytes of "hello", known from the file system before reading.
    QCOMPARE(consumer.seen[0].byteLength, std::optional<std::int64_t>(5));
    // Files carry no limit of their own; that is set for pasted images.
    QVERIFY(!consumer.seen[0].maxBytes);
    QVERIFY(!consumer.seen[0].image);
    // The last of the 16, after file-16.PDF was removed, which shows that the order was kept.
    QCOMPARE(consumer.seen[15].fileName, QString("file-15.PDF"));
    QCOMPARE(consumer.seen[15].mediaType, QString("application/pdf"));

    consumer.seen.clear();
    const QString folder = QDir(files_->path()).filePath("folder");
    QVERIFY(QDir().mkdir(folder));
    const QString message = "Drop local files, not folders or promised downloads.";
    // The folder comes last, behind two files that would be accepted. The empty list below shows
    // that the whole drop was examined before the first file was read.
    QCOMPARE(messageOf(taking.drop(dropped({paths[1], paths[2], folder}), consumer.function(), never())), message);
    std::vector<DroppedItem> promised = dropped({paths[1]});
    promised.push_back({"https://example.com/a.pdf", false, true});
    QCOMPARE(messageOf(taking.drop(promised, consumer.function(), never())), message);
    QVERIFY(consumer.seen.empty());
  }

  void dropItemsFromMimeData() {
    const QString file = makeFile("a.png");
    QMimeData data;
    // One of each kind: a local file, a local folder and a web address.
    data.setUrls({QUrl::fromLocalFile(file), QUrl::fromLocalFile(files_->path()), QUrl("https://example.com/b.png")});
    const std::vector<DroppedItem> items = DroppedItem::fromMimeData(data);
    QCOMPARE(items.size(), std::size_t{3});
    QCOMPARE(items[0].path, file);
    QVERIFY(!items[0].folder && !items[0].promised);
    QVERIFY(items[1].folder && !items[1].promised);
    QVERIFY(items[2].promised);
  }

  void onlyRegularLocalFiles_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("message");
    QTest::newRow("network share") << QString("\\\\server\\share\\a.txt") << kNotRegular;
    QTest::newRow("relative path") << "notes/a.txt" << kNotRegular;
    QTest::newRow("missing file") << "/nonexistent/a.txt" << kNotRegular;
    // FOLDER and LINK are placeholders; the test replaces them with paths in its temporary
    // directory.
    QTest::newRow("folder") << "FOLDER" << kNotRegular;
    QTest::newRow("link to a regular file") << "LINK" << "none";
  }
  void onlyRegularLocalFiles() {
    QFETCH(QString, path);
    QFETCH(QString, message);
    if (path == "FOLDER") path = files_->path();
    if (path == "LINK") {
      path = QDir(files_->path()).filePath("link.txt");
      QVERIFY(QFile::link(makeFile("target.txt"), path));
    }
    Consumer consumer;
    auto taking = acquisition();
    // The folder flag is false even for the folder row, so the path gets past the check in drop
    // and is refused by the test for a regular file.
    std::vector<DroppedItem> items{{path, false, false}};
    QCOMPARE(messageOf(taking.drop(items, consumer.function(), never())), message);
    // A refused path must not reach the consumer at all, while a link to a regular file is read
    // like the file itself.
    QCOMPARE(consumer.seen.size(), std::size_t(message == "none" ? 1 : 0));
  }

  // The file dialog: several files, images filtered; more than 16 read none.
  void choosing() {
    Consumer consumer;
    auto taking = acquisition();
    const QString first = makeFile("one.gif");
    const QString second = makeFile("two.bmp");
    dialogs_.queueFiles({first, second});
    QCOMPARE(wait(taking.acquire(AttachmentAction::image, consumer.function(), never())), 2);
    QCOMPARE(consumer.seen.size(), std::size_t{2});
    QVERIFY(consumer.seen[0].image);
    QCOMPARE(consumer.seen[1].mediaType, QString("image/bmp"));
    QCOMPARE(dialogs_.requests().back().kind, QString("open several"));
    // The image action passes a filter to the dialog; the file action further down passes none.
    QVERIFY(dialogs_.requests().back().detail.contains("*.png"));
    // No files are queued any more, so the dialog returns an empty selection, which counts as 0
    // attachments and not as a failure.
    QCOMPARE(wait(taking.acquire(AttachmentAction::file, consumer.function(), never())), 0);
    QVERIFY(dialogs_.requests().back().detail.isEmpty());
    QStringList many;
    // The same path 17 times: duplicates are not folded before the limit is applied.
    for (int i = 0; i < 17; ++i) many << first;
    dialogs_.queueFiles(many);
    QCOMPARE(messageOf(taking.acquire(AttachmentAction::file, consumer.function(), never())),
             QString("Select at most 16 attachments at a time."));
    // Still the two images from before, so the oversized selection handed nothing on.
    QCOMPARE(consumer.seen.size(), std::size_t{2});
    for (const AttachmentAction mobile : {AttachmentAction::camera, AttachmentAction::photoLibrary}) {
      QCOMPARE(messageOf(taking.acquire(mobile, consumer.function(), never())),
               QString("Camera and photo library are available on mobile devices."));
    }
    wait(taking.restoreInterruptedSelection());
    QCOMPARE(taking.recoveredCount(), std::size_t{0});
    // With an empty recovered queue the action ends with 0 and opens no dialog.
    QCOMPARE(wait(taking.acquire(AttachmentAction::recovered, consumer.function(), never())), 0);
  }

  // A cancel between files stops before the next one; the earlier stay.
  void cancellingBetweenFiles() {
    Consumer consumer;
    bool cancelled = false;
    // The cancel comes when the first file has been read to its end, so its stream no longer
    // notices it; the check before the second file does. That is why the message is the longer one
    // about saved notes.
    consumer.afterEach = [&cancelled] { cancelled = true; };
    auto taking = acquisition();
    const std::vector<DroppedItem> items = dropped({makeFile("a.txt"), makeFile("b.txt"), makeFile("c.txt")});
    const auto test = [&cancelled] { return cancelled; };
    QCOMPARE(messageOf(taking.drop(items, consumer.function(), test)), QString(kCancelled));
    QCOMPARE(consumer.seen.size(), std::size_t{1});
    // The requests of earlier tests are still recorded, so the count is compared before and after.
    // A task cancelled from the start must not open a dialog.
    const std::size_t dialogsOpened = dialogs_.requests().size();
    QCOMPARE(messageOf(taking.acquire(AttachmentAction::file, consumer.function(), test)), QString(kCancelled));
    QCOMPARE(dialogs_.requests().size(), dialogsOpened);
    // The consumer's own failure ends the drop unchanged.
    Consumer refusing;
    refusing.failWith = "Too large.";
    QCOMPARE(zelvan::testing::failureOf(taking.drop(items, refusing.function(), never())).message(),
             QString("Too large."));
    // The file that was refused is recorded, and the two after it were not offered.
    QCOMPARE(refusing.seen.size(), std::size_t{1});
  }

  // The guarded stream: chunks in order; a cancel ends it within 100 ms, a
  // source silent for 30 s or failing ends it as incomplete.
  void guardedStream() {
    auto held = std::make_unique<HeldStream>();
    // Reaches the source's pending read from outside. The pointer is good only while the guarded
    // stream still owns the source, that is until the stream ends.
    HeldStream* source = held.get();
    bool cancelled = false;
    auto stream = zelvan::ui::guardedAttachmentStream(std::move(held), [&cancelled] { return cancelled; }, clock_);
    Running<std::optional<QByteArray>> first(stream->read());
    QVERIFY(!first.done);
    HeldStream::deliver(source->pending_, QByteArray("ab"));
    // The chunk reaches the waiting reader inside deliver, without the clock moving.
    QVERIFY(first.done && first.message.isEmpty());

    Running<std::optional<QByteArray>> silent(stream->read());
    // Kept because the time-out makes the stream drop its source; source must not be used after
    // that.
    auto stalled = source->pending_;
    // 29.9 s, then 0.1 s more, reaches the limit of 30 s exactly. It counts from this second read,
    // not from the opening of the stream.
    clock_.advance(29'900ms);
    QVERIFY(!silent.done);
    clock_.advance(100ms);
    QVERIFY(silent.done);
    QCOMPARE(silent.message, QString(kIncomplete));
    // A failed stream repeats its failure without asking the source again.
    QCOMPARE(messageOf(stream->read()), QString(kIncomplete));
    HeldStream::deliver(stalled, QByteArray("late"));  // lets the abandoned read end
    // Both timers of the read, the cancel check and the limit on silence, have been stopped.
    QCOMPARE(clock_.pendingTimers(), std::size_t{0});

    held = std::make_unique<HeldStream>();
    source = held.get();
    stream = zelvan::ui::guardedAttachmentStream(std::move(held), [&cancelled] { return cancelled; }, clock_);
    Running<std::optional<QByteArray>> reading(stream->read());
    stalled = source->pending_;
    // The checks at 100 and 200 ms find no cancel. It is set at 250 ms and seen by the check at
    // 300 ms, within the next 100 ms.
    clock_.advance(250ms);
    cancelled = true;
    clock_.advance(100ms);
    QVERIFY(reading.done);
    QCOMPARE(reading.message, QString(kStreamCancelled));
    // Ends the source's read that was left waiting when the stream was cancelled.
    HeldStream::deliver(stalled, std::nullopt);

    // A chunk that arrives after the cancel is not passed on.
    cancelled = false;
    held = std::make_unique<HeldStream>();
    source = held.get();
    stream = zelvan::ui::guardedAttachmentStream(std::move(held), [&cancelled] { return cancelled; }, clock_);
    Running<std::optional<QByteArray>> racing(stream->read());
    // The clock does not move between the cancel and the chunk, so no periodic check runs; the
    // check after the read has to notice it.
    cancelled = true;
    HeldStream::deliver(source->pending_, QByteArray("x"));
    QCOMPARE(racing.message, QString(kStreamCancelled));

    stream = zelvan::ui::guardedAttachmentStream(std::make_unique<FailingStream>(), never(), clock_);
    // The text of the system error is not shown; the user's message takes its place.
    QCOMPARE(messageOf(stream->read()), QString(kIncomplete));
    stream = zelvan::ui::guardedAttachmentStream(zelvan::ui::bytesByteStream("all"), never(), clock_);
    QCOMPARE(wait(stream->read()), std::optional<QByteArray>("all"));
    QCOMPARE(wait(stream->read()), std::optional<QByteArray>());
    // Reading past the end gives the end again.
    QCOMPARE(wait(stream->read()), std::optional<QByteArray>());
    QCOMPARE(clock_.pendingTimers(), std::size_t{0});
  }

  void pastingFiles() {
    Consumer consumer;
    auto taking = acquisition();
    const QString file = makeFile("clip.md", "# notes");
    clipboard_.items = {fileItem(QUrl::fromLocalFile(file))};
    QCOMPARE(wait(taking.acquire(AttachmentAction::clipboard, consumer.function(), never())), 1);
    QCOMPARE(consumer.seen.at(0).fileName, QString("clip.md"));
    QCOMPARE(consumer.seen.at(0).bytes, QByteArray("# notes"));

    QUrl withHost = QUrl::fromLocalFile(file);
    withHost.setHost("server");
    QUrl withQuery = QUrl::fromLocalFile(file);
    withQuery.setQuery("x=1");
    // Three ways to be no plain local file: another scheme, a host name and a query. All are
    // refused before a path is made from the URL.
    for (const QUrl& url : {QUrl("https://example.com/a.png"), withHost, withQuery}) {
      clipboard_.items = {fileItem(url)};
      QCOMPARE(messageOf(taking.acquire(AttachmentAction::clipboard, consumer.function(), never())),
               QString("Only regular local files can be pasted."));
    }
    // A folder by reference is not a regular file.
    clipboard_.items = {fileItem(QUrl::fromLocalFile(files_->path()))};
    // The URL itself is acceptable here, so the message is the one for files in general and not
    // the one about pasting.
    QCOMPARE(messageOf(taking.acquire(AttachmentAction::clipboard, consumer.function(), never())),
             QString(kNotRegular));

    // Text only, or items with nothing usable: nothing to paste.
    clipboard_.items = {};
    QCOMPARE(messageOf(taking.acquire(AttachmentAction::clipboard, consumer.function(), never())),
             QString(kNothingToPaste));
    auto virtualReference = fileItem(QUrl::fromLocalFile(file));
    virtualReference->referenceVirtual = true;
    auto virtualImage = imageItem(FakeItem::Png::atOnce);
    virtualImage->pngVirtual = true;
    // Four items that yield nothing: one that offers neither kind, a virtual reference, a virtual
    // image, and a reference that reads as none with no image to fall back on.
    clipboard_.items = {std::make_shared<FakeItem>(), virtualReference, virtualImage, fileItem(std::nullopt)};
    QCOMPARE(messageOf(taking.acquire(AttachmentAction::clipboard, consumer.function(), never())),
             QString(kNothingToPaste));

    // A reference that reads as none, or a virtual one, gives way to the image.
    auto noneThenImage = imageItem(FakeItem::Png::atOnce);
    // An empty inner value: the reference is offered but reads as none. Assigning std::nullopt
    // instead would mean that none is offered, and the fallback after reading would go untested.
    noneThenImage->reference = std::optional<QUrl>();
    auto virtualThenImage = imageItem(FakeItem::Png::atOnce);
    virtualThenImage->reference = QUrl::fromLocalFile(file);
    virtualThenImage->referenceVirtual = true;
    clipboard_.items = {noneThenImage, virtualThenImage};
    consumer.seen.clear();
    QCOMPARE(wait(taking.acquire(AttachmentAction::clipboard, consumer.function(), never())), 2);
    // The second item does have a URL to a real file, but as a virtual reference it is passed over
    // and the image is taken.
    QCOMPARE(consumer.seen.at(1).fileName, QString("Pasted image.png"));

    clipboard_.items.assign(17, fileItem(QUrl::fromLocalFile(file)));
    QCOMPARE(messageOf(taking.acquire(AttachmentAction::clipboard, consumer.function(), never())),
             QString("Paste at most 16 attachments at a time."));

    // A clipboard that does not answer fails after 5 seconds.
    clipboard_.answers = false;
    Running<int> waiting(taking.acquire(AttachmentAction::clipboard, consumer.function(), never()));
    // 4.9 s, then 0.1 s more, makes the 5 s allowed for an answer.
    clock_.advance(4'900ms);
    QVERIFY(!waiting.done);
    clock_.advance(100ms);
    QVERIFY(waiting.done);
    QCOMPARE(waiting.message, QString("timeout"));
    // Answers the read that was left waiting, so that its coroutine can end.
    clipboard_.held->complete({});
  }

  // The size limit of a pasted image, which is handed on with it.
  void pastedImageLimit_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("message");
    // 64 × 1024 × 1024 = 67,108,864, the largest size accepted.
    QTest::newRow("exactly 64 MiB") << qint64(67'108'864) << "none";
    QTest::newRow("one byte more") << qint64(67'108'865)
                                   << "This clipboard image exceeds the 64 MiB paste limit. Save it as a file and "
                                      "attach the file.";
  }
  void pastedImageLimit() {
    QFETCH(qint64, size);
    QFETCH(QString, message);
    Consumer consumer;
    auto taking = acquisition();
    // The image only claims this size; its content remains the three bytes of "PNG".
    auto item = imageItem(FakeItem::Png::atOnce, size);
    clipboard_.items = {item};
    QCOMPARE(messageOf(taking.acquire(AttachmentAction::clipboard, consumer.function(), never())), message);
    // Released once in both rows: after it was read, or after it was refused without being opened.
    QCOMPARE(item->log->released, 1);
    if (message != "none") {
      QVERIFY(consumer.seen.empty());
      return;
    }
    QCOMPARE(consumer.seen.size(), std::size_t{1});
    const Consumed& pasted = consumer.seen[0];
    QCOMPARE(pasted.fileName, QString("Pasted image.png"));
    QCOMPARE(pasted.mediaType, QString("image/png"));
    QVERIFY(pasted.image);
    QCOMPARE(pasted.byteLength, std::optional<std::int64_t>(size));
    // The limit travels with the attachment, for a reader that finds more bytes than were
    // announced.
    QCOMPARE(pasted.maxBytes, std::optional<std::int64_t>(67'108'864));
    QCOMPARE(pasted.bytes, QByteArray("PNG"));
  }

  // The wait for a delayed image: 30 seconds, a cancel checked every 100 ms,
  // and the clipboard's own failures; the handle is released in every case.
  void delayedImage() {
    Consumer consumer;
    auto taking = acquisition();
    auto never_ = imageItem(FakeItem::Png::later);
    clipboard_.items = {never_};
    Running<int> waiting(taking.acquire(AttachmentAction::clipboard, consumer.function(), never()));
    // 100 ms before the deadline the request is still open; the next step reaches 30 s.
    clock_.advance(29'900ms);
    QVERIFY(!waiting.done);
    clock_.advance(100ms);
    QCOMPARE(waiting.message, QString("The clipboard image did not become available. Please try again."));
    // The item was told to stop, in addition to the task failing.
    QCOMPARE(never_->log->stopped, 1);
    never_->deliver();  // too late: released at once
    QCOMPARE(never_->log->released, 1);
    QVERIFY(consumer.seen.empty());
    QCOMPARE(clock_.pendingTimers(), std::size_t{0});

    bool cancelled = false;
    auto late = imageItem(FakeItem::Png::later);
    clipboard_.items = {late};
    Running<int> cancelling(taking.acquire(AttachmentAction::clipboard, consumer.function(),
                                           [&cancelled] { return cancelled; }));
    // The check at 1,000 ms has passed when the cancel is set at 1,030 ms. 99 ms later the clock
    // is at 1,129 ms, past the check at 1,100 ms, so the cancel was noticed within 100 ms.
    clock_.advance(1'030ms);
    cancelled = true;
    clock_.advance(99ms);
    QVERIFY(cancelling.done);
    QCOMPARE(cancelling.message, QString(kStreamCancelled));
    QCOMPARE(late->log->stopped, 1);

    auto arriving = imageItem(FakeItem::Png::later);
    clipboard_.items = {arriving};
    Running<int> delivered(taking.acquire(AttachmentAction::clipboard, consumer.function(), never()));
    clock_.advance(10s);
    arriving->deliver();
    // Delivery starts the consumer, which reads bytes already in memory, so the whole paste ends
    // inside deliver().
    QVERIFY(delivered.done);
    QVERIFY(delivered.message.isEmpty());
    QCOMPARE(consumer.seen.size(), std::size_t{1});
    QCOMPARE(arriving->log->released, 1);
    // Goes past the original deadline. A timer left running would have stopped the request of a
    // paste that has already succeeded.
    clock_.advance(30s);
    QCOMPARE(arriving->log->stopped, 0);

    // The request itself is turned down, with no call to arrived or failed.
    clipboard_.items = {imageItem(FakeItem::Png::refused)};
    QCOMPARE(messageOf(taking.acquire(AttachmentAction::clipboard, consumer.function(), never())),
             QString("The clipboard image is no longer available."));
    clipboard_.items = {imageItem(FakeItem::Png::unreadable)};
    QCOMPARE(messageOf(taking.acquire(AttachmentAction::clipboard, consumer.function(), never())),
             QString("The clipboard image could not be read."));
    // A consumer's failure still releases the image.
    auto refused = imageItem(FakeItem::Png::atOnce);
    clipboard_.items = {refused};
    Consumer refusing;
    refusing.failWith = "Too large.";
    QCOMPARE(zelvan::testing::failureOf(taking.acquire(AttachmentAction::clipboard, refusing.function(), never()))
                 .message(),
             QString("Too large."));
    QCOMPARE(refused->log->released, 1);
    // Covers every case above: time-out, cancel, delivery, the refused and unreadable requests and
    // the consumer's failure.
    QCOMPARE(clock_.pendingTimers(), std::size_t{0});
  }

  // The system clipboard: local file references, else the image.
  void systemClipboard() {
    Consumer consumer;
    // Without a reader argument the system clipboard is used.
    SystemAttachmentAcquisition taking(clock_, dialogs_);
    const QString file = makeFile("board.txt", "on the board");
    auto* data = new QMimeData;
    data->setUrls({QUrl::fromLocalFile(file)});
    // The clipboard takes ownership of the data, so the test does not delete it and makes a new
    // object for the next step.
    QGuiApplication::clipboard()->setMimeData(data);
    QCOMPARE(wait(taking.acquire(AttachmentAction::clipboard, consumer.function(), never())), 1);
    QCOMPARE(consumer.seen.at(0).bytes, QByteArray("on the board"));
    data = new QMimeData;
    data->setData("image/png", QByteArray("\x89PNG-bytes"));
    // As when a browser copies an image together with its web address: the address is not a local
    // file, so the image is taken and the URL is not refused.
    data->setUrls({QUrl("https://example.com/picture.png")});
    QGuiApplication::clipboard()->setMimeData(data);
    QCOMPARE(wait(taking.acquire(AttachmentAction::clipboard, consumer.function(), never())), 1);
    QCOMPARE(consumer.seen.at(1).fileName, QString("Pasted image.png"));
    QCOMPARE(consumer.seen.at(1).bytes, QByteArray("\x89PNG-bytes"));
    // One byte for \x89 and nine for "PNG-bytes", measured on the temporary file that holds the
    // image.
    QCOMPARE(consumer.seen.at(1).byteLength, std::optional<std::int64_t>(10));
    QGuiApplication::clipboard()->setText("just text");
    QCOMPARE(messageOf(taking.acquire(AttachmentAction::clipboard, consumer.function(), never())),
             QString(kNothingToPaste));
  }

  // Over the real engine, through the importer: a dropped PDF becomes a
  // complete attachment of the note.
  void aDroppedPdfOverTheRealEngine() {
    desktop_testing::EngineNote notebook;
    // A real clock, since the engine does its work in real time and nobody would advance a fake
    // one.
    channel::SystemClock clock;
    zelvan::ui::Documents documents(*notebook.backend, clock);
    const QString note = QString::fromStdString(notebook.id);
    QByteArray pdf("%PDF-1.4\n");
    // Pads the nine-byte header to exactly 1,000,000 bytes.
    pdf += QByteArray(1'000'000 - pdf.size(), 'x');
    const std::vector<DroppedItem> items{{makeFile("Scan.PDF", pdf), false, false}};
    SystemAttachmentAcquisition taking(clock, dialogs_, clipboard_);
    zelvan::ui::Documents* importer = &documents;
    // Takes the importer's place for a consumer: the bytes are moved, and name, type, size and
    // limit go along as acquired. Its cancel function answers no throughout.
    const zelvan::ui::AttachmentConsumer consumer = [importer, note](AcquiredAttachment attachment) {
      return importer->importStream(note, std::move(attachment.bytes), attachment.byteLength, [] { return false; },
                                    attachment.image, attachment.maxBytes, attachment.mediaType, attachment.fileName);
    };
    QCOMPARE(wait(taking.drop(items, consumer, never())), 1);
    const Value record = wait(documents.get(note));
    const Value* blocks = record.find("blocks");
    QVERIFY(blocks && blocks->is_array());
    std::optional<std::string> asset;
    for (const Value& block : blocks->as_array()) {
      const Value* data = block.find("data");
      // Blocks without data or without an asset_id, such as those that hold no attachment, are
      // skipped.
      const Value* id = data ? data->find("asset_id") : nullptr;
      if (id && id->is_string()) {
        asset = id->as_string();
        QCOMPARE(QString::fromStdString(data->find("file_name")->as_string()), QString("Scan.PDF"));
        QCOMPARE(QString::fromStdString(data->find("media_type")->as_string()), QString("application/pdf"));
      }
    }
    // Without this an import that added no attachment block would pass, as the comparisons in the
    // loop would not have run.
    QVERIFY(asset);
    // Asks the engine about the stored attachment itself, because a block in the note does not
    // prove that all its bytes were stored.
    Value command = Value::object();
    command.set("op", "get_attachment");
    command.set("asset_id", *asset);
    const Value attachment = wait(documents.call(std::move(command)));
    const Value* complete = attachment.find("complete");
    QVERIFY(complete && complete->is_bool() && complete->as_bool());
  }
};

// The test class is declared in this source file, so the moc output it needs is included below,
// after the class is complete.
ZELVAN_QT_TEST_MAIN(AttachmentAcquisitionTest)
#include "attachment_acquisition_test.moc"
