// The desktop model setup over the real installer, a runtime folder made
// per test and a scripted HTTPS server; the settings are a recorded list
// of patches.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "channel/src/clock.h"
#include "engine/cooperative_work.h"
#include "engine/http_exchange.h"
#include "fake_chat_server.h"
#include "json/write.h"
#include "local_models/desktop_ai_install.h"
#include "local_models/desktop_model_setup.h"
#include "qt_test.h"
#include "task_wait.h"
#include "testing/model_download_rig.h"
#include "testing/model_file_fixture.h"

using core::json::Value;
using zelvan::testing::ChatReply;
using zelvan::testing::FakeChatServer;
using zelvan::ui::DesktopModelSetup;

namespace model_setup_fixture {

// Dereferences the writer's result unchecked, so it is meant for values that can be written as
// JSON.
QString jsonText(const Value& value) { return QString::fromStdString(*core::json::write(value)); }

}  // namespace model_setup_fixture

using namespace model_setup_fixture;

// Every test gets a new rig and a new setup from init(), and cleanup() takes them down again.
// Tests therefore share nothing but the certificates and the two byte patterns.
class DesktopModelSetupTest : public QObject {
  Q_OBJECT

 private:
  // Made once in initTestCase() and handed to the rig of each test, so it must be filled before
  // the first init().
  zelvan::testing::TestCertificates certificates_;
  std::unique_ptr<zelvan::testing::ModelDownloadRig> rig_;
  std::unique_ptr<DesktopModelSetup> setup_;
  // Patches in the order in which the setup sent them; an empty list is how a test shows that no
  // setting was touched.
  std::vector<Value> applied_;
  // Stands for the custom models of the settings, by id; lookup() answers from it.
  std::map<QString, Value> custom_;
  int notified_ = 0;
  // 3000 bytes, so that whole() can split the model into a first piece of 1000 and a rest of 2000.
  QByteArray model_ = zelvan::testing::modelBytes(3000, 5);
  QByteArray projector_ = zelvan::testing::modelBytes(500, 9);

  QString runtime() const { return rig_->dir.filePath("runtime"); }
  // Downloads go to the "vault" folder given to the setup as its models root, not to the runtime
  // folder, so this path exists only once a download has begun to write.
  QString partial() const {
    return zelvan::ui::desktopModelFolder(rig_->dir.filePath("vault"), "qwen3.5-4b") + "/model.gguf.partial";
  }

  // The address leads to this test's own server, so the rig must exist before a file entry is
  // made.
  Value file(const QString& name, const QByteArray& bytes, const QString& role) const {
    return zelvan::testing::modelFileObject(name, bytes, role, rig_->server.url("/" + name));
  }

  // The runtime's manifest lists the built-in model with both files, or
  // only its model file; `shipped` puts both files in the runtime folder.
  void writeRuntime(bool shipped, bool withProjector = true) {
    Value files = Value::array();
    files.push(file("model.gguf", model_, "model"));
    if (withProjector) files.push(file("projector.gguf", projector_, "projector"));
    const Value manifest = zelvan::testing::runtimeManifest("qwen3.5-4b", "Qwen3.5 4B", std::move(files));
    zelvan::testing::writeModelFile(runtime() + "/manifest.json", QByteArray::fromStdString(*core::json::write(manifest)));
    if (shipped) {
      zelvan::testing::writeModelFile(runtime() + "/models/qwen3.5-4b/model.gguf", model_);
      zelvan::testing::writeModelFile(runtime() + "/models/qwen3.5-4b/projector.gguf", projector_);
    } else {
      // The projector lies in the runtime folder in both cases, so an unshipped runtime lacks just
      // model.gguf. That is why the download tests queue one reply and expect exactly one request.
      zelvan::testing::writeModelFile(runtime() + "/models/qwen3.5-4b/projector.gguf", projector_);
    }
  }

  // An id that is not in the map gives an empty optional, which start() turns into its
  // "model_unavailable" failure.
  QCoro::Task<std::optional<Value>> lookup(QString id) {
    std::optional<Value> found;
    if (const auto entry = custom_.find(id); entry != custom_.end()) found = entry->second;
    co_return found;
  }

  // Completes without suspending, so the patch is recorded by the time the setup goes on.
  QCoro::Task<> apply(Value patch) {
    applied_.push_back(std::move(patch));
    co_return;
  }

