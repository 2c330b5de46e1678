// Installing desktop models: from the runtime folder, from the download
// folder, and downloaded over HTTPS from a scripted loopback server whose
// authority is made for the run.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include "channel/src/clock.h"
#include "engine/cooperative_work.h"
#include "engine/http_exchange.h"
#include "fake_chat_server.h"
#include "json/parse.h"
#include "json/write.h"
#include "local_models/desktop_ai_install.h"
#include "qt_test.h"
#include "task_wait.h"
#include "testing/model_download_rig.h"
#include "testing/model_file_fixture.h"

using core::json::Value;
using zelvan::testing::ChatPiece;
using zelvan::testing::ChatReply;
using zelvan::testing::FakeChatServer;
using zelvan::ui::DesktopAiInstaller;

namespace download_fixture {

// Small enough to send quickly, yet easy to split: the tests below use the first 1000 or 2000
// bytes as the part already downloaded.
constexpr qsizetype kModelBytes = 4000;

using zelvan::testing::modelFileObject;
using zelvan::testing::readModelFile;
using zelvan::testing::sha256Hex;
using zelvan::testing::writeModelFile;

Value parsed(const QByteArray& text) { return zelvan::testing::quotedJson(text); }

// Cuts the bytes into pieces of size / pieces, so 4000 bytes in 10 pieces are sent 400 at a time;
// a remainder makes one more, shorter piece. The step is at least 1: the 4 bytes of "gone" become
// four pieces instead of an endless loop, and an empty body has none.
ChatReply body(int status, const QByteArray& bytes, std::vector<std::pair<QByteArray, QByteArray>> extra = {},
               int pieces = 10) {
  ChatReply reply;
  reply.status = status;
  reply.headers = std::move(extra);
  reply.headers.emplace_back("Content-Length", QByteArray::number(bytes.size()));
  const qsizetype step = std::max<qsizetype>(1, bytes.size() / pieces);
  for (qsizetype at = 0; at < bytes.size(); at += step) reply.pieces.push_back({bytes.mid(at, step)});
  return reply;
}

ChatReply redirect(const QString& location, int status = 302) {
  ChatReply reply;
  reply.status = status;
  reply.headers.emplace_back("Location", location.toUtf8());
  // A stated length of zero ends the answer at its head, so the client has no body to wait for.
  reply.headers.emplace_back("Content-Length", "0");
  return reply;
}

// What an installation ended with: "ok", a storage failure's code and
// message, a format error's text, or the kind of other failure.
struct Outcome {
  QString ended;
  // Set when the installation succeeds, so tests look into it only after checking that `ended` is
  // "ok".
  Value patch;
  std::vector<QString> progress;
};

// Stands for the pause that the installer takes as a parameter; it finishes at once, so a test
// spends no time in it.
QCoro::Task<> noPause() { co_return; }

void ignoreProgress(const QString&) {}

// Runs an installation, writing how it ended.
QCoro::Task<> installInto(QCoro::Task<Value> installation, QString& ended) {
  // Catches whatever the installation throws, since nobody awaits this task to receive it. `ended`
  // is a reference and stays empty while the installation runs, so the caller's string has to live
  // until it is filled.
  try {
    co_await installation;
    ended = "ok";
  } catch (const zelvan::ui::HttpFailure&) {
    ended = "connection";
  } catch (...) {
    ended = "other";
  }
}

}  // namespace download_fixture

using namespace download_fixture;

class DesktopAiDownloadTest : public QObject {
  Q_OBJECT

 private:
  // The certificates are made once for the whole run, while init() makes a new rig for each test
  // and data row, with its own folder and server.
  zelvan::testing::TestCertificates certificates_;
  std::unique_ptr<zelvan::testing::ModelDownloadRig> rig_;
  QByteArray model_ = zelvan::testing::modelBytes(kModelBytes, 3);
  QByteArray projector_ = zelvan::testing::modelBytes(700, 11);

