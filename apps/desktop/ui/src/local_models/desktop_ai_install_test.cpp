/*
 * Tests which folder is picked as the desktop AI root and which manifests are accepted, using
 * temporary folders that writeManifest fills. The coroutine calls run to their end through wait,
 * which also lets their exceptions out for manifestFailure to turn into text. The environment
 * variable is state of the whole process, so it is cleared around each test.
 */
#include "local_models/desktop_ai_install.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <system_error>

#include "qt_test.h"
#include "task_wait.h"

using zelvan::testing::wait;
using zelvan::ui::DesktopAiInstaller;
using zelvan::ui::FormatError;

namespace install_fixture {

// Opening with WriteOnly cuts an existing file to nothing, so a test can replace its manifest. The
// text is on disk once `file` closes at the end of the function.
void writeManifest(const QString& folder, const QByteArray& text) {
  QDir().mkpath(folder);
  QFile file(QDir(folder).filePath("manifest.json"));
  if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size()) qFatal("cannot write the fixture");
}

// Folds success and both kinds of failure into one string, so that a data row can name either
// outcome in a single column. An exception of another type passes through and fails the test.
QString manifestFailure(const QString& root) {
  try {
    wait(DesktopAiInstaller::manifest(root));
    return "read";
  } catch (const FormatError& failure) {
    return failure.what();
  } catch (const std::system_error&) {
    return "file system";
  }
}

// A manifest padded with white space to exactly `size` bytes.
QByteArray paddedManifest(qsizetype size) {
  // The object takes 24 bytes, so a size of 262144 appends 262120 spaces. JSON allows white space
  // after the value, which leaves the size as the only thing that differs between the two padded
  // rows.
  QByteArray text = R"({"schema":1,"models":[]})";
  text.append(size - text.size(), ' ');
  return text;
}

}  // namespace install_fixture

using namespace install_fixture;

class DesktopAiInstallTest : public QObject {
  Q_OBJECT

 private slots:
  // A value inherited from the machine would be looked at before the program's folder and could
  // change the first answers below.
  void init() { qunsetenv(zelvan::ui::kDesktopAiRootVariable); }
  void cleanup() { qunsetenv(zelvan::ui::kDesktopAiRootVariable); }

  void theRootIsTheFirstFolderWithAManifest() {
    QTemporaryDir dir;
    const QString program = dir.filePath("bin");
    const QString beside = program + "/desktop_ai";
    const QString chosen = dir.filePath("chosen");
    QDir().mkpath(program);
    QVERIFY(!DesktopAiInstaller::bundledRootBeside(program));

    // "{}" would fail the manifest check, yet the folder counts: the search asks only whether the
    // file is there.
    writeManifest(beside, "{}");
    QCOMPARE(DesktopAiInstaller::bundledRootBeside(program), std::optional<QString>(beside));

    // A folder named by the environment but holding no manifest is passed over and does not end
    // the search.
    qputenv(zelvan::ui::kDesktopAiRootVariable, dir.filePath("empty").toUtf8());
    QDir().mkpath(dir.filePath("empty"));
    QCOMPARE(DesktopAiInstaller::bundledRootBeside(program), std::optional<QString>(beside));

    writeManifest(chosen, "{}");
    qputenv(zelvan::ui::kDesktopAiRootVariable, chosen.toUtf8());
    QCOMPARE(DesktopAiInstaller::bundledRootBeside(program), std::optional<QString>(chosen));

    // The settings' recorded root comes before either.
    core::json::Value settings = core::json::Value::object();
    // The recorded root is answered as it stands, with no manifest needed there.
    settings.set("desktop_ai_root", "/recorded");
    QCOMPARE(wait(zelvan::ui::desktopAiRoot(settings)), std::optional<QString>("/recorded"));
    QCOMPARE(wait(zelvan::ui::desktopAiRoot(core::json::Value::object())), std::optional<QString>(chosen));
  }

  void manifestsAreCheckedBeforeUse_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("at the size limit") << paddedManifest(262144) << "read";
    QTest::newRow("one byte over") << paddedManifest(262145) << "Model manifest too large";
    QTest::newRow("schema 2") << QByteArray(R"({"schema":2,"models":[]})") << "Invalid desktop model manifest";
    QTest::newRow("schema as text") << QByteArray(R"({"schema":"1","models":[]})") << "Invalid desktop model manifest";
    QTest::newRow("no models") << QByteArray(R"({"schema":1})") << "Invalid desktop model manifest";
    QTest::newRow("models as an object") << QByteArray(R"({"schema":1,"models":{}})") << "Invalid desktop model manifest";
    QTest::newRow("not an object") << QByteArray("[1]") << "Invalid desktop model manifest";
    // Neither a missing "runtime" nor a model entry with nothing but an id is refused at this
    // stage.
    QTest::newRow("without runtime") << QByteArray(R"({"schema":1,"models":[{"id":"x"}]})") << "read";
  }
  void manifestsAreCheckedBeforeUse() {
    QFETCH(QByteArray, text);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    writeManifest(dir.path(), text);
    QCOMPARE(manifestFailure(dir.path()), expected);
  }

  void unreadableManifests() {
    QTemporaryDir dir;
    // An absent file must arrive as a std::system_error, apart from the FormatError for bad
    // content.
    QCOMPARE(manifestFailure(dir.path()), QString("file system"));
    writeManifest(dir.path(), R"({"schema":1,)");
    QVERIFY(manifestFailure(dir.path()).startsWith("Invalid JSON"));
    const core::json::Value* models = nullptr;
    writeManifest(dir.path(), R"({"schema":1,"models":[],"runtime":{"variants":[]}})");
    const core::json::Value manifest = wait(DesktopAiInstaller::manifest(dir.path()));
    // `models` points into `manifest`, which therefore has to outlive it.
    models = manifest.find("models");
    QVERIFY(models != nullptr && models->is_array());
  }
};

ZELVAN_QT_TEST_MAIN(DesktopAiInstallTest)
#include "desktop_ai_install_test.moc"
