// Link refusal, guarded replacement and protection of the files that the
// assistant features write, in temporary folders.
#include "assistants/assistant_file_access.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "qt_test.h"
#include "task_wait.h"

using zelvan::testing::failureOf;
using zelvan::testing::wait;
using zelvan::ui::AssistantFileAccess;
using zelvan::ui::StorageFailure;

namespace {

// The text "<missing>" stands for a file that cannot be opened, so one comparison tells an absent
// file from an empty or changed one.
QByteArray contentOf(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return "<missing>";
  return file.readAll();
}

// A failed check here returns from this helper and not from the test, which goes on with the
// failure recorded. Truncating matters when a shorter text replaces a longer one.
void put(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  QCOMPARE(file.write(bytes), bytes.size());
}

// Names in a folder that a replacement leaves behind.
QStringList temporaries(const QString& folder) {
  // The names start with a dot, so without the Hidden flag the listing would leave them out and
  // every check for leftovers would pass unearned.
  return QDir(folder).entryList({QStringLiteral(".quadrel-*.tmp")}, QDir::Files | QDir::Hidden);
}

// Reads the link itself and not its target. The mask drops the file type bits, so a folder of
// 040700 compares as 0700. A path that cannot be read gives 0, which no test expects.
mode_t modeOf(const QString& path) {
  struct stat info {};
  if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Fails as the system call would, with errno set and no file touched.
int failingRename(const char*, const char*, bool) {
  errno = EBUSY;
  return -1;
}

int refusedChmod(const char*, mode_t) {
  errno = EPERM;
  return -1;
}

}  // namespace

// Every test works in a temporary folder of its own. failureOf() turns the outcome of a task into
// a failure to compare, with the code "no_failure" when the task completed.
class AssistantFileAccessTest : public QObject {
  Q_OBJECT

 private slots:
  void linksAnywhereInThePathAreRefusedBeforeAnythingIsCreated() {
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkpath("real/inner"));
    QVERIFY(QFile::link(dir.filePath("real"), dir.filePath("linked")));
    // This link dangles, since target.json is not created. A check that followed the link would
    // see no file and could take the path for a new one.
    QVERIFY(QFile::link(dir.filePath("real/inner/target.json"), dir.filePath("real/inner/linked.json")));
    const AssistantFileAccess access;
    // The three paths have the link as a folder in the middle, as the last folder and as the file
    // itself.
    for (const QString& path : {dir.filePath("linked/inner/target.json"), dir.filePath("linked"),
                                dir.filePath("real/inner/linked.json")}) {
      QCOMPARE(failureOf(access.rejectLinks(path)).code(), QString("unsafe_path"));
      QCOMPARE_FAILURE(failureOf(access.replace(path, "{}", std::nullopt)), "unsafe_path",
                       "This assistant settings location uses a link. Choose its real local configuration file.");
    }
    // The folder linked/inner is real/inner seen through the link, so a temporary file written by
    // way of the link would show up here.
    QVERIFY(temporaries(dir.filePath("real/inner")).isEmpty());
    QVERIFY(!QFileInfo::exists(dir.filePath("real/inner/target.json")));
    // A path that does not exist yet, under real folders, is fine.
    wait(access.rejectLinks(dir.filePath("real/inner/missing/file.json")));
  }

  void replacementFollowsWhatTheCallerRead_data() {
    QTest::addColumn<std::optional<QByteArray>>("present");
    QTest::addColumn<std::optional<std::string>>("expected");
    QTest::addColumn<QString>("code");
    QTest::newRow("no file, none expected") << std::optional<QByteArray>() << std::optional<std::string>()
                                            << QString();
    QTest::newRow("a file where none was read")
        << std::optional<QByteArray>("theirs") << std::optional<std::string>() << QString("configuration_changed");
    QTest::newRow("the file as read") << std::optional<QByteArray>("ours") << std::optional<std::string>("ours")
                                      << QString();
    QTest::newRow("a file changed since")
        << std::optional<QByteArray>("edited") << std::optional<std::string>("ours")
        << QString("configuration_changed");
    QTest::newRow("a file gone since") << std::optional<QByteArray>() << std::optional<std::string>("ours")
                                       << QString("configuration_changed");
    // The limit itself is allowed: 1048576 bytes are replaced, while the next row's 1048577 are
    // refused although they equal what was expected. There the size alone decides.
    QTest::newRow("exactly the size limit")
        << std::optional<QByteArray>(QByteArray(AssistantFileAccess::kTargetLimit, 'a'))
        << std::optional<std::string>(std::string(AssistantFileAccess::kTargetLimit, 'a')) << QString();
    QTest::newRow("one byte over the size limit")
        << std::optional<QByteArray>(QByteArray(AssistantFileAccess::kTargetLimit + 1, 'a'))
        << std::optional<std::string>(std::string(AssistantFileAccess::kTargetLimit + 1, 'a'))
        << QString("configuration_changed");
    // The byte 0xff occurs in no UTF-8 text. Present and expected bytes are equal, so the refusal
    // comes from the encoding and not from a difference.
    QTest::newRow("not UTF-8") << std::optional<QByteArray>("a\xff") << std::optional<std::string>("a\xff")
                               << QString("configuration_changed");
  }
  void replacementFollowsWhatTheCallerRead() {
    QFETCH(std::optional<QByteArray>, present);
    QFETCH(std::optional<std::string>, expected);
    QFETCH(QString, code);
    QTemporaryDir dir;
    const QString target = dir.filePath("config.json");
    if (present) put(target, *present);
    const AssistantFileAccess access;
    const StorageFailure outcome = failureOf(access.replace(target, "mine: 1", expected));
    if (code.isEmpty()) {
      QCOMPARE(outcome.code(), QString("no_failure"));
      QCOMPARE(contentOf(target), QByteArray("mine: 1"));
    } else {
      QCOMPARE_FAILURE(outcome, code,
                       "The assistant settings changed while connecting. Retry; your changes were preserved.");
      // A row without a file falls back to the text that contentOf() gives for an absent one, so
      // this also shows that a refused replacement creates nothing.
      QCOMPARE(contentOf(target), present.value_or("<missing>"));
    }
    QVERIFY(temporaries(dir.path()).isEmpty());
  }

