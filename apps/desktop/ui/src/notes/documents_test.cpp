// The documents client: its commands as the engine receives them, attachment
// imports, previews and copies, over the scripted request interface and over
// the real engine.
#include "notes/documents.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "engine/backend.h"
#include "engine/native_bindings.h"
#include "fake_notebook_api.h"
#include "notebook_key.h"
#include "qt_test.h"
#include "task_wait.h"
#include "text/base64.h"

using core::json::Value;
using zelvan::testing::failureOf;
using zelvan::testing::FakeNotebookApi;
using zelvan::testing::wait;
using zelvan::ui::BufferByteStream;
using zelvan::ui::ByteStream;
using zelvan::ui::Documents;
using zelvan::ui::DocumentsOptions;
using zelvan::ui::NotebookApi;
using zelvan::ui::NotebookBackend;
using zelvan::ui::StorageFailure;

namespace {

// The fake clock starts here, and the expected commands below spell the same number out as
// "now_ms".
constexpr std::int64_t kNowMs = 1'700'000'000'000;

// Gives bytes whose order can be checked: byte 1 is 7, byte 250 is 214 and byte 251 is 222. With i
// * 7 alone the pattern would repeat every 256 bytes, and as 262,144 is a multiple of 256, two
// swapped appends would look alike. The i / 251 term shifts the next append's bytes by 20 or 21.
QByteArray patterned(qsizetype size) {
  QByteArray bytes(size, Qt::Uninitialized);
  for (qsizetype i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return bytes;
}

// The encoder takes unsigned bytes while QByteArray holds char, hence the cast; the span only
// views the array, and nothing is copied before encoding.
std::string base64(const QByteArray& bytes) {
  return core::text::encode_base64(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.constData()), bytes.size()));
}

// Every request looked at here has to carry a "command"; without one this would dereference null.
const Value& commandOf(const Value& request) { return *request.find("command"); }

// A missing or non-text field gives an empty string, so a comparison with an expected name fails
// in the ordinary way instead of dereferencing null.
std::string textAt(const Value& object, const char* key) {
  const Value* found = object.find(key);
  return found && found->is_string() ? found->as_string() : std::string();
}

// A stream of scripted chunks that runs a hook before it gives each one;
// `dropped` is set when its consumer lets it go.
class ScriptedStream final : public ByteStream {
 public:
  // `dropped` is kept as a reference and written by the destructor, so the test's flag has to
  // outlive the stream.
  ScriptedStream(std::vector<QByteArray> chunks, std::function<void(int)> beforeChunk, bool& dropped)
      : chunks_(std::move(chunks)), beforeChunk_(std::move(beforeChunk)), dropped_(dropped) {}
  ~ScriptedStream() override { dropped_ = true; }
  QCoro::Task<std::optional<QByteArray>> read() override {
    // Counted before the hook runs, so the hook sees 1 for the first read. It also runs for the
    // read that finds the end: with three chunks, the fourth read calls it with 4.
    ++asked_;
    if (beforeChunk_) beforeChunk_(asked_);
    // No value means the end of the stream, and further reads keep giving none.
    if (next_ >= chunks_.size()) co_return std::nullopt;
    co_return std::optional<QByteArray>(chunks_[next_++]);
  }

 private:
  std::vector<QByteArray> chunks_;
  std::function<void(int)> beforeChunk_;
  bool& dropped_;
  std::size_t next_ = 0;
  int asked_ = 0;
};

std::unique_ptr<ByteStream> inChunks(const QByteArray& bytes, qsizetype size) {
  return std::make_unique<BufferByteStream>(bytes, size);
}

// mid() stops at the end of the array, so the last chunk may be shorter: 10 bytes by 4 give chunks
// of 4, 4 and 2. No bytes give no chunks, and `size` must be positive for the loop to end.
std::vector<QByteArray> chunksOf(const QByteArray& bytes, qsizetype size) {
  std::vector<QByteArray> chunks;
  for (qsizetype at = 0; at < bytes.size(); at += size) chunks.push_back(bytes.mid(at, size));
  return chunks;
}

// Every command on its way to the real engine.
class LoggedEngine final : public NotebookApi {
 public:
  explicit LoggedEngine(NotebookBackend& backend) : backend_(backend) {}
  QCoro::Task<Value> call(Value command) override {
    // A copy is logged before the command is moved on, so a command that the engine then refuses
    // is in the log as well.
    sent.push_back(command);
    return backend_.call(std::move(command));
  }
  QCoro::Task<Value> callWhile(Value command, std::function<bool()> allowed) override {
    sent.push_back(command);
    // Only commands sent with a permission to keep asking are named here, which lets a test tell
    // them from plain calls. For the import commands the second name is the "op".
    waited.push_back(zelvan::ui::workClassNames(command).second);
    return backend_.callWhile(std::move(command), std::move(allowed));
  }
  std::vector<Value> sent;
  std::vector<std::string> waited;

