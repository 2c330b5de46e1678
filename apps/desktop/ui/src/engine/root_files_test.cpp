/*
 * Exercises writeRootFile and SaveChain on real files in temporary folders. Tasks are run to their
 * end with wait, which passes on the exception a task ended with, so failures can be checked by
 * kind. The write tests look at the target's content, and on success also at the folder listing.
 * The chain tests queue several steps before waiting for any, and one holds the first step at a
 * gate to make the order visible.
 */
#include "engine/root_files.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <stdexcept>
#include <system_error>
#include <vector>

#include "qt_test.h"
#include "task_wait.h"

using zelvan::testing::wait;
using zelvan::ui::Latch;
using zelvan::ui::SaveChain;
using zelvan::ui::writeRootFile;

namespace root_files_fixture {

// The marker tells a file that cannot be opened from an empty one, which reads as no bytes.
QByteArray contents(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return "<missing>";
  return file.readAll();
}

// Hidden entries are listed too, so no leftover escapes the comparison.
QStringList entries(const QString& folder) {
  return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// The kind of exception a task ends with: "none", "system" or "argument".
template <class T>
QString failureKind(QCoro::Task<T> task) {
  // Takes the task over and runs it to its end; an exception of any other type passes through to
  // the test.
  try {
    wait(std::move(task));
  } catch (const std::system_error&) {
    return "system";
  } catch (const std::invalid_argument&) {
    return "argument";
  }
  return "none";
}

}  // namespace root_files_fixture

using namespace root_files_fixture;

class RootFilesTest : public QObject {
  Q_OBJECT

 private slots:
  void writesWholeFilesAndLeavesNoPendingFile_data() {
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("new file") << QByteArray() << QByteArray(R"({"source":"computer"})");
    // The old file is longer, so bytes of it left behind after "{}" would show.
    QTest::newRow("replaces a longer file") << QByteArray(4096, 'x') << QByteArray("{}");
    // Empty content is a valid write and must replace the old text, not keep it.
    QTest::newRow("empty content") << QByteArray("old") << QByteArray();
  }
  void writesWholeFilesAndLeavesNoPendingFile() {
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, bytes);
    QTemporaryDir root;
    const QString path = root.filePath("prefs.json");
    // An empty column means that no file exists before the write.
    if (!before.isEmpty()) {
      QFile file(path);
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.write(before);
    }
    wait(writeRootFile(root.path(), "prefs.json", bytes));
    QCOMPARE(contents(path), bytes);
    // The single entry shows that the pending file was renamed and not copied.
    QCOMPARE(entries(root.path()), QStringList{"prefs.json"});
  }

  void failedWritesKeepTheOldFile_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("pendingIsFolder");
    QTest::addColumn<bool>("missingRoot");
    QTest::addColumn<QString>("kind");
    // A folder under the pending name cannot be opened for writing, so the first step fails.
    QTest::newRow("pending name taken by a folder") << "prefs.json" << true << false << "system";
    // The folder is never created, so the pending file cannot be opened there.
    QTest::newRow("root missing") << "prefs.json" << false << true << "system";
    // This row and the two below are refused by the name check, before any disk work.
    QTest::newRow("name with a folder") << "sub/prefs.json" << false << false << "argument";
    QTest::newRow("parent name") << ".." << false << false << "argument";
    QTest::newRow("empty name") << "" << false << false << "argument";
  }
  void failedWritesKeepTheOldFile() {
    QFETCH(QString, name);
    QFETCH(bool, pendingIsFolder);
    QFETCH(bool, missingRoot);
    QFETCH(QString, kind);
    QTemporaryDir temporary;
    QFile old(temporary.filePath("prefs.json"));
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("old");
    // Closed first, so that "old" has left QFile's buffer before the write under test.
    old.close();
    if (pendingIsFolder) QVERIFY(QDir(temporary.path()).mkdir("prefs.json.pending"));
    const QString root = missingRoot ? temporary.filePath("gone") : temporary.path();
    QCOMPARE(failureKind(writeRootFile(root, name, "new")), kind);
    QCOMPARE(contents(temporary.filePath("prefs.json")), QByteArray("old"));
  }

  // Each save waits for the one before it; a failed one does not stop the
  // next, and its failure reaches only its own caller.
  void savesRunInOrderPastFailures() {
    QTemporaryDir root;
    SaveChain chain;
    Latch gate;
    std::vector<QString> log;
    // Nothing is queued yet, so this step starts at once and stops at the gate. The chain keeps
    // the lambda in its own coroutine frame, which its captures need while the step is suspended.
    auto held = chain.then([&]() -> QCoro::Task<> {
      log.push_back("first begins");
      co_await gate;
      log.push_back("first ends");
      throw std::runtime_error("the first save failed");
    });
    auto second = chain.save(root.path(), "prefs.json", "second");
    auto third = chain.then([&]() -> QCoro::Task<> {
      log.push_back("third sees " + QString::fromUtf8(contents(root.filePath("prefs.json"))));
      co_return;
    });
    // Only the first step has begun; the save and the third step are queued behind the closed
    // gate.
    QCOMPARE(log, std::vector<QString>{"first begins"});
    QVERIFY(!QFile::exists(root.filePath("prefs.json")));
    gate.open();
    bool firstFailed = false;
    try {
      // The failure comes out of the first task alone; the two waits below would fail the test if
      // it reached them.
      wait(std::move(held));
    } catch (const std::runtime_error&) {
      firstFailed = true;
    }
    QVERIFY(firstFailed);
    wait(std::move(second));
    wait(std::move(third));
    wait(chain.settled());
    // "third sees second" shows both that the save ran after the failed step and that its file was
    // in place before the third step began.
    QCOMPARE(log, (std::vector<QString>{"first begins", "first ends", "third sees second"}));
    QCOMPARE(entries(root.path()), QStringList{"prefs.json"});
  }

  void settledWaitsForTheLastSave() {
    QTemporaryDir root;
    SaveChain chain;
    wait(chain.settled());  // nothing queued
    auto first = chain.save(root.path(), "a.json", "1");
    // The folder "gone" does not exist, so this save fails.
    auto second = chain.save(root.filePath("gone"), "a.json", "2");
    // Returns normally although the last save failed, and before either task has been waited for.
    wait(chain.settled());
    QCOMPARE(contents(root.filePath("a.json")), QByteArray("1"));
    wait(std::move(first));
    // The failure is still there for the caller of that save, after settled has passed over it.
    QCOMPARE(failureKind(std::move(second)), QString("system"));
  }
};

ZELVAN_QT_TEST_MAIN(RootFilesTest)
#include "root_files_test.moc"
