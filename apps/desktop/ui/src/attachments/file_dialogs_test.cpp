#include "attachments/file_dialogs.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QTimer>

#include "qt_test.h"
#include "task_wait.h"

using zelvan::testing::wait;
using zelvan::ui::FileDialogs;

namespace dialogs_fixture {

// Answers the next dialog of the desktop as soon as it is open: notes the
// folder it shows, then chooses `choice` (a name in that folder, or a path)
// or cancels when it is empty.
struct Answer {
  QString shownFolder;
  QString shownName;

  void next(QString choice) {
    QTimer::singleShot(0, [this, choice] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      QVERIFY(dialog);
      shownFolder = dialog->directory().absolutePath();
      const QStringList selected = dialog->selectedFiles();
      shownName = selected.isEmpty() ? QString() : QFileInfo(selected.front()).fileName();
      if (choice.isEmpty()) {
        dialog->reject();
        return;
      }
      dialog->selectFile(choice);
      static_cast<QDialog*>(dialog)->accept();
    });
  }
};

}  // namespace dialogs_fixture

class FileDialogsTest : public QObject {
  Q_OBJECT

 private slots:
  // The dialogs of the desktop start in the home folder, never in the
  // program's working folder; each one then starts where the last choice
  // was made, until that folder is gone.
  void theDialogsStartAtHomeThenWhereTheUserWasLast() {
    QTemporaryDir home;
    QTemporaryDir working;
    qputenv("HOME", home.path().toUtf8());
    QVERIFY(QDir::setCurrent(working.path()));
    QVERIFY(QDir(home.path()).mkpath("Recordings"));
    const QString recordings = QDir(home.path()).filePath("Recordings");
    QFile wav(QDir(recordings).filePath("talk.wav"));
    QVERIFY(wav.open(QIODevice::WriteOnly));
    wav.close();
    FileDialogs& dialogs = FileDialogs::standard();
    dialogs_fixture::Answer answer;

    answer.next({});
    QCOMPARE(wait(dialogs.saveFile(nullptr, "Export encrypted backup", "quadrel-backup.zelvan")),
             std::optional<QString>());
    QCOMPARE(answer.shownFolder, QDir(home.path()).absolutePath());
    QCOMPARE(answer.shownName, QString("quadrel-backup.zelvan"));

    answer.next(QDir(recordings).filePath("talk.wav"));
    QCOMPARE(wait(dialogs.openFile(nullptr, "Import", "Recordings (*.wav)")),
             std::optional<QString>(QDir(recordings).filePath("talk.wav")));
    QCOMPARE(answer.shownFolder, QDir(home.path()).absolutePath());

    // Cancelling keeps the folder of the last choice.
    answer.next({});
    QCOMPARE(wait(dialogs.openFiles(nullptr, "Attach files", {})), QStringList());
    QCOMPARE(answer.shownFolder, recordings);
    answer.next({});
    QCOMPARE(wait(dialogs.saveFile(nullptr, "Save exported note", "Plan.md")), std::optional<QString>());
    QCOMPARE(answer.shownFolder, recordings);
    QCOMPARE(answer.shownName, QString("Plan.md"));

    // A folder the user left is gone: home again.
    QVERIFY(QDir(recordings).removeRecursively());
    answer.next({});
    QCOMPARE(wait(dialogs.chooseFolder(nullptr, "Choose a folder")), std::optional<QString>());
    QCOMPARE(answer.shownFolder, QDir(home.path()).absolutePath());
  }
};

ZELVAN_QT_TEST_MAIN(FileDialogsTest)
#include "file_dialogs_test.moc"