  QString runtime() const { return rig_->dir.filePath("runtime"); }
  QString modelsRoot() const { return rig_->dir.filePath("vault"); }
  // Where a downloaded model ends up: a folder for its id under the models root, apart from the
  // runtime folder that holds shipped models.
  QString downloaded() const { return zelvan::ui::desktopModelFolder(modelsRoot(), "qwen3.5-4b") + "/model.gguf"; }
  // Bytes on their way are kept beside the final file under this name, so a test can plant a
  // started download here or see what one left behind.
  QString partial() const { return downloaded() + ".partial"; }

  // A manifest of the built-in model with its model file downloaded from
  // the fake and, unless left out, its projector in the runtime folder.
  void writeRuntime(bool withProjector = true) {
    // The model file is described but not written, so a plain install() has to download it. The
    // projector is written next to the manifest, which leaves the model as the single file to
    // fetch and keeps the request counts simple.
    Value files = Value::array();
    files.push(modelFileObject("model.gguf", model_, "model", rig_->server.url("/model.gguf")));
    if (withProjector) {
      files.push(modelFileObject("projector.gguf", projector_, "projector", rig_->server.url("/projector.gguf")));
      writeModelFile(runtime() + "/models/qwen3.5-4b/projector.gguf", projector_);
    }
    const Value manifest = zelvan::testing::runtimeManifest("qwen3.5-4b", "Qwen3.5 4B", std::move(files));
    writeModelFile(runtime() + "/manifest.json", QByteArray::fromStdString(*core::json::write(manifest)));
  }

  // Runs one installation to its end and turns the expected exceptions into text, so that tests
  // can compare a single string. An exception of another type is not caught here and reaches the
  // test.
  Outcome install(bool allowDownload = true, std::optional<Value> custom = std::nullopt,
                  const QString& id = "qwen3.5-4b") {
    DesktopAiInstaller installer = rig_->installer();
    Outcome outcome;
    auto progress = [&outcome](const QString& line) { outcome.progress.push_back(line); };
    try {
      outcome.patch = zelvan::testing::wait(
          installer.install(allowDownload, noPause, std::move(custom), id, progress, modelsRoot()));
      outcome.ended = "ok";
    } catch (const zelvan::ui::StorageFailure& failure) {
      // Joins code and message, as in "model_not_installed: Choose Download to install this model
      // automatically.", so that a test pins both.
      outcome.ended = failure.code() + ": " + failure.message();
    } catch (const zelvan::ui::FormatError& failure) {
      outcome.ended = QString::fromUtf8(failure.what());
    } catch (const zelvan::ui::HttpFailure&) {
      outcome.ended = "connection";
    } catch (const std::system_error&) {
      outcome.ended = "file system";
    }
    return outcome;
  }

  // Reads the built-in model's entry, so the outcome has to be a successful one for that id. A
  // missing key, such as a projector path, gives an empty string.
  QString installedPath(const Outcome& outcome, const char* key = "path") const {
    const Value* entry = outcome.patch.find("desktop_models")->find("qwen3.5-4b");
    const Value* path = entry->find(key);
    return path != nullptr ? QString::fromStdString(path->as_string()) : QString();
  }

 private slots:
  void initTestCase() { certificates_ = zelvan::testing::makeTestCertificates(); }

  void init() {
    rig_ = std::make_unique<zelvan::testing::ModelDownloadRig>(certificates_);
    // The installer finds the runtime through this variable. It is set anew each time because each
    // rig has another folder.
    qputenv(zelvan::ui::kDesktopAiRootVariable, runtime().toUtf8());
  }

  void cleanup() {
    rig_.reset();
    // Taken back after each test, so the variable does not go on naming the folder of a rig that
    // is gone.
    qunsetenv(zelvan::ui::kDesktopAiRootVariable);
  }