  void aMissingFolderIsTheClientMissing() {
    QTemporaryDir dir;
    const AssistantFileAccess access;
    QCOMPARE_FAILURE(failureOf(access.replace(dir.filePath("absent/config.json"), "{}", std::nullopt)),
                     "client_missing", "Open the assistant once, then retry connecting it.");
    // The folder belongs to the client, so the replacement must not make it.
    QVERIFY(!QFileInfo::exists(dir.filePath("absent")));
  }

  void aFailedRenameIsBusyAndLeavesTheTarget() {
    QTemporaryDir dir;
    const QString target = dir.filePath("config.json");
    AssistantFileAccess::SystemCalls calls = AssistantFileAccess::systemCalls();
    // The other calls stay real, so the replacement gets as far as the rename before it fails.
    calls.rename = &failingRename;
    const AssistantFileAccess access(calls);
    QCOMPARE_FAILURE(failureOf(access.replace(target, "new", std::nullopt)), "configuration_busy",
                     "Close the assistant settings window and retry connecting.");
    QVERIFY(!QFileInfo::exists(target));
    put(target, "old");
    // The expected text matches the file, so the comparison passes and the failing rename is what
    // gets reported.
    QCOMPARE(failureOf(access.replace(target, "new", std::string("old"))).code(), QString("configuration_busy"));
    QCOMPARE(contentOf(target), QByteArray("old"));
    QVERIFY(temporaries(dir.path()).isEmpty());
  }

  void privateFilesAndFoldersAreTheUsersAlone() {
    QTemporaryDir dir;
    const QString folder = dir.filePath("profiles");
    QVERIFY(QDir().mkpath(folder));
    // The starting rights are set outright, here and on the file below, because those of a new
    // file or folder depend on the umask of the process.
    QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0755) == 0);
    const QString file = folder + "/grant.json";
    put(file, "old");
    QVERIFY(::chmod(QFile::encodeName(file).constData(), 0644) == 0);
    const AssistantFileAccess access;
    wait(access.protect(folder));
    QCOMPARE(modeOf(folder), mode_t(0700));
    wait(access.replace(file, "new", std::string("old"), true));
    QCOMPARE(modeOf(file), mode_t(0600));
    // A new file is the user's alone even without the private flag.
    wait(access.replace(folder + "/fresh.json", "x", std::nullopt));
    QCOMPARE(modeOf(folder + "/fresh.json"), mode_t(0600));
  }

  void protectTakesBackAFileOfAnotherOwner() {
    if (::geteuid() != 0) QSKIP("changing a file's owner to another user needs the super-user");
    QTemporaryDir dir;
    const QString file = dir.filePath("grant.json");
    put(file, "x");
    // Gives the file to another user and group, so that protect() has an owner to change back.
    QVERIFY(::chown(QFile::encodeName(file).constData(), 65534, 65534) == 0);
    wait(AssistantFileAccess().protect(file));
    struct stat info {};
    QVERIFY(::lstat(QFile::encodeName(file).constData(), &info) == 0);
    QCOMPARE(info.st_uid, ::geteuid());
  }

  void aRefusedChangeOfRightsIsPermissions() {
    QTemporaryDir dir;
    const QString file = dir.filePath("grant.json");
    put(file, "x");
    AssistantFileAccess::SystemCalls calls = AssistantFileAccess::systemCalls();
    calls.chmod = &refusedChmod;
    const AssistantFileAccess access(calls);
    QCOMPARE_FAILURE(failureOf(access.protect(file)), "permissions",
                     "Could not protect the assistant connection. Check access to your local app settings and "
                     "retry.");
    QVERIFY(QFile::link(file, dir.filePath("linked.json")));
    // An access with the real calls is used, so the refusal is due to the link and not to the
    // refused chmod.
    QCOMPARE(failureOf(AssistantFileAccess().protect(dir.filePath("linked.json"))).code(), QString("unsafe_path"));
    // The temporary file is protected before any byte is written.
    QCOMPARE(failureOf(access.replace(dir.filePath("other.json"), "secret", std::nullopt)).code(),
             QString("permissions"));
    QVERIFY(!QFileInfo::exists(dir.filePath("other.json")));
    QVERIFY(temporaries(dir.path()).isEmpty());
  }
};

ZELVAN_QT_TEST_MAIN(AssistantFileAccessTest)
#include "assistant_file_access_test.moc"