  // Announces the full length but sends the body in two pieces. With holdRest the second piece
  // waits for the server's release(), which leaves a 3000-byte download standing at 1000 bytes for
  // as long as a test needs.
  static ChatReply whole(const QByteArray& bytes, bool holdRest = false) {
    ChatReply reply;
    reply.headers.emplace_back("Content-Length", QByteArray::number(bytes.size()));
    reply.pieces.push_back({bytes.left(1000)});
    reply.pieces.push_back({bytes.mid(1000), std::chrono::milliseconds(0), holdRest});
    return reply;
  }

 private slots:
  void initTestCase() { certificates_ = zelvan::testing::makeTestCertificates(); }

  void init() {
    rig_ = std::make_unique<zelvan::testing::ModelDownloadRig>(certificates_);
    applied_.clear();
    custom_.clear();
    notified_ = 0;
    // The callbacks are bound to this fixture, so the setup must not outlive it; cleanup() sees to
    // that after each test.
    setup_ = std::make_unique<DesktopModelSetup>(
        std::bind(&DesktopModelSetupTest::lookup, this, std::placeholders::_1),
        std::bind(&DesktopModelSetupTest::apply, this, std::placeholders::_1), rig_->dir.filePath("vault"),
        rig_->installer());
    setup_->addListener([this]() { ++notified_; });
    qputenv(zelvan::ui::kDesktopAiRootVariable, runtime().toUtf8());
  }

  // The order matters: shutdown() is awaited first so that no installation is still using the
  // server or the folder, then the setup goes, and the rig it works on goes last. The variable is
  // process-wide and is cleared so that it doesn't point at a removed folder.
  void cleanup() {
    if (setup_) zelvan::testing::wait(setup_->shutdown());
    setup_.reset();
    rig_.reset();
    qunsetenv(zelvan::ui::kDesktopAiRootVariable);
  }

  void aSecondStartJoinsTheRunningOne() {
    writeRuntime(false);
    ChatReply reply = whole(model_);
    // Holding even the reply's head keeps the first installation running while the second start is
    // made.
    reply.headHeld = true;
    rig_->server.enqueue(reply);
    auto first = zelvan::testing::started(setup_->start("qwen3.5-4b", true));
    // No events are processed between this call and the checks below, so start() has to set its
    // running state and status before it first waits.
    QVERIFY(setup_->running());
    QCOMPARE(setup_->status(), QString("Preparing Qwen3.5 4B"));
    // A different id on purpose: the call joins the running installation instead of queueing its
    // own, so modelId() stays at the first model.
    auto second = zelvan::testing::started(setup_->start("qwen3.5-9b", true));
    QCOMPARE(setup_->modelId(), std::optional<QString>("qwen3.5-4b"));
    QVERIFY(zelvan::testing::runUntil([&]() { return !rig_->server.requests().empty(); }));
    QVERIFY(!second->done);
    rig_->server.release();
    QVERIFY(zelvan::testing::runUntil([&]() { return first->done && second->done; }));
    QVERIFY2(first->succeeded() && second->succeeded(), second->describe().constData());
    // One request and one patch for two starts: the model named second was neither fetched nor
    // stored.
    QCOMPARE(rig_->server.requests().size(), std::size_t(1));
    QCOMPARE(applied_.size(), std::size_t(1));
    QCOMPARE(setup_->status(), QString("Qwen3.5 4B is ready"));
    QVERIFY(!setup_->running() && !setup_->error());
  }

  void aMissingCustomModelIsUnavailable() {
    writeRuntime(true);
    // This failure reaches the caller of start() and is not kept in error(). It comes before any
    // state changes, hence the empty status and the missing notification.
    QCOMPARE_FAILURE(zelvan::testing::failureOf(setup_->start("hf-owner-gone", true)), "model_unavailable",
                     "Choose an available desktop model.");
    QVERIFY(!setup_->running());
    QCOMPARE(setup_->status(), QString());
    QCOMPARE(notified_, 0);
  }

  void aSetupDuringARecordingWaitsForIt() {
    writeRuntime(false);
    rig_->server.enqueue(whole(model_));
    // The pause comes before there is any work to pause, so the setup has to remember it and apply
    // it to the installation started next.
    setup_->pauseForCapture();
    auto run = zelvan::testing::started(setup_->start("qwen3.5-4b", true));
    QCOMPARE(setup_->status(), QString("Preparing Qwen3.5 4B"));
    QVERIFY(setup_->paused());
    // A request that must not happen can't be waited for, so 50 turns of the event loop give a
    // wrongly started download the chance to show itself.
    for (int turn = 0; turn < 50; ++turn) QCoreApplication::processEvents();
    QVERIFY(rig_->server.requests().empty());
    QVERIFY(!QFile::exists(partial()));
    setup_->resumeAfterCapture();
    QVERIFY(zelvan::testing::runUntil([&]() { return run->done; }));
    QVERIFY(run->succeeded());
    QCOMPARE(rig_->server.requests().size(), std::size_t(1));
    QCOMPARE(setup_->status(), QString("Qwen3.5 4B is ready"));
  }