  void aShippedModelInstallsWithoutTheNetwork() {
    writeRuntime();
    writeModelFile(runtime() + "/models/qwen3.5-4b/model.gguf", model_);
    // Downloads are refused here, so success proves that the files in the runtime folder were
    // enough.
    const Outcome outcome = install(false);
    QCOMPARE(outcome.ended, QString("ok"));
    QCOMPARE(rig_->server.requests().size(), std::size_t(0));
    const QString root = QFileInfo(runtime()).absoluteFilePath();
    // The patch to the settings that an installation answers. The empty strings are places for the
    // paths and digests that are known only at run time and filled in below.
    Value expected = parsed("{'desktop_ai_root':'','desktop_model':'qwen3.5-4b','notes_model':'gguf',"
"        'desktop_models':{'qwen3.5-4b':{'label':'Qwen3.5 4B','path':'','sha256':'','bytes':4000,"
"        'projector_path':'','projector_sha256':'','projector_bytes':700}}}");
    expected.set("desktop_ai_root", root.toStdString());
    // A reference into `expected`, so the set() calls below change the value that is compared.
    Value& record = *expected.find("desktop_models")->find("qwen3.5-4b");
    record.set("path", (root + "/models/qwen3.5-4b/model.gguf").toStdString());
    record.set("sha256", sha256Hex(model_).toStdString());
    record.set("projector_path", (root + "/models/qwen3.5-4b/projector.gguf").toStdString());
    record.set("projector_sha256", sha256Hex(projector_).toStdString());
    // Both sides are compared as written JSON, so a failure prints the two texts.
    QCOMPARE(QString::fromStdString(*core::json::write(outcome.patch)),
             QString::fromStdString(*core::json::write(expected)));
    // One line for each verified file, the model and then its projector, and none about
    // downloading.
    QCOMPARE(outcome.progress, (std::vector<QString>{"Verifying Qwen3.5 4B", "Verifying Qwen3.5 4B"}));
  }

  // Entries and files that stop an installation before any download.
  void unusableEntriesFail_data() {
    QTest::addColumn<QByteArray>("files");
    QTest::addColumn<bool>("custom");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("expected");
    const QByteArray digest = QByteArray(64, 'a');
    // A valid entry. The rows below it repeat it or spoil one property at a time, so each failure
    // has a single cause.
    const QByteArray good = "{'file':'m.gguf','sha256':'" + digest + "','bytes':5,'role':'model'}";
    QTest::newRow("no files") << QByteArray("[]") << true << "hf-owner-tiny" << "Invalid model file list";
    // Each entry is fine by itself; the list is refused because it names two models.
    QTest::newRow("two models") << "[" + good + "," + good + "]" << true << "hf-owner-tiny"
                                << "Invalid model file list";
    QTest::newRow("three files") << "[" + good + "," + good + "," + good + "]" << true << "hf-owner-tiny"
                                 << "Invalid model file list";
    QTest::newRow("a folder in the name")
        << QByteArray("[{'file':'a/m.gguf','sha256':'" + digest + "','bytes':5,'role':'model'}]") << true
        << "hf-owner-tiny" << "Invalid model file";
    QTest::newRow("not gguf")
        << QByteArray("[{'file':'m.bin','sha256':'" + digest + "','bytes':5,'role':'model'}]") << true
        << "hf-owner-tiny" << "Invalid model file";
    // The length is right, but the digest has to be in lower-case hex.
    QTest::newRow("upper-case digest")
        << QByteArray("[{'file':'m.gguf','sha256':'" + QByteArray(64, 'A') + "','bytes':5,'role':'model'}]")
        << true << "hf-owner-tiny" << "Invalid model file";
    QTest::newRow("empty file")
        << QByteArray("[{'file':'m.gguf','sha256':'" + digest + "','bytes':0,'role':'model'}]") << true
        << "hf-owner-tiny" << "Invalid model file";
    // With `custom` false no entry is passed and the files column is not used: the id alone has to
    // be found in the manifest.
    QTest::newRow("a custom id absent from the manifest without its entry")
        << QByteArray("[]") << false << "hf-owner-tiny" << "model_unavailable: Choose an available desktop model.";
    QTest::newRow("a built-in id missing from the manifest")
        << QByteArray("[]") << false << "qwen3.5-9b" << "model_unavailable: Choose an available desktop model.";
  }
  void unusableEntriesFail() {
    QFETCH(QByteArray, files);
    QFETCH(bool, custom);
    QFETCH(QString, id);
    QFETCH(QString, expected);
    // The runtime is in place, so the failure comes from the entry and not from a missing runtime.
    writeRuntime();
    std::optional<Value> entry;
    if (custom) entry = parsed("{'label':'Tiny','files':" + files + "}");
    QCOMPARE(install(true, entry, id).ended, expected);
    QCOMPARE(rig_->server.requests().size(), std::size_t(0));
  }