 private:
  NotebookBackend& backend_;
};

// A new notebook of the real engine, closed at the end.
struct RealEngine {
  // The order of the members matters, as they are destroyed from last to first: the log before the
  // backend it refers to, the bindings after the backend, and the folder last, once nothing uses
  // its files.
  QTemporaryDir root;
  zelvan::ui::NativeBindings engine{
      {QStringLiteral(ZELVAN_REAL_NOTEBOOK), QStringLiteral("/nonexistent/libquadrel_connectivity.so")}};
  std::shared_ptr<NotebookBackend> backend =
      wait(NotebookBackend::open(root.path(), zelvan::testing::randomNotebookKey(), engine));
  LoggedEngine logged{*backend};
  // The body of a destructor runs before the members go, so the notebook is closed while its
  // bindings and folder still exist. An exception leaving it would end the process, as destructors
  // are noexcept.
  ~RealEngine() { wait(backend->close()); }
};

// Runs a task to its end, keeping its failure.
QCoro::Task<> settleInto(QCoro::Task<> task, std::optional<StorageFailure>& failure, bool& done) {
  // QCoro runs a coroutine at once up to its first suspension, and dropping the returned task does
  // not stop it. A test can therefore start this as a plain statement and answer the held requests
  // one by one. `failure` and `done` are references and have to outlive the task.
  try {
    co_await task;
  } catch (const StorageFailure& seen) {
    failure = seen;
  } catch (const std::exception& other) {
    // Any other standard exception is kept under the code "other", so it shows in the test's
    // checks instead of being lost with the dropped task.
    failure = StorageFailure("other", QString::fromUtf8(other.what()));
  }
  // Set after success and failure alike; whether the task failed is told by `failure` alone.
  done = true;
}

}  // namespace