  void aCancelledDownloadKeepsItsPartialFile() {
    writeRuntime(false);
    rig_->server.enqueue(whole(model_, true));
    auto run = zelvan::testing::started(setup_->start("qwen3.5-4b", true));
    // Waits until the first piece is on disk. The other 2000 bytes are held back, so the download
    // can't finish before the cancel.
    QVERIFY(zelvan::testing::runUntil([&]() { return QFileInfo(partial()).size() == 1000; }));
    // Started but not awaited here, because the held reply is let go only afterwards; both tasks
    // are then run to their end together.
    auto cancelled = zelvan::testing::started(setup_->cancel());
    rig_->server.release();
    QVERIFY(zelvan::testing::runUntil([&]() { return run->done && cancelled->done; }));
    // A cancel is not a failure: the cancelled start() ends normally and error() stays empty.
    QVERIFY(run->succeeded() && cancelled->succeeded());
    QVERIFY(!setup_->error());
    QVERIFY(!setup_->running());
    QVERIFY(applied_.empty());
    // The partial file must survive, since a later setup resumes from it.
    QVERIFY(QFile::exists(partial()));
  }

  void failedInstallationsShowTheirSentence() {
    // The manifest leaves out the projector, which the built-in model requires, although the file
    // itself is on disk.
    writeRuntime(true, false);
    // The wait returns normally: a failure during the installation goes to error() as a sentence
    // and is not thrown to the caller. The manifest is refused before anything is requested.
    zelvan::testing::wait(setup_->start("qwen3.5-4b", true));
    QCOMPARE(setup_->error(), std::optional<QString>("The model download or catalogue was invalid: Missing model or "
                                                     "image projector. Retry setup; if this persists, report this "
                                                     "error."));
    QVERIFY(applied_.empty());
    QVERIFY(!setup_->running());
    QVERIFY(rig_->server.requests().empty());
  }

  void aCustomModelWithoutProjectorInstalls() {
    writeRuntime(false);
    Value files = Value::array();
    files.push(file("tiny.gguf", model_, "model"));
    Value entry = Value::object();
    entry.set("label", "Tiny");
    entry.set("files", std::move(files));
    // The map key is the id, so the entry itself needs only a label and its files.
    custom_["hf-owner-tiny"] = entry;
    rig_->server.enqueue(whole(model_));
    zelvan::testing::wait(setup_->start("hf-owner-tiny", true));
    QVERIFY2(!setup_->error(), qPrintable(setup_->error().value_or("")));
    QCOMPARE(setup_->status(), QString("Tiny is ready"));
    QCOMPARE(applied_.size(), std::size_t(1));
    const Value* record = applied_[0].find("desktop_models")->find("hf-owner-tiny");
    // Without a projector the record has no projector_path member at all, rather than an empty
    // one.
    QVERIFY(record != nullptr && record->find("projector_path") == nullptr);
  }