  // writeRuntime() is not called, so the variable names a folder without a manifest. This is found
  // before a model is looked for.
  void withoutARuntimeNothingInstalls() {
    QCOMPARE(install().ended,
             QString("runtime_unavailable: The desktop AI runtime is missing. Reinstall the desktop application."));
  }

  void aProjectorIsRequiredOfBuiltInModelsOnly() {
    // The manifest lists the model alone. Its file is present and good, yet a built-in model is
    // still refused without a projector.
    writeRuntime(false);
    writeModelFile(runtime() + "/models/qwen3.5-4b/model.gguf", model_);
    QCOMPARE(install(false).ended, QString("Missing model or image projector"));

    Value files = Value::array();
    files.push(modelFileObject("model.gguf", model_, "model", rig_->server.url("/model.gguf")));
    Value custom = Value::object();
    custom.set("label", "Tiny");
    custom.set("files", std::move(files));
    rig_->server.enqueue(body(200, model_));
    const Outcome outcome = install(true, custom, "hf-owner-tiny");
    QCOMPARE(outcome.ended, QString("ok"));
    const Value* record = outcome.patch.find("desktop_models")->find("hf-owner-tiny");
    QVERIFY(record->find("path") != nullptr);
    // The keys are left out altogether, not set to empty values, when a custom model has no
    // projector.
    QVERIFY(record->find("projector_path") == nullptr && record->find("projector_bytes") == nullptr);
    QVERIFY(QFile::exists(zelvan::ui::desktopModelFolder(modelsRoot(), "hf-owner-tiny") + "/model.gguf"));
  }

  void withoutDownloadsMissingAndDamagedFilesFail_data() {
    QTest::addColumn<QString>("present");
    QTest::addColumn<QString>("expected");
    QTest::newRow("neither copy")
        << QString() << "model_not_installed: Choose Download to install this model automatically.";
    QTest::newRow("a damaged runtime copy")
        << "runtime" << "model_checksum: The model is incomplete or damaged. Retry installation.";
    QTest::newRow("a damaged download")
        << "download" << "model_checksum: The model is incomplete or damaged. Retry installation.";
  }
  void withoutDownloadsMissingAndDamagedFilesFail() {
    QFETCH(QString, present);
    QFETCH(QString, expected);
    writeRuntime();
    QByteArray damaged = model_;
    // Flips one bit and leaves the size at 4000 bytes, so the damage shows in the digest and not
    // in the length.
    damaged[10] = char(damaged[10] ^ 1);
    if (present == "runtime") writeModelFile(runtime() + "/models/qwen3.5-4b/model.gguf", damaged);
    if (present == "download") writeModelFile(downloaded(), damaged);
    // The answer tells the cases apart: no copy asks the user to choose Download, while a copy
    // that fails its digest is reported as damaged, whichever folder it is in.
    QCOMPARE(install(false).ended, expected);
    QCOMPARE(rig_->server.requests().size(), std::size_t(0));
  }

  void aGoodDownloadIsUsedAgain() {
    writeRuntime();
    // Only the download folder holds the model; the projector still comes from the runtime folder.
    // The digest matches, so no download is needed even though none is allowed.
    writeModelFile(downloaded(), model_);
    const Outcome outcome = install(false);
    QCOMPARE(outcome.ended, QString("ok"));
    QCOMPARE(installedPath(outcome), QFileInfo(downloaded()).absoluteFilePath());
  }

