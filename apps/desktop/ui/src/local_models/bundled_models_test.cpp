// The included models over an asset bundle in memory: which manifest
// entries are copied, skipped or refused, how parts are assembled and
// proven, and which settings each copy writes.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <system_error>

#include "engine/backend.h"
#include "engine/cooperative_work.h"
#include "engine/format_error.h"
#include "json/parse.h"
#include "json/write.h"
#include "local_models/bundled_models.h"
#include "qt_test.h"
#include "task_wait.h"
#include "testing/model_file_fixture.h"

using core::json::Value;
using zelvan::ui::BundledModels;
using zelvan::ui::ModelSetup;

namespace bundled_fixture {

// Digests come from the test fixture's own hash, and whisperTarget uses this one for the file name
// it expects, so a test can tell a wrongly named copy from a right one.
QString hexDigest(const QByteArray& bytes) { return zelvan::testing::sha256Hex(bytes); }

// Tests compare settings and patches through their written JSON, which puts the whole object into
// one string and shows both sides in full when a comparison fails.
QString text(const Value& value) { return QString::fromStdString(*core::json::write(value)); }

// Assets by key; counts the loads of each.
class MemoryAssets final : public zelvan::ui::AssetBundle {
 public:
  std::map<QString, QByteArray> files;
  std::map<QString, int> loads;
  // The count rises before the lookup, so a request for a missing key is counted too. Because the
  // body is a coroutine, the exception is stored in the task and reaches the caller when it awaits
  // the result. The answer is a copy, and the stored asset stays usable for later installs.
  QCoro::Task<QByteArray> load(QString key) override {
    ++loads[key];
    const auto found = files.find(key);
    if (found == files.end()) throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory));
    co_return QByteArray(found->second);
  }
};

// Stores patches as the engine does and answers the settings after each.
class PatchingEngine final : public zelvan::ui::NotebookApi {
 public:
  Value settings = Value::object();
  std::vector<Value> patches;
  // The command must carry a "patch" member, since the result of find is dereferenced unchecked.
  // Members are merged at the top level only: a nested object in a patch replaces the stored one
  // whole. The answer is a copy of the merged settings, and the patch itself is kept in `patches`
  // for counting.
  QCoro::Task<Value> call(Value command) override {
    const Value patch = *command.find("patch");
    patches.push_back(patch);
    for (const auto& member : patch.as_object()) settings.set(member.name, member.value);
    co_return Value(settings);
  }
};

// Stands in for a checkpoint that never holds the work back. Tests that need a pause go through
// ModelSetup, which supplies its own work object.
QCoro::Task<> unpaused() { co_return; }

// Runs the event loop until `done` holds; false after 20 s.
bool turnUntil(const std::function<bool()>& done) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  // Asks once more after the loop, so a condition that came true during the last turn still counts
  // even though the time has run out.
  return done();
}
// The folder is taken by value, which keeps the string in the coroutine's own frame. init binds it
// to a folder inside the test's temporary directory.
QCoro::Task<std::optional<QString>> receiptFolderOf(QString folder) { co_return folder; }

}  // namespace bundled_fixture

using namespace bundled_fixture;

class BundledModelsTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<QTemporaryDir> dir_;
  // Shared by the installers that one test creates. install builds a new BundledModels on each
  // call, so what has been proven carries over from one run to the next only through this verifier
  // and its receipts.
  std::unique_ptr<zelvan::ui::VerifiedModelFiles> verifier_;
  MemoryAssets assets_;
  // Counts real file hashes. Tests compare it before and after a run to tell a copy that was
  // hashed again from one accepted on earlier proof.
  int hashes_ = 0;
  // 20 bytes repeated 50 times make 1000 bytes. Cut into parts of 300 that gives 300, 300, 300 and
  // 100, and the expected percentages and leftover sizes below follow from these numbers.
  QByteArray whisper_ = QByteArray("whisper model bytes ").repeated(50);

  QString models() const { return dir_->filePath("vault/models"); }
  // The installed name is built from kind and digest, not from the manifest's "file" name, of
  // which only the extension shows up here. A model with other bytes therefore gets another path.
  QString whisperTarget() const { return models() + "/whisper-" + hexDigest(whisper_) + ".bin"; }

  // Delegates to the real cooperative hash, so digests are truly checked while the calls are
  // counted. init binds it to `this`, and the verifier must therefore not be used after the test
  // object is gone.
  QCoro::Task<QString> countedHash(QString path, zelvan::ui::Checkpoint checkpoint) {
    ++hashes_;
    co_return co_await zelvan::ui::cooperativeFileHash(path, checkpoint);
  }

  // A model object for `bytes` cut into parts of `part` bytes, its assets
  // stored; `extra` members are added as given.
  Value modelObject(const QString& kind, const QByteArray& bytes, qsizetype part, const QByteArray& extra = "{}") {
    Value object = zelvan::testing::quotedJson(extra);
    object.set("kind", kind.toStdString());
    object.set("file", (kind + ".bin").toStdString());
    // A digest or size given in `extra` wins over the computed one, which is how tests build
    // entries that contradict their parts. "kind", "file" and "parts" are set regardless and
    // cannot be overridden this way.
    if (object.find("sha256") == nullptr) object.set("sha256", hexDigest(bytes).toStdString());
    if (object.find("bytes") == nullptr) object.set("bytes", std::int64_t(bytes.size()));
    Value parts = Value::array();
    // Steps by offset while `index` numbers the asset keys. With 1000 bytes and a part of 300,
    // `at` takes 0, 300, 600 and 900, and the last piece is the 100 bytes that remain. Empty
    // `bytes` would give an empty parts list. `part` must be above zero, or the loop would not
    // advance.
    for (qsizetype at = 0, index = 0; at < bytes.size(); at += part, ++index) {
      const QString key = "assets/offline_models/" + kind + ".part" + QString::number(index);
      assets_.files[key] = bytes.mid(at, part);
      parts.push(key.toStdString());
    }
    object.set("parts", std::move(parts));
    return object;
  }

  // Replaces the manifest in assets_ whole. The part files were stored there earlier by
  // modelObject, so both have to work on the same bundle.
  void writeManifest(std::vector<Value> objects) {
    Value list = Value::array();
    for (Value& object : objects) list.push(std::move(object));
    Value manifest = Value::object();
    manifest.set("models", std::move(list));
    assets_.files[zelvan::ui::kBundledModelManifest] = QByteArray::fromStdString(*core::json::write(manifest));
  }

  // What one install left behind. After a failure `settings` keeps its default value, while
  // `patches` and `status` still hold what was delivered before the failure.
  struct Run {
    QString ended = "ok";
    Value settings;
    std::vector<Value> patches;
    std::vector<QString> status;
  };

  // Runs a whole install for linux and x64 and turns its outcome into plain data. wait does not
  // return before the task has ended, so the local installer, and the `run` that both callbacks
  // refer to, outlive it.
  Run install(bool restore, Value settings = Value::object()) {
    BundledModels installer(assets_, "linux", "x64", "x86_64", *verifier_);
    Run run;
    // The lambda is itself a coroutine and reaches `run` through its closure, so the closure must
    // live as long as the call is running. Holding it in a named std::function rather than a
    // temporary keeps it alive until install returns.
    BundledModels::OnInstalled onInstalled = [&run](Value patch) -> QCoro::Task<> {
      run.patches.push_back(std::move(patch));
      co_return;
    };
    try {
      run.settings = zelvan::testing::wait(installer.install(
          unpaused, onInstalled, [&run](const QString& line) { run.status.push_back(line); }, restore,
          dir_->filePath("vault"), std::move(settings)));
    } catch (const zelvan::ui::FormatError& failure) {
      run.ended = QString::fromUtf8(failure.what());
    } catch (const std::exception& failure) {
      // The prefix keeps an exception of another type from matching an expected message, so a
      // refusal passes only when it arrives as a FormatError with exactly that text.
      run.ended = QString("other: ") + failure.what();
    }
    return run;
  }

 private slots:
  // Runs before each test and each data row. A new folder, new receipts and zeroed counters keep
  // an earlier row's copy from being taken for one already installed.
  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    hashes_ = 0;
    assets_.files.clear();
    assets_.loads.clear();
    verifier_ = std::make_unique<zelvan::ui::VerifiedModelFiles>(
        std::bind(&BundledModelsTest::countedHash, this, std::placeholders::_1, std::placeholders::_2),
        std::bind(receiptFolderOf, dir_->filePath("receipts")));
  }

  void aModelIsAssembledProvenAndConfigured() {
    writeManifest({modelObject("whisper", whisper_, 300)});
    const Run run = install(false);
    QCOMPARE(run.ended, QString("ok"));
    QCOMPARE(QFileInfo(whisperTarget()).size(), qint64(whisper_.size()));
    QVERIFY(!QFile::exists(whisperTarget() + ".part"));
    Value expected = Value::object();
    expected.set("whisper_path", whisperTarget().toStdString());
    expected.set("whisper_sha256", hexDigest(whisper_).toStdString());
    expected.set("whisper_model", "base");
    QCOMPARE(run.patches.size(), std::size_t(1));
    QCOMPARE(text(run.patches[0]), text(expected));
    QCOMPARE(text(run.settings), text(expected));
    QCOMPARE(run.status.front(), QString("Installing offline models: checking whisper"));
    QCOMPARE(run.status.back(), QString("Installing offline models: whisper 100%"));
    // The first line names the check, and copying reports after it. The first part brings 300 of
    // 1000 bytes, hence 30%, and the last line must reach 100%.
    QCOMPARE(run.status[1], QString("Installing offline models: whisper 30%"));
  }

  // Manifest entries that are skipped on this system or refused.
  void manifestEntriesAreCheckedFirst_data() {
    QTest::addColumn<QByteArray>("extra");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("expected");
    // Entries for "abis" join system and architecture with an underscore, so this installer
    // answers to "linux_x64". A well-formed list that does not name the target skips the model
    // quietly, whereas an empty or malformed list fails the whole install.
    QTest::newRow("another architecture") << QByteArray("{'abis':['windows_x64']}") << "vad" << "skipped";
    QTest::newRow("this architecture") << QByteArray("{'abis':['linux_x64']}") << "vad" << "ok";
    QTest::newRow("no architectures") << QByteArray("{'abis':[]}") << "vad"
                                      << "Invalid bundled model architectures";
    QTest::newRow("an architecture that is no text")
        << QByteArray("{'abis':[1]}") << "vad" << "Invalid bundled model architectures";
    QTest::newRow("another platform") << QByteArray("{'platforms':['android']}") << "vad" << "skipped";
    QTest::newRow("a capitalised platform")
        << QByteArray("{'platforms':['Linux']}") << "vad" << "Invalid bundled model platforms";
    QTest::newRow("no platforms") << QByteArray("{'platforms':[]}") << "vad" << "Invalid bundled model platforms";
    QTest::newRow("an unknown kind") << QByteArray("{}") << "llama" << "Invalid bundled model manifest";
    QTest::newRow("an upper-case digest")
        << QByteArray("{'sha256':'ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789'}") << "vad"
        << "Invalid bundled model manifest";
    QTest::newRow("an empty size") << QByteArray("{'bytes':0}") << "vad" << "Invalid bundled model manifest";
    // The folder is the accepted one here and the name alone is at fault: ".." would point at the
    // parent folder. The next row turns this around, with a good name in a folder that is not
    // accepted.
    QTest::newRow("a streaming name climbing out")
        << QByteArray("{'install_directory':'streaming-preview-en','install_name':'..'}")
        << "streaming_preview_en" << "Invalid streaming model path";
    QTest::newRow("a streaming folder of another form")
        << QByteArray("{'install_directory':'previews','install_name':'model.onnx'}") << "streaming_preview_en"
        << "Invalid streaming model path";
    QTest::newRow("a streaming model")
        << QByteArray("{'install_directory':'streaming-preview-en','install_name':'model.onnx'}")
        << "streaming_preview_en" << "streaming";
  }
  void manifestEntriesAreCheckedFirst() {
    QFETCH(QByteArray, extra);
    QFETCH(QString, kind);
    QFETCH(QString, expected);
    const QByteArray bytes = QByteArray("model ").repeated(40);
    writeManifest({modelObject(kind, bytes, 100, extra)});
    const Run run = install(false);
    // Neither case changes settings, so only the file tells them apart: a streaming model must
    // exist in its own subfolder, a skipped one must not. The last check looks at plain files
    // directly under the models folder, and the streaming subfolder does not count there.
    if (expected == "skipped" || expected == "streaming") {
      QCOMPARE(run.ended, QString("ok"));
      QVERIFY(run.patches.empty());
      const QString streamed = models() + "/streaming-preview-en/model.onnx";
      QCOMPARE(QFile::exists(streamed), expected == "streaming");
      QCOMPARE(QDir(models()).entryList(QDir::Files).size(), 0);
      return;
    }
    QCOMPARE(run.ended, expected);
    if (expected == "ok") QCOMPARE(run.patches.size(), std::size_t(1));
  }

  // Parts that do not add up stop before anything wrong is kept.
  void badPartsAreRefused_data() {
    QTest::addColumn<QString>("case_");
    QTest::addColumn<QString>("expected");
    // The size expected for the ".part" file after the refusal, with -1 meaning that no such file
    // is left.
    QTest::addColumn<qint64>("partBytes");
    QTest::newRow("a part over 8 MiB") << "big part" << "Oversized model part" << qint64(0);
    // The entry claims 500 bytes. The first part of 300 fits and is written, the second would make
    // 600 and is refused before writing, so 300 bytes remain in the part file. The oversized
    // single part is refused with the file still at 0 bytes. Failures of the final proof leave
    // none.
    QTest::newRow("more than the size") << "long" << "Oversized model" << qint64(300);
    QTest::newRow("less than the size") << "short" << "Bundled model checksum failed" << qint64(-1);
    QTest::newRow("another digest") << "digest" << "Bundled model checksum failed" << qint64(-1);
  }
  void badPartsAreRefused() {
    QFETCH(QString, case_);
    QFETCH(QString, expected);
    QFETCH(qint64, partBytes);
    QByteArray extra = "{}";
    QByteArray bytes = whisper_;
    if (case_ == "big part") {
      // One byte over the 8388608 allowed for a part. It is stored as a single part further down,
      // so the limit on the part is what it meets.
      bytes = QByteArray(8388609, 'w');
    } else if (case_ == "long") {
      extra = "{'bytes':500}";
    } else if (case_ == "short") {
      extra = "{'bytes':2000}";
    } else {
      extra = "{\"sha256\":\"" + QByteArray(64, '0') + "\"}";
    }
    const qsizetype part = case_ == "big part" ? bytes.size() : 300;
    Value object = modelObject("whisper", bytes, part, extra);
    // Read from the object, not computed from the bytes, because the digest case overrides it and
    // the file is named after the manifest's digest. It must be read before the object is moved
    // into the manifest.
    const QString digest = QString::fromStdString(object.find("sha256")->as_string());
    writeManifest({std::move(object)});
    const Run run = install(false);
    QCOMPARE(run.ended, expected);
    QVERIFY(run.patches.empty());
    const QString partFile = models() + "/whisper-" + digest + ".bin.part";
    QCOMPARE(QFileInfo(partFile).exists() ? QFileInfo(partFile).size() : qint64(-1), partBytes);
    QVERIFY(!QFile::exists(models() + "/whisper-" + digest + ".bin"));
  }

  void anInstalledCopyIsReusedUnlessRestored() {
    writeManifest({modelObject("whisper", whisper_, 300)});
    QCOMPARE(install(false).ended, QString("ok"));
    // Taken as a baseline instead of a fixed number, because the first install hashes too. The
    // second run must add nothing to it and still deliver its patch, since it starts from empty
    // settings.
    const int hashedFirst = hashes_;
    const int loadedFirst = assets_.loads["assets/offline_models/whisper.part0"];

    const Run again = install(false);
    QCOMPARE(again.ended, QString("ok"));
    QCOMPARE(again.patches.size(), std::size_t(1));
    QCOMPARE(hashes_, hashedFirst);
    QCOMPARE(assets_.loads["assets/offline_models/whisper.part0"], loadedFirst);

    const Run restored = install(true);
    QCOMPARE(restored.patches.size(), std::size_t(1));
    // A restore proves the copy afresh with exactly one more hash. The file is intact, so no part
    // is loaded from the assets again.
    QCOMPARE(hashes_, hashedFirst + 1);
    QCOMPARE(assets_.loads["assets/offline_models/whisper.part0"], loadedFirst);
  }

  void theUsersOwnFileIsKeptUntilARestore() {
    writeManifest({modelObject("whisper", whisper_, 300)});
    const QString own = dir_->filePath("own.bin");
    QFile file(own);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write("mine") == 4);
    file.close();
    Value settings = Value::object();
    // Path and digest agree with the file on disk. With both set, a normal run leaves the settings
    // alone and sends no patch, while the restore below starts from the same settings and points
    // them at the included copy.
    settings.set("whisper_path", own.toStdString());
    settings.set("whisper_sha256", hexDigest("mine").toStdString());
    const Run normal = install(false, settings);
    QVERIFY(normal.patches.empty());
    QCOMPARE(QString::fromStdString(normal.settings.find("whisper_path")->as_string()), own);

    const Run restored = install(true, settings);
    QCOMPARE(restored.ended, QString("ok"));
    QCOMPARE(restored.patches.size(), std::size_t(1));
    QCOMPARE(QString::fromStdString(restored.settings.find("whisper_path")->as_string()), whisperTarget());
  }

  void theSetupPatchesTheEngineAndReportsOneError() {
    PatchingEngine engine;
    Value seen;
    auto assets = std::make_unique<MemoryAssets>();
    // Ownership moves into the setup with the pointer, but the object stays where it is, so this
    // reference remains usable for as long as `setup` lives.
    MemoryAssets& bundle = *assets;
    ModelSetup setup(engine, [&seen](const Value& settings) { seen = settings; }, dir_->filePath("vault"),
                     std::move(assets), *verifier_);
    int changes = 0;
    setup.addListener([&changes]() { ++changes; });
    // modelObject and writeManifest write to assets_ only. The swaps around them place the
    // resulting files in the bundle that the setup owns.
    std::swap(bundle.files, assets_.files);
    writeManifest({modelObject("whisper", whisper_, 300)});
    std::swap(bundle.files, assets_.files);

    // Pausing before the start must hold for the work that start creates. The 20 turns of the
    // event loop below give it a chance to run, and not a single asset may be loaded until the
    // capture ends.
    setup.pauseForCapture();
    auto run = zelvan::testing::started(setup.start(Value::object()));
    QCOMPARE(setup.status(), QString("Preparing installed models"));
    QVERIFY(setup.running() && setup.currentWork() != nullptr && setup.currentWork()->paused());
    for (int turn = 0; turn < 20; ++turn) QCoreApplication::processEvents();
    QVERIFY(bundle.loads.empty());
    setup.resumeAfterCapture();
    QVERIFY(turnUntil([&]() { return run->done; }));
    QVERIFY(run->succeeded());
    QCOMPARE(setup.status(), QString("Included models are ready"));
    QCOMPARE(engine.patches.size(), std::size_t(1));
    QCOMPARE(QString::fromStdString(seen.find("whisper_model")->as_string()), QString("base"));
    QVERIFY(changes > 2);

    // The setup does not pass the refusal on: start completes normally, and error() gives the
    // fixed text kFailed in place of the installer's own message. Once the run has ended,
    // currentWork() is null again.
    bundle.files[zelvan::ui::kBundledModelManifest] = QByteArray("{'models':[{'kind':'vad','abis':[]}]}").replace('\'', '"');
    zelvan::testing::wait(setup.start(Value::object()));
    QCOMPARE(setup.error(), std::optional<QString>(ModelSetup::kFailed));
    QVERIFY(!setup.running() && setup.currentWork() == nullptr);
  }
};

ZELVAN_QT_TEST_MAIN(BundledModelsTest)
#include "bundled_models_test.moc"