  // "kind" selects the exception built in the test below, "expected" is the sentence for it.
  void setupErrorsReadAsSentences_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("expected");
    // A storage failure already carries a sentence for the user, so it is shown unchanged; the
    // test uses the expected text as its message.
    QTest::newRow("storage") << 0 << "Download interrupted. Retry to resume.";
    // The transport's own wording, here a timeout, is replaced by the fixed sentence about
    // resuming.
    QTest::newRow("connection") << 1 << DesktopModelSetup::kConnectionLost;
    // Only the message of the error code appears. The "/x" given to the exception, which its
    // what() would include, must not show.
    QTest::newRow("file system")
        << 2 << "Could not save the model: No space left on device. Check the model storage location and retry setup.";
    QTest::newRow("format") << 3
                            << "The model download or catalogue was invalid: Invalid model file. Retry setup; if "
                               "this persists, report this error.";
    // Other exceptions are named by their class without the namespace, and their own message
    // ("index") is left out.
    QTest::newRow("other") << 4 << "Model setup failed (out_of_range). Retry setup; if this persists, report this error.";
    QTest::newRow("memory") << 5 << "Model setup failed (bad_alloc). Retry setup; if this persists, report this error.";
  }
  void setupErrorsReadAsSentences() {
    QFETCH(int, kind);
    QFETCH(QString, expected);
    std::exception_ptr failure;
    switch (kind) {
      case 0: failure = std::make_exception_ptr(zelvan::ui::StorageFailure("model_download", expected)); break;
      case 1: failure = std::make_exception_ptr(zelvan::ui::HttpFailure("The connection timed out.")); break;
      case 2: failure = std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category(), "/x")); break;
      case 3: failure = std::make_exception_ptr(zelvan::ui::FormatError("Invalid model file")); break;
      case 4: failure = std::make_exception_ptr(std::out_of_range("index")); break;
      default: failure = std::make_exception_ptr(std::bad_alloc()); break;
    }
    QCOMPARE(zelvan::ui::desktopSetupError(failure), expected);
  }

  // What following the shipped runtime stores, by the settings it starts from.
  void theSettingsFollowTheShippedRuntime_data() {
    // The settings text is a small code: "none" means an empty object, "same" or "old" picks the
    // stored folder, and "gguf" or its absence picks the notes model; the chosen model is then
    // qwen3.5-9b. An empty expectation means no patch, "installed" a full record, and other text
    // is the exact patch with ROOT for the folder.
    QTest::addColumn<bool>("shipped");
    QTest::addColumn<QString>("settings");
    QTest::addColumn<QString>("expected");
    // The default model is shipped here, yet the user's choice of another model stands and nothing
    // is stored.
    QTest::newRow("already followed") << true << "same root, gguf, 9b" << QString();
    QTest::newRow("first start, shipped") << true << "none" << "installed";
    QTest::newRow("first start, not shipped")
        << false << "none" << "{'desktop_ai_root':'ROOT','notes_model':'gguf','desktop_model':'qwen3.5-4b'}";
    // The folder is unchanged and a model is already chosen, so the patch holds the notes model
    // alone.
    QTest::newRow("another local model chosen") << false << "same root, gemma, 9b" << "{'notes_model':'gguf'}";
    QTest::newRow("a moved runtime, its model not shipped")
        << false << "old root, gguf, 9b" << "{'desktop_ai_root':'ROOT'}";
  }
  void theSettingsFollowTheShippedRuntime() {
    QFETCH(bool, shipped);
    QFETCH(QString, settings);
    QFETCH(QString, expected);
    writeRuntime(shipped);
    const QString root = QFileInfo(runtime()).absoluteFilePath();
    Value given = Value::object();
    if (settings != "none") {
      // The added slash makes the same folder differ as text, so the row passes only if the setup
      // compares paths in a normalized form.
      given.set("desktop_ai_root", (settings.startsWith("same") ? runtime() + "/" : QString("/old")).toStdString());
      given.set("notes_model", settings.contains("gguf") ? "gguf" : "gemma");
      given.set("desktop_model", "qwen3.5-9b");
    }
    zelvan::testing::wait(setup_->ensureCurrentBundle(given));
    // Following the runtime never downloads, not even in the rows whose model isn't shipped.
    QVERIFY(rig_->server.requests().empty());
    if (expected.isEmpty()) {
      QVERIFY(applied_.empty());
      QVERIFY(!setup_->modelId());
      return;
    }
    QCOMPARE(applied_.size(), std::size_t(1));
    if (expected == "installed") {
      QCOMPARE(setup_->status(), QString("Qwen3.5 4B is ready"));
      const Value* record = applied_[0].find("desktop_models")->find("qwen3.5-4b");
      QCOMPARE(QString::fromStdString(record->find("path")->as_string()), root + "/models/qwen3.5-4b/model.gguf");
      QCOMPARE(QString::fromStdString(applied_[0].find("desktop_ai_root")->as_string()), root);
      return;
    }
    // Quotes are converted before ROOT is filled in, so an apostrophe in the temporary folder's
    // path stays as it is.
    QCOMPARE(jsonText(applied_[0]), QString(expected).replace('\'', '"').replace("ROOT", root));
  }

  void aClosedSetupDoesNothing() {
    writeRuntime(true);
    // After shutdown() both calls return without a failure, an id, a patch or a notification.
    // cleanup() then shuts the same setup down a second time, which must also work.
    zelvan::testing::wait(setup_->shutdown());
    zelvan::testing::wait(setup_->start("qwen3.5-4b", true));
    zelvan::testing::wait(setup_->ensureCurrentBundle(Value::object()));
    QVERIFY(!setup_->modelId());
    QVERIFY(applied_.empty());
    QCOMPARE(notified_, 0);
  }
};

ZELVAN_QT_TEST_MAIN(DesktopModelSetupTest)
#include "desktop_model_setup_test.moc"