  // How a partial file of 1000 bytes is resumed, restarted or kept.
  void partialFilesResume_data() {
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<qint64>("kept");
    // -1 stands for success, after which no partial file is left. The other rows expect the 1000
    // bytes to be there still, so a later try can resume.
    QTest::newRow("a matching range is appended") << "206" << "ok" << qint64(-1);
    QTest::newRow("a range from elsewhere") << "206 elsewhere" << "Unexpected download range" << qint64(1000);
    QTest::newRow("a range of another total") << "206 total" << "Unexpected download range" << qint64(1000);
    QTest::newRow("the whole file starts over") << "200" << "ok" << qint64(-1);
    QTest::newRow("a redirect to plain HTTP") << "302 http" << "Invalid model download URL" << qint64(1000);
    QTest::newRow("a redirect with user information")
        << "302 user" << "Invalid model download URL" << qint64(1000);
    QTest::newRow("a redirect without a location") << "302 none" << "Missing model redirect" << qint64(1000);
    QTest::newRow("a refusal") << "404" << "model_download: Model download failed. Retry when connected."
                               << qint64(1000);
  }
  void partialFilesResume() {
    QFETCH(QString, answer);
    QFETCH(QString, expected);
    QFETCH(qint64, kept);
    writeRuntime();
    writeModelFile(partial(), model_.left(1000));
    const QByteArray rest = model_.mid(1000);
    if (answer == "206") {
      // The end of a range is included, so 1000-3999 are the 3000 missing bytes of 4000.
      rig_->server.enqueue(body(206, rest, {{"Content-Range", "bytes 1000-3999/4000"}}));
    } else if (answer == "206 elsewhere") {
      // This range starts at 900, while 1000 bytes are held; appending it would store 100 bytes
      // twice.
      rig_->server.enqueue(body(206, model_.mid(900), {{"Content-Range", "bytes 900-3999/4000"}}));
    } else if (answer == "206 total") {
      // The bytes would fit, but the stated total of 5000 contradicts the manifest's 4000, so this
      // is another file.
      rig_->server.enqueue(body(206, rest, {{"Content-Range", "bytes 1000-3999/5000"}}));
    } else if (answer == "200") {
      // The server ignored the range and sends the file from its start. The partial file must then
      // be rewritten and not appended to, or it would hold 5000 bytes.
      rig_->server.enqueue(body(200, model_));
    } else if (answer == "302 http") {
      rig_->server.enqueue(redirect("http://127.0.0.1:1/model.gguf"));
    } else if (answer == "302 user") {
      rig_->server.enqueue(redirect(rig_->server.url("/model.gguf").replace("https://", "https://me:secret@")));
    } else if (answer == "302 none") {
      rig_->server.enqueue(body(302, {}));
    } else {
      rig_->server.enqueue(body(404, "gone"));
    }
    const Outcome outcome = install();
    QCOMPARE(outcome.ended, expected);
    // A single request in every row: the refused redirects are not followed, and a failure is not
    // retried by itself.
    QCOMPARE(rig_->server.requests().size(), std::size_t(1));
    // The range starts at the size of the partial file and is open at its end.
    QCOMPARE(rig_->server.requests()[0].header("range"), QByteArray("bytes=1000-"));
    QCOMPARE(rig_->server.requests()[0].header("accept-encoding"), QByteArray("identity"));
    if (kept >= 0) {
      QCOMPARE(QFileInfo(partial()).size(), kept);
      QVERIFY(!QFile::exists(downloaded()));
      return;
    }
    QVERIFY(!QFile::exists(partial()));
    QCOMPARE(readModelFile(downloaded()), model_);
    QCOMPARE(installedPath(outcome), QFileInfo(downloaded()).absoluteFilePath());
    std::vector<QString> percents;
    for (const QString& line : outcome.progress) {
      if (line.startsWith("Downloading model · ")) percents.push_back(line);
    }
    // Progress is told in whole percents, from 0 to 100 at the most, which makes 101 lines the
    // limit. The loop below checks that the same percent is not told twice in a row.
    QVERIFY(!percents.empty() && percents.size() <= 101);
    QCOMPARE(percents.back(), QString("Downloading model · 100%"));
    for (std::size_t i = 1; i < percents.size(); ++i) QVERIFY(percents[i] != percents[i - 1]);
  }