// Tests over the scripted engine use the members below; those over the real one build their own
// RealEngine and take only the clock from here.
class DocumentsTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<FakeNotebookApi> api_;
  std::unique_ptr<channel::FakeClock> clock_;

  // The client keeps references to the interface and the clock, so it must not be used beyond the
  // test that made it, as init replaces both.
  Documents documents(DocumentsOptions options = {}) { return Documents(*api_, *clock_, std::move(options)); }

  // An import over the scripted engine, whose appends and finish are
  // answered at once.
  void answerImports(const char* assetId = "A") {
    // These replies lead a failed import through the whole clean-up: the asset is reported as
    // incomplete, so it is aborted, and the first abort says "done". Tests that need another
    // course replace single replies afterwards.
    Value begun = Value::object();
    begun.set("id", assetId);
    api_->answer("documents", "begin_attachment", begun);
    api_->answer("documents", "append_attachment", Value::object());
    api_->answer("documents", "finish_attachment", Value::object());
    api_->answer("documents", "get_attachment", FakeNotebookApi::json(R"({"complete":false,"chunks":0})"));
    api_->answer("documents", "abort_attachment", FakeNotebookApi::json(R"({"done":true})"));
  }

  std::vector<Value> commandsNamed(const char* op) const {
    // Looks at the "op" alone, whatever the family, and keeps the order of sending. The commands
    // are copied, so the result stays valid when the log grows.
    std::vector<Value> found;
    for (const Value& request : api_->requests()) {
      if (textAt(commandOf(request), "op") == op) found.push_back(commandOf(request));
    }
    return found;
  }

 private slots:
  // Qt Test runs init and cleanup around each test function and around each row of its data, so no
  // replies or requests carry over.
  void init() {
    api_ = std::make_unique<FakeNotebookApi>();
    clock_ = std::make_unique<channel::FakeClock>(kNowMs);
  }
  // The interface goes first, while the clock still exists; the clock stays until the next init
  // replaces it.
  void cleanup() { api_.reset(); }

  // Renames are trimmed and carry the title that was shown; a blank one is
  // refused before anything is sent. New notes are always "Untitled note".
  void renameAndCreate() {
    Documents docs = documents();
    const Value document = FakeNotebookApi::json(R"({"id":"D","title":"Old"})");
    // The title is only spaces, so it is empty after trimming. The check on the request log below
    // shows that the refusal came from the client itself.
    const StorageFailure blank = failureOf(docs.rename(document, "   "));
    QCOMPARE(blank.code(), QString("invalid_request"));
    QCOMPARE(blank.message(), QString("Enter a note title."));
    QVERIFY(api_->requests().empty());

    api_->answer("documents", "rename", Value::object());
    // "expected_title" is the title in the record passed in, not a fresh one, which is what lets
    // the engine notice a change made meanwhile.
    wait(docs.rename(document, "  New  "));
    QVERIFY(FakeNotebookApi::same(api_->requests()[0], R"({"op":"documents","command":{"op":"rename","id":"D",
        "expected_title":"Old","title":"New","now_ms":1700000000000}})"));

    api_->answer("documents", "create", FakeNotebookApi::json(R"({"id":"N"})"));
    // The refused rename left no request behind, so the sent one is at index 0, this one at 1 and
    // the organize command at 2.
    QCOMPARE(wait(docs.create(QString("F"))), QString("N"));
    QVERIFY(FakeNotebookApi::same(api_->requests()[1], R"({"op":"documents","command":{"op":"create",
        "title":"Untitled note","now_ms":1700000000000,"notebook_id":"F"}})"));
    api_->answer("documents", "organize", Value::object());
    wait(docs.organize("D", FakeNotebookApi::json(R"({"pinned":true})")));
    QVERIFY(FakeNotebookApi::same(api_->requests()[2], R"({"op":"documents","command":{"op":"organize","id":"D",
        "patch":{"pinned":true},"now_ms":1700000000000}})"));
  }

  void attachmentAvailability_data() {
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<bool>("available");
    // The rows use either `reply` or `failure`. An asset that is complete but not local counts as
    // unavailable, and the number 1 is not taken for true.
    QTest::newRow("here") << R"({"local_available":true,"complete":true})" << "" << true;
    QTest::newRow("elsewhere") << R"({"local_available":false,"complete":true})" << "" << false;
    QTest::newRow("flag not a boolean") << R"({"local_available":1})" << "" << false;
    QTest::newRow("deleted") << "" << "not_found" << false;
  }
  void attachmentAvailability() {
    QFETCH(QString, reply);
    QFETCH(QString, failure);
    QFETCH(bool, available);
    // An empty failure means that the engine answers; otherwise it refuses with that code and
    // `reply` is not used.
    if (failure.isEmpty()) {
      api_->answer("documents", "get_attachment", FakeNotebookApi::json(reply.toStdString()));
    } else {
      api_->refuse("documents", "get_attachment", StorageFailure(failure, "Missing."));
    }
    Documents docs = documents();
    QCOMPARE(wait(docs.attachmentAvailable("A")), available);
    QVERIFY(FakeNotebookApi::same(api_->requests()[0],
                                  R"({"op":"documents","command":{"op":"get_attachment","asset_id":"A"}})"));
  }

  // Any other failure than a missing asset is not an answer.
  void attachmentAvailabilityFailure() {
    api_->refuse("documents", "get_attachment", StorageFailure("closed", "Notebook is locked."));
    Documents docs = documents();
    // Were this answered with false, a locked notebook would look the same as an attachment that
    // is not on the device.
    QCOMPARE(failureOf(docs.attachmentAvailable("A")).code(), QString("closed"));
  }

  void imagePreview_data() {
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("mediaType");
    QTest::addColumn<qsizetype>("textLength");
    QTest::addColumn<bool>("shown");
    QTest::newRow("ready PNG") << "ready" << "image/png" << qsizetype(4096) << true;
    // The limit is on the base64 text, not on the image: 4,194,304 characters are 3,145,728 bytes
    // and still pass. The next row has one group of four characters more, the smallest step base64
    // can take, and is refused.
    QTest::newRow("largest PNG") << "ready" << "image/png" << qsizetype(4'194'304) << true;
    QTest::newRow("PNG too large") << "ready" << "image/png" << qsizetype(4'194'308) << false;
    QTest::newRow("JPEG") << "ready" << "image/jpeg" << qsizetype(4096) << false;
    QTest::newRow("still being made") << "pending" << "image/png" << qsizetype(4096) << false;
  }
  void imagePreview() {
    QFETCH(QString, state);
    QFETCH(QString, mediaType);
    QFETCH(qsizetype, textLength);
    QFETCH(bool, shown);
    // Four characters of base64 carry three bytes, so 4096 characters need 3072 bytes. The row
    // lengths are multiples of four, so the encoding needs no padding and comes out exactly as
    // long as asked.
    const QByteArray image = patterned(textLength / 4 * 3);
    Value reply = Value::object();
    reply.set("state", state.toStdString());
    reply.set("media_type", mediaType.toStdString());
    reply.set("data", base64(image));
    api_->answer("documents", "attachment_thumbnail", reply);
    DocumentsOptions options;
    options.resources = []() -> QCoro::Task<Value> { co_return FakeNotebookApi::json(R"({"low_memory":false})"); };
    Documents docs = documents(std::move(options));
    const std::optional<QByteArray> preview = wait(docs.imagePreview("A"));
    QCOMPARE(preview.has_value(), shown);
    if (shown) QCOMPARE(*preview, image);
    // The request is the same in every row, as the state, the format and the size are judged from
    // the reply. The reading of the device's resources is passed on unchanged.
    QVERIFY(FakeNotebookApi::same(api_->requests()[0], R"({"op":"documents","command":{"op":"attachment_thumbnail",
        "asset_id":"A","resources":{"low_memory":false}}})"));
  }

  // A resource reading that fails, or none to read, sends no reading.
  void imagePreviewWithoutResources() {
    api_->answer("documents", "attachment_thumbnail", FakeNotebookApi::json(R"({"state":"pending"})"));
    DocumentsOptions failing;
    // The co_return after the throw is not reached, but it makes the lambda a coroutine. The
    // failure is then kept in the task and comes out when the task is awaited, not at the call.
    failing.resources = []() -> QCoro::Task<Value> {
      throw StorageFailure("resources_unavailable", "No reading.");
      co_return Value();
    };
    // A null pointer stands for a client made without any options. The cast gives both entries of
    // the list the same type.
    for (DocumentsOptions* options : {&failing, static_cast<DocumentsOptions*>(nullptr)}) {
      // Empties the log, so that index 0 is this round's request.
      api_->clearLog();
      Documents docs = options ? documents(*options) : documents();
      QCOMPARE(wait(docs.imagePreview("A")), std::optional<QByteArray>());
      // The field is sent as null and not left out.
      QVERIFY(FakeNotebookApi::same(api_->requests()[0], R"({"op":"documents","command":{"op":"attachment_thumbnail",
          "asset_id":"A","resources":null}})"));
    }
  }

  // A copy is authorised before anything is read and refused for an
  // attachment still arriving.
  void refusedCopies_data() {
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("permitted");
    QTest::addColumn<QString>("failure");
    // The first two rows fail one condition each: the asset is local but not complete, then
    // complete but not local. Both are needed for a copy.
    QTest::newRow("still arriving") << R"({"complete":false,"local_available":true,"chunks":1})" << true
                                    << "This attachment is still arriving on this device.";
    QTest::newRow("on another device") << R"({"complete":true,"local_available":false,"chunks":3})" << true
                                       << "This attachment is still arriving on this device.";
    QTest::newRow("keep on device") << R"({"complete":true,"chunks":3})" << false
                                    << "Export is paused by your current privacy or recording choice.";
  }
  void refusedCopies() {
    QFETCH(QString, state);
    QFETCH(bool, permitted);
    QFETCH(QString, failure);
    api_->answer("export", "authorize", Value::object());
    api_->answer("documents", "get_attachment", FakeNotebookApi::json(state.toStdString()));
    // The chunk's reply is ready on purpose: a copy that read too early would go on and show in
    // the log and the folder, instead of waiting for an answer.
    api_->answer("documents", "read_attachment_chunk", FakeNotebookApi::json(R"({"data":"AAEC"})"));
    DocumentsOptions options;
    options.exportPermission = [permitted] { return permitted; };
    Documents docs = documents(std::move(options));
    QTemporaryDir folder;
    const QString file = folder.filePath("copy.bin");
    QCOMPARE(failureOf(docs.saveCopy("A", file)).message(), failure);
    // Without permission not even the authorisation command is sent.
    if (!permitted) QVERIFY(api_->requests().empty());
    QVERIFY(commandsNamed("read_attachment_chunk").empty());
    QVERIFY(!QFile::exists(file));
    // Hidden entries are listed too, so an unfinished temporary file left by the writer would also
    // fail the check.
    QCOMPARE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
  }

  // A copy reads each chunk only when the writer asks for it, in order; an
  // availability the engine does not report does not block it.
  void copyReadsOnDemand() {
    // No reply is prepared for "read_attachment_chunk", so each of these requests stays held until
    // the loop below releases it.
    api_->answer("export", "authorize", Value::object());
    api_->answer("documents", "get_attachment", FakeNotebookApi::json(R"({"complete":true,"chunks":3})"));
    Documents docs = documents();
    QTemporaryDir folder;
    const QString file = folder.filePath("copy.bin");
    std::optional<StorageFailure> failure;
    bool done = false;
    settleInto(docs.saveCopy("A", file), failure, done);
    // The texts stand for 3, 3 and 1 bytes, together the seven the file is compared with at the
    // end.
    const std::vector<std::string> chunks{"AAEC", "AwQF", "Bg=="};
    for (std::size_t sequence = 0; sequence < chunks.size(); ++sequence) {
      // Exactly one request is held at a time: a copy that read ahead would hold two. Releasing it
      // carries the copy on to its next request before release() returns, so no event loop runs in
      // between.
      QCOMPARE(api_->held().size(), std::size_t{1});
      // held() gives positions in the request log, so the command itself is looked up there.
      const Value& held = commandOf(api_->requests()[api_->held()[0]]);
      QCOMPARE(textAt(held, "op"), std::string("read_attachment_chunk"));
      QCOMPARE(*held.find("sequence"), Value(static_cast<std::int64_t>(sequence)));
      Value reply = Value::object();
      reply.set("data", chunks[sequence]);
      api_->release(api_->held()[0], reply);
    }
    QVERIFY(done);
    QVERIFY2(!failure, failure ? qPrintable(failure->message()) : "");
    QFile written(file);
    QVERIFY(written.open(QIODevice::ReadOnly));
    // The length is given because the first byte is zero and would otherwise end the text at once.
    QCOMPARE(written.readAll(), QByteArray("\x00\x01\x02\x03\x04\x05\x06", 7));
    QCOMPARE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{"copy.bin"});
  }

  // Sizes are checked before anything is sent.
  void importSizeChecks_data() {
    QTest::addColumn<qint64>("byteLength");
    QTest::addColumn<qint64>("maxBytes");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    // Both numbers are negative, and -1 is above the limit of -2. The expected "invalid_request"
    // shows that the signs are checked before the two are compared. The next row tells the same of
    // 10 against -1.
    QTest::newRow("negative length") << qint64(-1) << qint64(-2) << "invalid_request" << "Invalid attachment size.";
    QTest::newRow("negative limit") << qint64(10) << qint64(-1) << "invalid_request" << "Invalid attachment size.";
    QTest::newRow("longer than the limit") << qint64(11) << qint64(10) << "object_too_large"
                                           << "This attachment is too large to import.";
  }
  void importSizeChecks() {
    QFETCH(qint64, byteLength);
    QFETCH(qint64, maxBytes);
    QFETCH(QString, code);
    QFETCH(QString, message);
    Documents docs = documents();
    const StorageFailure seen =
        failureOf(docs.importStream("D", inChunks(patterned(10), 4), byteLength, {}, false, maxBytes, "text/plain",
                                    "a.txt"));
    QCOMPARE(seen.code(), code);
    QCOMPARE(seen.message(), message);
    // Nothing was begun, so there is nothing to abort either.
    QVERIFY(api_->requests().empty());
  }

  // A failed import is aborted until the engine says the asset is gone,
  // and the stream is let go; the first failure is the one reported.
  void failedImports_data() {
    QTest::addColumn<int>("streamed");
    QTest::addColumn<qint64>("byteLength");
    QTest::addColumn<qint64>("maxBytes");
    QTest::addColumn<int>("cancelBeforeChunk");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("appends");
    const QString exceeded = "The attachment exceeded its expected size.";
    // The stream comes in chunks of 100,000. After two of them 200,000 bytes are waiting, fewer
    // than the 262,144 of an append, and the third goes past the declared size, so nothing has
    // been appended. The -1 stands for no limit.
    QTest::newRow("more than declared") << 300'000 << qint64(299'999) << qint64(-1) << 0 << exceeded << 0;
    // No size is declared here, so the import can begin. Two chunks reach the limit exactly and
    // are accepted; the third goes over it.
    QTest::newRow("more than the limit") << 300'000 << qint64(-1) << qint64(200'000) << 0 << exceeded << 0;
    // All 300,000 bytes arrive and one append of 262,144 goes out. The end of the stream then
    // shows that a byte is missing, and the other 37,856 bytes are not sent.
    QTest::newRow("fewer than declared")
        << 300'000 << qint64(300'001) << qint64(-1) << 0
        << "The attachment could not be read completely. Try importing it again." << 1;
    // The number is the read before which the cancel flag is set: 3 is the last chunk, 4 in the
    // next row is the read that finds the end. 0 matches no read, as they count from 1.
    QTest::newRow("cancelled between chunks")
        << 300'000 << qint64(300'000) << qint64(-1) << 3 << "Attachment import cancelled." << 0;
    QTest::newRow("cancelled before the finish")
        << 300'000 << qint64(300'000) << qint64(-1) << 4 << "Attachment import cancelled." << 1;
  }
  void failedImports() {
    QFETCH(int, streamed);
    QFETCH(qint64, byteLength);
    QFETCH(qint64, maxBytes);
    QFETCH(int, cancelBeforeChunk);
    QFETCH(QString, message);
    QFETCH(int, appends);
    answerImports();
    bool cancelled = false;
    bool dropped = false;
    // The hook keeps the flag set once it is, so a later read does not take the cancellation back.
    auto bytes = std::make_unique<ScriptedStream>(
        chunksOf(patterned(streamed), 100'000),
        [&](int asked) { cancelled = cancelled || asked == cancelBeforeChunk; }, dropped);
    Documents docs = documents();
    const StorageFailure seen = failureOf(docs.importStream(
        "D", std::move(bytes), byteLength < 0 ? std::nullopt : std::optional<std::int64_t>(byteLength),
        [&] { return cancelled; },
        true, maxBytes < 0 ? std::nullopt : std::optional<std::int64_t>(maxBytes), "image/png", "a.png"));
    QCOMPARE(seen.message(), message);
    QCOMPARE(commandsNamed("append_attachment").size(), std::size_t(appends));
    QVERIFY(commandsNamed("finish_attachment").empty());
    // Looks at the last two requests: the clean-up first asks whether the asset was completed
    // after all, and aborts it only when it was not.
    QCOMPARE(api_->names(api_->requests().size() - 2),
             (QStringList{"documents/get_attachment", "documents/abort_attachment"}));
    QVERIFY(FakeNotebookApi::same(api_->requests().back(),
                                  R"({"op":"documents","command":{"op":"abort_attachment","asset_id":"A"}})"));
    // The stream was handed over with its ownership; it must be destroyed once the failed import
    // is over.
    QVERIFY(dropped);
  }

  // The abort is repeated until the engine answers "done", however many
  // calls that takes; the first failed abort ends the clean-up; none hides
  // the import's failure.
  void abortLoop_data() {
    QTest::addColumn<int>("streamed");
    QTest::addColumn<QStringList>("replies");
    QTest::addColumn<QString>("code");
    // These texts are pasted into the reply as the value of "done", while "fail" makes the abort
    // itself fail. The first row thus expects eight aborts, the second fifteen.
    const QStringList seven(7, "false");
    QTest::newRow("nothing appended: on until done") << 10 << seven + QStringList{"true"} << "object_too_large";
    QTest::newRow("17 chunks appended: on until done")
        << 17 * 262'144 << seven + seven + QStringList{"true"} << "incomplete_attachment";
    QTest::newRow("done at once") << 17 * 262'144 << QStringList{"true"} << "incomplete_attachment";
    // The second abort fails with "closed", yet the code reported is still that of the import.
    QTest::newRow("a failed abort ends it") << 10 << QStringList{"false", "fail"} << "object_too_large";
  }
  void abortLoop() {
    QFETCH(int, streamed);
    QFETCH(QStringList, replies);
    QFETCH(QString, code);
    answerImports();
    // Without a prepared reply each abort is held, so the loop below decides how each of them
    // ends.
    api_->forget("documents", "abort_attachment");
    Documents docs = documents();
    std::optional<StorageFailure> result;
    bool done = false;
    // Ten bytes overflow the nine declared at once; whole pieces stream
    // in full and then fall one byte short of the declared length.
    const qint64 declared = streamed == 10 ? 9 : streamed + 1;
    settleInto(docs.importStream("D", inChunks(patterned(streamed), 262'144), declared, {}, false, std::nullopt,
                                 "text/plain", "a.txt"),
               result, done);
    for (const QString& reply : replies) {
      // One abort is held at a time: the next is sent only after the reply to the one before it.
      QCOMPARE(api_->held().size(), std::size_t{1});
      if (reply == "fail") {
        api_->fail("documents", "abort_attachment", StorageFailure("closed", "Notebook is locked."));
      } else {
        api_->release("documents", "abort_attachment", FakeNotebookApi::json(R"({"done":)" + reply.toStdString() + "}"));
      }
    }
    QVERIFY(done);
    // After the last reply no further abort may be waiting.
    QVERIFY(api_->held().empty());
    QCOMPARE(result->code(), code);
    QCOMPARE(commandsNamed("abort_attachment").size(), std::size_t(replies.size()));
  }

  // An import whose finish fails after the engine has completed the asset
  // counts as done; the asset is kept.
  void finishFailingAfterCompletion() {
    answerImports();
    api_->refuse("documents", "finish_attachment",
                 StorageFailure("native_failure", "Native storage operation failed."));
    // Replaces the prepared reply that called the asset incomplete. This answer is what turns the
    // failed finish into a success.
    api_->answer("documents", "get_attachment", FakeNotebookApi::json(R"({"complete":true,"chunks":1})"));
    Documents docs = documents();
    const StorageFailure seen =
        failureOf(docs.importStream("D", inChunks(patterned(1000), 300), 1000, {}, false, 5000, "text/plain", "a.txt"));
    // This is the code failureOf gives for a task that ended without a failure.
    QCOMPARE(seen.code(), QString("no_failure"));
    // An abort here would put at risk an asset that the engine already holds complete.
    QVERIFY(commandsNamed("abort_attachment").empty());
  }

  // An import cancelled before it began sends nothing.
  void cancelledBeforeTheBegin() {
    // The replies are prepared although none should be used: a begin sent by mistake would be
    // answered and show up in the log.
    answerImports();
    Documents docs = documents();
    const StorageFailure seen = failureOf(docs.importStream("D", inChunks(patterned(10), 10), 10, [] { return true; },
                                                            false, std::nullopt, "text/plain", "a.txt"));
    QCOMPARE(seen.message(), QString("Attachment import cancelled."));
    QVERIFY(api_->requests().empty());
  }

  // Over the real engine: 600,000 bytes in chunks of 100,000 arrive as three
  // appends, finish, and read back byte for byte through a copy.
  void importOverTheRealEngine() {
    RealEngine real;
    LoggedEngine& logged = real.logged;
    Documents docs(logged, *clock_);
    const QString id = wait(docs.create(std::nullopt));

    const QByteArray content = patterned(600'000);
    // The sizes of the chunks and of the appends are independent. After three chunks 300,000 bytes
    // are there; 262,144 go out and 37,856 wait for the next chunk.
    wait(docs.importStream(id, inChunks(content, 100'000), content.size(), [] { return false; }, false, std::nullopt,
                           "application/octet-stream", "data.bin"));
    std::vector<std::pair<std::int64_t, qsizetype>> appends;
    std::string asset;
    for (const Value& request : logged.sent) {
      const Value& command = commandOf(request);
      if (textAt(command, "op") != "append_attachment") continue;
      asset = textAt(command, "asset_id");
      // The size is taken after decoding, as the command carries the bytes as base64 text.
      appends.emplace_back(*command.find("sequence")->to_i64(),
                           static_cast<qsizetype>(core::text::decode_base64(textAt(command, "data"))->size()));
    }
    // 600,000 is 2 * 262,144 + 75,712, and only the last append may be short.
    const std::vector<std::pair<std::int64_t, qsizetype>> expected{{0, 262'144}, {1, 262'144}, {2, 75'712}};
    QCOMPARE(appends, expected);
    QCOMPARE(textAt(commandOf(logged.sent.back()), "op"), std::string("finish_attachment"));
    // The create command is absent, as it went through a plain call; all steps of the import went
    // through callWhile.
    QCOMPARE(logged.waited, (std::vector<std::string>{"begin_attachment", "append_attachment", "append_attachment",
                                                      "append_attachment", "finish_attachment"}));
    logged.waited.clear();
    QVERIFY(wait(docs.attachmentAvailable(QString::fromStdString(asset))));

    QTemporaryDir folder;
    const QString file = folder.filePath("copy.bin");
    wait(docs.saveCopy(QString::fromStdString(asset), file));
    QFile copy(file);
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QCOMPARE(copy.readAll(), content);
    QCOMPARE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{"copy.bin"});

    // A rename of a title that changed meanwhile is refused.
    const Value record = wait(docs.get(id));
    // A copy of the record as first read. It keeps the old title after the first rename, so the
    // second one sends an outdated "expected_title" and the engine refuses it.
    const Value document = *record.find("document");
    wait(docs.rename(document, "First"));
    QVERIFY(failureOf(docs.rename(document, "Second")).code() != QString("no_failure"));
    QCOMPARE(textAt(*wait(docs.get(id)).find("document"), "title"), std::string("First"));
  }

  // Over the real engine: sizes of whole pieces send no empty append, and
  // an empty file is a begin and a finish.
  void wholePiecesOverTheRealEngine_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("appends");
    // 262,144 and 524,288 are exactly one and two appends, so nothing is left over when the stream
    // ends, and no append of zero bytes may follow.
    QTest::newRow("empty") << 0 << 0;
    QTest::newRow("one piece") << 262'144 << 1;
    QTest::newRow("two pieces") << 524'288 << 2;
  }
  void wholePiecesOverTheRealEngine() {
    QFETCH(int, size);
    QFETCH(int, appends);
    RealEngine real;
    LoggedEngine& logged = real.logged;
    Documents docs(logged, *clock_);
    const QString id = wait(docs.create(std::nullopt));
    const QByteArray content = patterned(size);
    wait(docs.importStream(id, inChunks(content, 100'000), size, {}, false, std::nullopt, "application/octet-stream",
                           "data.bin"));
    QCOMPARE(static_cast<int>(std::count(logged.waited.begin(), logged.waited.end(), "append_attachment")), appends);
    QCOMPARE(logged.waited.back(), std::string("finish_attachment"));
    // The id is read from the finish, because an empty file sends no append to read it from.
    const std::string asset = textAt(commandOf(logged.sent.back()), "asset_id");
    QVERIFY(wait(docs.attachmentAvailable(QString::fromStdString(asset))));
    QTemporaryDir folder;
    wait(docs.saveCopy(QString::fromStdString(asset), folder.filePath("copy.bin")));
    QFile copy(folder.filePath("copy.bin"));
    // Opening has to succeed for the empty attachment too, so its copy must exist as a file of no
    // bytes.
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QCOMPARE(copy.readAll(), content);
  }

  // Over the real engine: imports that fail leave no asset behind.
  void failedImportsOverTheRealEngine_data() {
    QTest::addColumn<int>("streamed");
    QTest::addColumn<int>("declared");
    QTest::addColumn<bool>("cancelBetween");
    QTest::addColumn<QString>("message");
    // In each row one append of 262,144 bytes has gone out before the failure, so the engine holds
    // a part that the clean-up has to remove. Here the sixth chunk goes past 500,000.
    QTest::newRow("more than declared") << 600'000 << 500'000 << false
                                        << "The attachment exceeded its expected size.";
    QTest::newRow("fewer than declared")
        << 500'000 << 600'000 << false << "The attachment could not be read completely. Try importing it again.";
    // The flag is set before the fifth chunk, when 400,000 bytes have been read.
    QTest::newRow("cancelled between chunks") << 600'000 << 600'000 << true << "Attachment import cancelled.";
  }
  void failedImportsOverTheRealEngine() {
    QFETCH(int, streamed);
    QFETCH(int, declared);
    QFETCH(bool, cancelBetween);
    QFETCH(QString, message);
    RealEngine real;
    LoggedEngine& logged = real.logged;
    Documents docs(logged, *clock_);
    const QString id = wait(docs.create(std::nullopt));
    bool cancelled = false;
    bool dropped = false;
    auto bytes = std::make_unique<ScriptedStream>(
        chunksOf(patterned(streamed), 100'000), [&](int asked) { cancelled = cancelBetween && asked == 5; },
        dropped);
    QCOMPARE(failureOf(docs.importStream(id, std::move(bytes), declared, [&] { return cancelled; }, true, std::nullopt,
                                         "image/png", "a.png"))
                 .message(),
             message);
    std::string asset;
    for (const Value& request : logged.sent) {
      // The begin carries no id yet, as the engine gives it in the reply. The commands after it
      // name the asset.
      if (textAt(commandOf(request), "op") == "begin_attachment") continue;
      if (const std::string id = textAt(commandOf(request), "asset_id"); !id.empty()) asset = id;
    }
    QVERIFY(!asset.empty());
    Value get = Value::object();
    get.set("op", "get_attachment");
    get.set("asset_id", asset);
    // Asked directly, the engine no longer knows the asset: it is gone, not merely incomplete.
    // attachmentAvailable turns the same failure into false.
    QCOMPARE(failureOf(docs.call(get)).code(), QString("not_found"));
    QVERIFY(!wait(docs.attachmentAvailable(QString::fromStdString(asset))));
  }
};

ZELVAN_QT_TEST_MAIN(DocumentsTest)
#include "documents_test.moc"
