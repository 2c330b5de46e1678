// Automation destinations: the web-hook and folder records as the keyring
// holds them, the entries per rule revision, and the folder picker.
#include "automations/automation_destinations.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "engine/storage_failure.h"
#include "fake_file_dialogs.h"
#include "memory_key_storage.h"
#include "qt_test.h"
#include "task_wait.h"
#include "test_json.h"
#include "vault/vault_access.h"

using core::json::Value;
using desktop_testing::FakeFileDialogs;
using desktop_testing::json;
using desktop_testing::text;
using zelvan::testing::failureOf;
using zelvan::testing::MemoryKeyStorage;
using zelvan::testing::wait;
using zelvan::ui::AutomationDestination;
using zelvan::ui::AutomationFolder;
using zelvan::ui::AutomationFolderAccessException;
using zelvan::ui::FolderDestination;
using zelvan::ui::SecureStorageError;
using zelvan::ui::SecureWebhookKeys;
using zelvan::ui::StorageFailure;
using zelvan::ui::SystemAutomationFolderAccess;
using zelvan::ui::WebhookDestination;

namespace destination_fixture {

// A null `bearer` leaves the member out, while an empty token is still written as an empty text,
// since the test is for presence and not for content. The "empty" token row relies on that
// difference.
Value webhookMap(const QString& url, std::optional<QString> bearer = std::nullopt) {
  Value map = Value::object();
  map.set("kind", "webhook");
  map.set("url", url.toStdString());
  if (bearer) map.set("bearer", bearer->toStdString());
  return map;
}

// The code a record fails with, or "accepted".
QString webhookOutcome(const Value& map) {
  // The parsed destination is dropped: the outcome is the code alone. A failure of another type
  // than StorageFailure is not caught here and ends the test, so a record that fails in the wrong
  // way does not pass as refused.
  try {
    WebhookDestination::fromJson(map);
    return QStringLiteral("accepted");
  } catch (const StorageFailure& failure) {
    return failure.code();
  }
}

QString folderOutcome(const Value& map) {
  try {
    AutomationFolder::fromJson(map);
    return QStringLiteral("accepted");
  } catch (const AutomationFolderAccessException& failure) {
    return failure.code();
  }
}

// The code of the folder access failure a task ends with, or "none".
template <class T>
QString folderFailure(QCoro::Task<T> task) {
  try {
    wait(std::move(task));
  } catch (const AutomationFolderAccessException& failure) {
    return failure.code();
  }
  return QStringLiteral("none");
}

// The default path need not exist, because reading a record judges its text and not the disk. A
// null `path` becomes an empty text member rather than a missing one.
Value folderMap(const QString& name, const QString& path = QStringLiteral("/srv/exports")) {
  Value map = Value::object();
  map.set("kind", "path");
  map.set("display_name", name.toStdString());
  map.set("path", path.toStdString());
  return map;
}

QString padded(const QString& start, qsizetype length) { return start + QString(length - start.size(), u'a'); }

// Keeps what a choice gave.
QCoro::Task<> chooseInto(const SystemAutomationFolderAccess& access, std::optional<std::optional<AutomationFolder>>& into) {
  // The outer optional stays empty until the task has finished; the inner one is empty when the
  // picker closed without a choice. Both parameters are references, so the access object and
  // `into` must outlive the task.
  into = co_await access.choose();
}

// Serves as the FolderAction: it hands back the directory it was given, so a test can read from
// the result which path withFolder() resolved.
QCoro::Task<Value> directoryOf(QString directory) {
  Value result = Value::object();
  result.set("directory", directory.toStdString());
  co_return result;
}

}  // namespace destination_fixture

using namespace destination_fixture;

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows of its
// namesake. The tests build their own storage and dialogs, but the open-picker state belongs to
// the whole program, so a test that opens a picker has to bring it to an end before it returns.
class AutomationDestinationsTest : public QObject {
  Q_OBJECT