  void redirectsAreFollowedFiveTimes_data() {
    QTest::addColumn<int>("redirects");
    QTest::addColumn<QString>("expected");
    QTest::newRow("five") << 5 << "ok";
    QTest::newRow("six") << 6 << "model_download: Model download failed. Retry when connected.";
  }
  void redirectsAreFollowedFiveTimes() {
    QFETCH(int, redirects);
    QFETCH(QString, expected);
    writeRuntime();
    // One status for each hop, so that every kind of redirect used here is followed in the same
    // way.
    const int statuses[] = {301, 302, 303, 307, 308, 302};
    for (int i = 0; i < redirects; ++i) {
      // Relative and absolute locations alike.
      const QString next = "/hop" + QString::number(i + 1);
      // Even hops get a relative location, which has to be resolved against the address just
      // asked, and odd hops a full one.
      rig_->server.enqueue(redirect(i % 2 == 0 ? next : rig_->server.url(next), statuses[i]));
    }
    rig_->server.enqueue(body(200, model_));
    QCOMPARE(install().ended, expected);
    // Six requests in both rows. With five redirects the sixth request receives the file; with six
    // it receives another redirect, which is not followed, and the queued file stays unsent.
    QCOMPARE(rig_->server.requests().size(), std::size_t(6));
    QCOMPARE(rig_->server.requests()[5].path, QByteArray("/hop5"));
  }

  void bodiesThatEndWrongKeepOrDropTheirBytes_data() {
    QTest::addColumn<QString>("case_");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<qint64>("kept");
    // Bytes are kept when more of the file can still follow. A complete file with a wrong digest
    // is dropped, since resuming would find nothing left to fetch.
    QTest::newRow("an early close keeps the bytes")
        << "short" << "model_download: Download interrupted. Retry to resume." << qint64(2000);
    QTest::newRow("a longer body stops before the extra bytes")
        << "long" << "Model exceeds expected size" << qint64(kModelBytes);
    QTest::newRow("a wrong digest drops the partial file")
        << "wrong" << "model_checksum: Download verification failed. Retry installation." << qint64(-1);
  }
  void bodiesThatEndWrongKeepOrDropTheirBytes() {
    QFETCH(QString, case_);
    QFETCH(QString, expected);
    QFETCH(qint64, kept);
    writeRuntime();
    ChatReply reply;
    // The long case announces 4500 bytes and really sends them; the short one announces 4000 and
    // stops after 2000.
    reply.headers.emplace_back("Content-Length", QByteArray::number(kModelBytes + (case_ == "long" ? 500 : 0)));
    if (case_ == "short") {
      reply.pieces.push_back({model_.left(2000)});
    } else if (case_ == "long") {
      reply.pieces.push_back({model_});
      // The extra bytes come 200 ms later, so the expected 4000 are received and stored first. The
      // installer stops at the excess and does not write it.
      reply.pieces.push_back({QByteArray(500, 'x'), std::chrono::milliseconds(200)});
    } else {
      QByteArray wrong = model_;
      // Changes the last byte only, so the length is right and the digest alone can show the
      // error.
      wrong[3999] = char(wrong[3999] ^ 1);
      reply.pieces.push_back({wrong});
    }
    rig_->server.enqueue(reply);
    QCOMPARE(install().ended, expected);
    QVERIFY(!QFile::exists(downloaded()));
    if (kept < 0) {
      QVERIFY(!QFile::exists(partial()));
    } else {
      QCOMPARE(QFileInfo(partial()).size(), kept);
    }
  }

  void fullPartialFilesNeedNoRequestUnlessWrong() {
    writeRuntime();
    writeModelFile(partial(), model_);
    // A partial file of full size is verified first, and as its digest matches it becomes the
    // model without a request.
    QCOMPARE(install().ended, QString("ok"));
    QCOMPARE(rig_->server.requests().size(), std::size_t(0));
    QCOMPARE(readModelFile(downloaded()), model_);

    // The finished file of the first half has to go, or it would be used again and the partial
    // file would not be looked at.
    QFile::remove(downloaded());
    QByteArray wrong = model_;
    wrong[0] = char(wrong[0] ^ 1);
    writeModelFile(partial(), wrong);
    rig_->server.enqueue(body(200, model_));
    QCOMPARE(install().ended, QString("ok"));
    QCOMPARE(rig_->server.requests().size(), std::size_t(1));
    // No range is asked for: the wrong bytes were dropped, so the download starts from the
    // beginning.
    QCOMPARE(rig_->server.requests()[0].header("range"), QByteArray());
    QCOMPARE(readModelFile(downloaded()), model_);
  }

  // The head must come within 60 s of the clock, and each body piece
  // within 60 s of the last.
  void silentServersTimeOut_data() {
    QTest::addColumn<bool>("headHeld");
    QTest::newRow("no head") << true;
    QTest::newRow("a stalled body") << false;
  }
  void silentServersTimeOut() {
    QFETCH(bool, headHeld);
    writeRuntime();
    // Two pieces of 2000 bytes each, so holding the second one stalls the body exactly halfway.
    ChatReply reply = body(200, model_, {}, 2);
    reply.headHeld = headHeld;
    if (!headHeld) reply.pieces[1].held = true;
    rig_->server.enqueue(reply);
    DesktopAiInstaller installer = rig_->installer();
    QString ended;
    // Not waited for: the installation goes on in the event loop while the test moves the clock.
    // `installer` and `ended` are locals that it uses, so the test must see it end before it
    // returns.
    installInto(installer.install(true, noPause, std::nullopt, "qwen3.5-4b", ignoreProgress, modelsRoot()), ended);
    const qint64 expectedPartial = headHeld ? -1 : 2000;
    // The clock is moved only after the request has arrived and, for a stalled body, the first
    // piece is on disk. Otherwise the 60 seconds might start to count after the clock had moved.
    QVERIFY(zelvan::testing::runUntil([&]() {
      return !rig_->server.requests().empty() && (headHeld || QFileInfo(partial()).size() == expectedPartial);
    }));
    // At 59 seconds the installation must still be waiting; the one second added below reaches the
    // limit of 60.
    rig_->clock.advance(std::chrono::seconds(59));
    QCoreApplication::processEvents();
    QVERIFY2(ended.isEmpty(), qPrintable(ended));
    rig_->clock.advance(std::chrono::seconds(1));
    QVERIFY(zelvan::testing::runUntil([&]() { return !ended.isEmpty(); }));
    QCOMPARE(ended, QString("connection"));
    // A timeout keeps what was received, as an early close does, so the next try can resume from
    // 2000.
    if (!headHeld) QCOMPARE(QFileInfo(partial()).size(), qint64(2000));
  }

  void theBundleCheckLooksForEveryFile() {
    writeRuntime();
    // The projector is there, but the model file is missing, so the bundle is not complete.
    QVERIFY(!zelvan::testing::wait(DesktopAiInstaller::shipsModel(runtime(), "qwen3.5-4b")));
    // A single byte is enough to change the answer: the check looks for the files and does not
    // verify their size or digest.
    writeModelFile(runtime() + "/models/qwen3.5-4b/model.gguf", "x");
    QVERIFY(zelvan::testing::wait(DesktopAiInstaller::shipsModel(runtime(), "qwen3.5-4b")));
    QVERIFY(!zelvan::testing::wait(DesktopAiInstaller::shipsModel(runtime(), "qwen3.5-9b")));
    // Text that is not valid JSON gives a plain "no" instead of an exception.
    writeModelFile(runtime() + "/manifest.json", "{");
    QVERIFY(!zelvan::testing::wait(DesktopAiInstaller::shipsModel(runtime(), "qwen3.5-4b")));
  }
};

ZELVAN_QT_TEST_MAIN(DesktopAiDownloadTest)
#include "desktop_ai_download_test.moc"