 private slots:
  // The host ranges bind plain http; https goes through with a public name. Several accepted and
  // refused rows sit on the two sides of one limit, so a shifted range or length shows up as a
  // single named row.
  void webhookAddresses_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("outcome");
    const QString ok = QStringLiteral("accepted");
    const QString refused = QStringLiteral("webhook_config");
    QTest::newRow("https, any host") << "https://hooks.example.com/in" << ok;
    QTest::newRow("https with a query") << "https://hooks.example.com/in?team=7" << ok;
    QTest::newRow("http localhost with a port") << "http://localhost:9000/hook" << ok;
    QTest::newRow("http loopback") << "http://127.0.0.1/hook" << ok;
    QTest::newRow("http IPv6 loopback") << "http://[::1]:8080/hook" << ok;
    QTest::newRow("http 10/8") << "http://10.1.2.3/hook" << ok;
    // A /12 range fixes the upper four bits of the second octet: 31 & 240 is 16 and belongs to the
    // range, while 32 & 240 is 32 and falls outside, as the refused row below expects.
    QTest::newRow("http 172.16/12 top") << "http://172.31.0.1/hook" << ok;
    QTest::newRow("http 192.168/16") << "http://192.168.0.5/hook" << ok;
    QTest::newRow("http unique local IPv6") << "http://[fd00::1]/hook" << ok;
    // The unique-local range fixes seven bits, so both fc and fd as the first byte belong to it.
    // The link-local fe80 row differs in the seventh bit and is refused.
    QTest::newRow("http fc00 IPv6") << "http://[fc12::1]/hook" << ok;
    QTest::newRow("http just past 172.16/12") << "http://172.32.0.1/hook" << refused;
    QTest::newRow("http public IPv4") << "http://11.0.0.1/hook" << refused;
    QTest::newRow("http link-local IPv6") << "http://[fe80::1]/hook" << refused;
    QTest::newRow("http name other than localhost") << "http://intranet.local/hook" << refused;
    QTest::newRow("http name ending in localhost") << "http://evil.localhost.example/hook" << refused;
    QTest::newRow("other scheme") << "ftp://hooks.example.com/in" << refused;
    QTest::newRow("no host") << "https:///in" << refused;
    QTest::newRow("user name") << "https://me@hooks.example.com/in" << refused;
    QTest::newRow("user name and password") << "https://me:pw@hooks.example.com/in" << refused;
    QTest::newRow("fragment") << "https://hooks.example.com/in#part" << refused;
    // An empty fragment is still a fragment. QUrl::fragment() is empty here and also when there is
    // no "#" at all, so hasFragment() is what tells the two apart.
    QTest::newRow("empty fragment") << "https://hooks.example.com/in#" << refused;
    QTest::newRow("not a URL") << "https://exa mple.com/" << refused;
    QTest::newRow("4096 characters") << padded("https://hooks.example.com/", 4096) << ok;
    QTest::newRow("4097 characters") << padded("https://hooks.example.com/", 4097) << refused;
  }
  void webhookAddresses() {
    QFETCH(QString, url);
    QFETCH(QString, outcome);
    QCOMPARE(webhookOutcome(webhookMap(url)), outcome);
  }

  void webhookRecordsNeedATextAddress() {
    QCOMPARE(webhookOutcome(json(R"({"kind":"webhook"})")), QStringLiteral("webhook_config"));
    QCOMPARE(webhookOutcome(json(R"({"url":7})")), QStringLiteral("webhook_config"));
    QCOMPARE(webhookOutcome(json(R"({"url":"https:\/\/h.example\/","bearer":7})")), QStringLiteral("webhook_config"));
    try {
      WebhookDestination::fromJson(json(R"({"url":"ftp:\/\/h.example\/"})"));
      QFAIL("accepted");
    } catch (const StorageFailure& failure) {
      QCOMPARE(failure.message(), QStringLiteral("Use an HTTPS webhook URL, or an HTTP address on this machine or LAN."));
    }
  }

  void bearerTokens_data() {
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("outcome");
    QTest::newRow("16384 characters") << QString(16384, u't') << "accepted";
    QTest::newRow("16385 characters") << QString(16385, u't') << "webhook_config";
    QTest::newRow("line feed") << "abc\ndef" << "webhook_config";
    QTest::newRow("carriage return") << "abc\rdef" << "webhook_config";
    QTest::newRow("surrounding spaces") << "  s3cret  " << "accepted";
    QTest::newRow("empty") << "" << "accepted";
  }
  void bearerTokens() {
    QFETCH(QString, token);
    QFETCH(QString, outcome);
    const Value map = webhookMap(QStringLiteral("https://hooks.example.com/in"), token);
    QCOMPARE(webhookOutcome(map), outcome);
    if (outcome == u"accepted") {
      // value() throws on an absent token, so the empty row also proves that an empty token stays
      // present instead of being read as none.
      const auto destination = WebhookDestination::fromJson(map);
      QCOMPARE(destination->bearer().value(), token);  // kept untrimmed
    }
  }

  void recordsAreWrittenInTheirKeyOrder() {
    const auto hook = AutomationDestination::fromJson(
        webhookMap(QStringLiteral("http://127.0.0.1:8080/hook"), QStringLiteral("s3cret")));
    QCOMPARE(hook->kind(), QStringLiteral("webhook"));
    // The comparison is on text, so member order counts: kind, url, bearer. The expected literal
    // spells its slashes as escapes, which replace() turns into the plain slashes that the written
    // record has.
    QCOMPARE(text(hook->toJson()),
             QStringLiteral(R"({"kind":"webhook","url":"http:\/\/127.0.0.1:8080\/hook","bearer":"s3cret"})")
                 .replace(QStringLiteral("\\/"), QStringLiteral("/")));
    // No token: no "bearer" member; a record without "kind" is a web hook.
    const auto bare = AutomationDestination::fromJson(json(R"({"url":"https:\/\/h.example\/in"})"));
    QCOMPARE(bare->toJson().find("bearer"), nullptr);
    QCOMPARE(bare->kind(), QStringLiteral("webhook"));

    // The folder members arrive as display_name, path, kind and must come out as kind,
    // display_name, path, so the written order does not depend on the order read.
    const auto folder = AutomationDestination::fromJson(
        json(R"({"kind":"folder","folder":{"display_name":"Notes","path":"\/srv\/notes","kind":"path"}})"));
    QCOMPARE(folder->kind(), QStringLiteral("folder"));
    QCOMPARE(text(folder->toJson()), text(json(R"({"kind":"folder","folder":{"kind":"path","display_name":"Notes","path":"\/srv\/notes"}})")));
    const auto bookmark = AutomationDestination::fromJson(
        json(R"({"kind":"folder","folder":{"kind":"macos_bookmark","display_name":"Mac","bookmark":"AAEC"}})"));
    QCOMPARE(text(bookmark->toJson()),
             text(json(R"({"kind":"folder","folder":{"kind":"macos_bookmark","display_name":"Mac","bookmark":"AAEC"}})")));
  }

  void otherDestinationKindsAreUnavailable() {
    // The first record carries an acceptable address and the kind still decides. In the second, a
    // kind of 7 is not text and must not be taken for the absent kind, which would mean a web
    // hook.
    for (const char* record : {R"({"kind":"email","url":"https:\/\/h.example\/"})", R"({"kind":7})"}) {
      try {
        AutomationDestination::fromJson(json(record));
        QFAIL(record);
      } catch (const StorageFailure& failure) {
        QCOMPARE(failure.code(), QStringLiteral("destination_unavailable"));
        QCOMPARE(failure.message(), QStringLiteral("Choose the automation destination again."));
      }
    }
    // A broken folder part fails with the folder exception and not with StorageFailure, so a
    // caller of AutomationDestination::fromJson has two exception types to expect.
    try {
      AutomationDestination::fromJson(json(R"({"kind":"folder","folder":"x"})"));
      QFAIL("a folder record without a folder map was read");
    } catch (const AutomationFolderAccessException& failure) {
      QCOMPARE(failure.code(), QStringLiteral("needs_reselect"));
    }
  }

  void folderRecords_data() {
    QTest::addColumn<QString>("record");
    QTest::addColumn<QString>("outcome");
    const QString ok = QStringLiteral("accepted");
    const QString refused = QStringLiteral("needs_reselect");
    QTest::newRow("255 characters") << text(folderMap(QString(255, u'n'))) << ok;
    QTest::newRow("256 characters") << text(folderMap(QString(256, u'n'))) << refused;
    QTest::newRow("tab in the name") << text(folderMap(QStringLiteral("a\tb"))) << refused;
    QTest::newRow("delete character") << text(folderMap(QStringLiteral("a\x7f"))) << refused;
    QTest::newRow("spaces only") << text(folderMap(QStringLiteral("  "))) << refused;
    QTest::newRow("empty path") << text(folderMap(QStringLiteral("n"), QString())) << refused;
    QTest::newRow("32768 character path") << text(folderMap(QStringLiteral("n"), padded("/", 32768))) << ok;
    QTest::newRow("32769 character path") << text(folderMap(QStringLiteral("n"), padded("/", 32769))) << refused;
    // A record carries the member of its own kind and not the other's. The mirrored case, a
    // bookmark with a path, is refused below, so neither record can be read in two ways.
    QTest::newRow("path with a bookmark")
        << R"({"kind":"path","display_name":"n","path":"\/a","bookmark":"AAEC"})" << refused;
    QTest::newRow("path not a text") << R"({"kind":"path","display_name":"n","path":1})" << refused;
    QTest::newRow("bookmark") << R"({"kind":"macos_bookmark","display_name":"n","bookmark":"AAEC"})" << ok;
    QTest::newRow("bookmark not base64")
        << R"({"kind":"macos_bookmark","display_name":"n","bookmark":"not base64!"})" << refused;
    QTest::newRow("empty bookmark") << R"({"kind":"macos_bookmark","display_name":"n","bookmark":""})" << refused;
    QTest::newRow("bookmark with a path")
        << R"({"kind":"macos_bookmark","display_name":"n","bookmark":"AAEC","path":"\/a"})" << refused;
    QTest::newRow("other kind") << R"({"kind":"share","display_name":"n","path":"\/a"})" << refused;
    QTest::newRow("no name") << R"({"kind":"path","path":"\/a"})" << refused;
  }
  void folderRecords() {
    QFETCH(QString, record);
    QFETCH(QString, outcome);
    QCOMPARE(folderOutcome(json(record.toStdString())), outcome);
  }

  void aFolderNamesItselfWithoutItsPath() {
    const AutomationFolder folder = AutomationFolder::fromJson(folderMap(QStringLiteral("Notes"), "/home/me/secret"));
    QCOMPARE(folder.toString(), QStringLiteral("AutomationFolder(Notes)"));
    QCOMPARE(AutomationFolderAccessException(QStringLiteral("busy")).toString(),
             QStringLiteral("Another folder selection or export is still in progress."));
    QCOMPARE(AutomationFolderAccessException(QStringLiteral("odd")).toString(),
             QStringLiteral("The export folder could not be accessed. Please try again."));
  }

  void keyringEntriesFollowTheRuleRevision() {
    MemoryKeyStorage storage;
    // `keys` refers to `storage` and keeps no copy, so the entries written straight into the map
    // further down are what its next reads find.
    const SecureWebhookKeys keys(storage);
    const auto hook = WebhookDestination::fromJson(
        webhookMap(QStringLiteral("http://127.0.0.1:4000/hook"), QStringLiteral("s3cret")));
    wait(keys.write(QStringLiteral("r1"), 1, hook));
    QCOMPARE(QString::fromStdString(storage.entries.at(QStringLiteral("quadrel.webhook.r1.1"))),
             QStringLiteral(R"({"kind":"webhook","url":"http:/|/127.0.0.1:4000/hook","bearer":"s3cret"})")
                 .replace(QStringLiteral("/|/"), QStringLiteral("//")));
    const auto read = wait(keys.read(QStringLiteral("r1"), 1));
    QVERIFY(read);
    QCOMPARE(text(read->toJson()), text(hook->toJson()));
    // A missing revision is a null pointer and not a failure; callers have to test the pointer
    // before using it.
    QCOMPARE(wait(keys.read(QStringLiteral("r1"), 2)), nullptr);

    const auto folder = std::make_shared<FolderDestination>(AutomationFolder::fromJson(folderMap("Notes")));
    wait(keys.write(QStringLiteral("r1"), 2, folder));
    wait(keys.remove(QStringLiteral("r1"), 1));
    QCOMPARE(storage.entries.size(), std::size_t(1));
    QCOMPARE(wait(keys.read(QStringLiteral("r1"), 2))->kind(), QStringLiteral("folder"));

    // This text goes in without write(). read() must report content that is not JSON with a code
    // of its own instead of letting the parser's error out.
    storage.entries[QStringLiteral("quadrel.webhook.r1.3")] = "{not json";
    QCOMPARE(failureOf(keys.read(QStringLiteral("r1"), 3)).code(), QStringLiteral("destination_unavailable"));
    storage.entries[QStringLiteral("quadrel.webhook.r1.4")] = R"({"url":"http:/|/8.8.8.8/"})";
    QCOMPARE(failureOf(keys.read(QStringLiteral("r1"), 4)).code(), QStringLiteral("webhook_config"));

    // Revision 2 exists at this point, so the failure comes from the keyring. It must not look
    // like a missing entry: a null result would read as no destination stored.
    storage.broken = true;
    QVERIFY_THROWS_EXCEPTION(SecureStorageError, wait(keys.read(QStringLiteral("r1"), 2)));
    QVERIFY_THROWS_EXCEPTION(SecureStorageError, wait(keys.write(QStringLiteral("r1"), 5, hook)));
  }

  void deletingARuleKeepsRulesSharingItsPrefix() {
    MemoryKeyStorage storage;
    // The name of rule ab begins with the name of rule a, so a match has to include the dot after
    // the id. Of four entries, the two of rule a go and two remain.
    for (const char* name : {"quadrel.webhook.a.1", "quadrel.webhook.a.7", "quadrel.webhook.ab.1", "zelvan.vault.key.v1"}) {
      // The content is not a readable destination: deletion goes by entry names and must work on
      // damaged records too.
      storage.entries[QString::fromLatin1(name)] = "{}";
    }
    // The temporary key object lives until the end of the full expression, which is after wait()
    // has returned, so the task can use it throughout.
    wait(SecureWebhookKeys(storage).deleteRule(QStringLiteral("a")));
    QCOMPARE(storage.entries.size(), std::size_t(2));
    QVERIFY(storage.entries.count(QStringLiteral("quadrel.webhook.ab.1")));
    QVERIFY(storage.entries.count(QStringLiteral("zelvan.vault.key.v1")));
  }

  void choosingAFolder() {
    QTemporaryDir root;
    QVERIFY(QDir(root.path()).mkpath("real/Exports"));
    QVERIFY(QFile::link(root.filePath("real"), root.filePath("linked")));
    FakeFileDialogs dialogs;
    const SystemAutomationFolderAccess access(dialogs, nullptr);

    // Picked through a link: named as picked, stored as resolved.
    dialogs.queue(root.filePath("linked/Exports/"));
    const auto chosen = wait(access.choose());
    QVERIFY(chosen);
    QCOMPARE(chosen->displayName, QStringLiteral("Exports"));
    QCOMPARE(chosen->kind, QStringLiteral("path"));
    // Compared with the canonical path and not one built from root.path(), as the temporary
    // directory may itself lie behind a link.
    QCOMPARE(chosen->value, QFileInfo(root.filePath("real/Exports")).canonicalFilePath());
    QCOMPARE(dialogs.requests().back().kind, QStringLiteral("folder"));
    QCOMPARE(dialogs.requests().back().title, QStringLiteral("Choose the folder for note exports"));

    // The root has no last path component to take a name from, and a blank name would break the
    // record rules, so a fixed name is used.
    dialogs.queue(QStringLiteral("/"));
    QCOMPARE(wait(access.choose())->displayName, QStringLiteral("Export folder"));
    dialogs.queue(std::nullopt);
    QVERIFY(!wait(access.choose()));
    dialogs.queue(root.filePath("missing"));
    QCOMPARE(folderFailure(access.choose()), QStringLiteral("needs_reselect"));
    const SystemAutomationFolderAccess elsewhere(dialogs, nullptr, QStringLiteral("android"));
    QCOMPARE(folderFailure(elsewhere.choose()), QStringLiteral("unsupported"));
  }

  void aSecondPickerIsBusy() {
    QTemporaryDir root;
    FakeFileDialogs dialogs;
    const SystemAutomationFolderAccess access(dialogs, nullptr);
    const SystemAutomationFolderAccess other(dialogs, nullptr);
    std::optional<std::optional<AutomationFolder>> first;
    // The task runs at once up to the open picker and is suspended there, which dialogs.open()
    // confirms. `other` is a separate object, so its "busy" shows that the state is not kept per
    // object.
    auto pending = chooseInto(access, first);
    QVERIFY(dialogs.open());
    QCOMPARE(folderFailure(other.choose()), QStringLiteral("busy"));
    dialogs.answer(root.path());
    wait(std::move(pending));
    QVERIFY(first && *first);
    // Free again, after a choice and after none.
    dialogs.queue(std::nullopt);
    QVERIFY(!wait(other.choose()));
    dialogs.queue(root.path());
    QVERIFY(wait(other.choose()));
  }

  void usingAFolderResolvesItAgain() {
    QTemporaryDir root;
    QVERIFY(QDir(root.path()).mkpath("a"));
    FakeFileDialogs dialogs;
    const SystemAutomationFolderAccess access(dialogs, nullptr);
    const QString canonical = QFileInfo(root.filePath("a")).canonicalFilePath();
    // The record is built once and stays as it is through the steps below; what changes is the
    // disk under its path.
    const AutomationFolder folder = AutomationFolder::fromJson(folderMap("a", root.filePath("a")));
    QCOMPARE(QString::fromStdString(wait(access.withFolder(folder, directoryOf)).find("directory")->as_string()), canonical);

    // Replaced by a link: the delivery goes where the link leads.
    QVERIFY(QDir(root.path()).rename("a", "b"));
    QVERIFY(QFile::link(root.filePath("b"), root.filePath("a")));
    QCOMPARE(QString::fromStdString(wait(access.withFolder(folder, directoryOf)).find("directory")->as_string()),
             QFileInfo(root.filePath("b")).canonicalFilePath());

    // QFile::remove() takes away the link and leaves its target b, so the path now leads nowhere.
    QVERIFY(QFile::remove(root.filePath("a")));
    QCOMPARE(folderFailure(access.withFolder(folder, directoryOf)), QStringLiteral("needs_reselect"));
    QFile file(root.filePath("a"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QCOMPARE(folderFailure(access.withFolder(folder, directoryOf)), QStringLiteral("needs_reselect"));
    // Both this record and the bookmark below pass fromJson(), which judges their form. The
    // refusal comes at use, when the value has to lead to an existing directory on this desktop.
    const AutomationFolder relative = AutomationFolder::fromJson(folderMap("r", "relative/path"));
    QCOMPARE(folderFailure(access.withFolder(relative, directoryOf)), QStringLiteral("needs_reselect"));
    const AutomationFolder bookmark =
        AutomationFolder::fromJson(json(R"({"kind":"macos_bookmark","display_name":"n","bookmark":"AAEC"})"));
    QCOMPARE(folderFailure(access.withFolder(bookmark, directoryOf)), QStringLiteral("needs_reselect"));
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(AutomationDestinationsTest)
#include "automation_destinations_test.moc"
