// The assistant clients' configuration files in a temporary home: where
// they lie, the YAML editor that keeps every other byte, and connecting,
// disconnecting and the status with receipts and lock files.
#include "assistants/assistant_connections.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "assistant_entry.h"
#include "assistants/yaml_edit.h"
#include "fake_notebook_api.h"
#include "qt_test.h"
#include "task_wait.h"

using core::json::Value;
using desktop_testing::assistantEntry;
using zelvan::testing::failureOf;
using zelvan::testing::FakeNotebookApi;
using zelvan::testing::wait;
using zelvan::ui::AssistantClient;
using zelvan::ui::AssistantConnectionResult;
using zelvan::ui::AssistantConnections;
using zelvan::ui::AssistantFileAccess;
using zelvan::ui::StorageFailure;

namespace {

// These ids appear in file names: a grant's profile is its id plus .json, and its Hermes receipt
// is connection-hermes- plus the id plus .json. The two differ in the first character alone, so a
// test that mixes up two grants fails on the name.
const QString kGrant = QStringLiteral("0b0c5f9e-8f1d-4c55-9a1e-3f4f2a6b7c8d");
const QString kOther = QStringLiteral("1b0c5f9e-8f1d-4c55-9a1e-3f4f2a6b7c8d");
const QString kMalformed = QStringLiteral(
    "The assistant settings are malformed or use an unsupported structure. Open its settings to repair them, then "
    "retry. Nothing was replaced.");
const QString kUnsafeEdit = QStringLiteral("This Hermes configuration cannot be updated safely. Nothing was replaced.");
const QString kHermesSaved =
    QStringLiteral("Connection saved. Restart Hermes or use /reload-mcp, and keep quadrel open.");

// A file that cannot be opened gives the text <missing>, so a comparison tells it apart from a
// file that exists but is empty.
QByteArray contentOf(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return "<missing>";
  return file.readAll();
}

// Makes the parent folders first, so a test can place a file deep in a home that so far has
// nothing but its root. An existing file is replaced as a whole.
void put(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(bytes);
}

// A home folder of its own with a notebook's profile folder.
struct Home {
  // Must stay the first member: home and profiles take their paths from it while they are
  // initialised, and members are initialised in the order of declaration.
  QTemporaryDir dir;
  QString home = dir.filePath("home");
  QString profiles = dir.filePath("notebook/assistant-profiles");
  channel::FakeClock clock;
  AssistantFileAccess files;

  // Makes the home folder alone. A test that needs .hermes or the profiles folder creates it,
  // which also leaves room for tests where they do not exist.
  Home() { QDir().mkpath(home); }
  // HOME is set after the caller's variables are taken over, so no test can point the code at the
  // real home by accident. The last argument stands for the search for the program and gives the
  // path fixed at build time.
  AssistantConnections connections(AssistantConnections::Environment more = {}) {
    more[QStringLiteral("HOME")] = home;
    return AssistantConnections(files, profiles, clock, more, []() {
      return std::optional<QString>(QStringLiteral(QUADREL_MCP_PROGRAM));
    });
  }
  QString hermesFile() const { return home + "/.hermes/config.yaml"; }
  // The entry a connection is expected to write: the command and the absolute path of the grant's
  // profile. A different command with the same grant stands for a program that has moved.
  Value entry(const QString& grant = kGrant, const QString& command = QStringLiteral("/opt/q/quadrel_mcp")) const {
    return assistantEntry(command, QDir(profiles).absoluteFilePath(grant + ".json"));
  }
  QString receipt(const QString& grant = kGrant) const { return profiles + "/connection-hermes-" + grant + ".json"; }
};

// The permission callback for tests in which the notebook stays available throughout.
bool yes() { return true; }

// The exact bytes of one entry in block style, five lines in all. The default indent of two spaces
// makes it a child of mcp_servers, and a test joins it with the text before and after to compare
// whole files.
std::string hermesBlock(const QString& command, const QString& profile, const std::string& indent = "  ") {
  return indent + "quadrel:\n" + indent + "  command: \"" + command.toStdString() + "\"\n" + indent + "  args:\n" +
         indent + "    - \"--profile\"\n" + indent + "    - \"" + profile.toStdString() + "\"\n";
}

// A YAML document nested `depth` levels below the top.
std::string nested(int depth) {
  // Wraps the scalar once per level: nested(2) gives "a: [[v]]". The mapping at the top is a level
  // of its own, so nested(63) is 64 deep and nested(64) is 65 deep.
  std::string text = "v";
  for (int i = 0; i < depth; ++i) text = "[" + text + "]";
  return "a: " + text + "\n";
}

// A YAML mapping whose values number `values` in all (the top included).
std::string counted(int values) {
  // Two of the values are the top mapping and the list itself, so the loop writes values - 2
  // items: counted(4) has the items 0 and 1. Keys are not part of the count.
  std::string text = "list:\n";
  for (int i = 0; i < values - 2; ++i) text += "  - " + std::to_string(i) + "\n";
  return text;
}

}  // namespace

// Each test builds its own Home, so no files are shared between tests and their order does not
// matter. A slot whose name ends in _data supplies the rows for the slot of the same name without
// that ending.
class AssistantConnectionsTest : public QObject {
  Q_OBJECT

 private slots:
  void hermesEditsKeepEveryOtherByte() {
    Home home;
    AssistantConnections connections = home.connections();
    const Value entry = home.entry();
    const QString profile = QDir(home.profiles).absoluteFilePath(kGrant + ".json");
    const std::string block = hermesBlock("/opt/q/quadrel_mcp", profile);
    // No file and an empty file lead to the same result: the servers key with the entry below it.
    QCOMPARE(wait(connections.edit(AssistantClient::hermes, std::nullopt, entry)), "mcp_servers:\n" + block);
    QCOMPARE(wait(connections.edit(AssistantClient::hermes, std::string(), entry)), "mcp_servers:\n" + block);

    const std::string head =
        "# Hermes settings\n"
        "model: 'gpt'   # quoted, with a comment\n"
        "\n"
        "tools: [a, \"b\", {c: 1}]\n"
        "mcp_servers:\n"
        "  # the user's own server\n"
        "  other:\n"
        "    command: \"other\"\n"
        "    args: [x]\n";
    const std::string tail = "\n# last words\nlimits: {depth: 3}\n";
    // The new entry goes directly behind the last server, before the blank line and the comment
    // that follow. Quotes, comments and the flow list in the head must come back byte for byte,
    // which a parse and a fresh write of the document would not give.
    const std::string added = wait(connections.edit(AssistantClient::hermes, head + tail, entry));
    QCOMPARE(added, head + block + tail);
    // With an entry already there, just its own lines are exchanged; the neighbours stay as they
    // are.
    const std::string updated = wait(connections.edit(AssistantClient::hermes, added, home.entry(kGrant, "/usr/q")));
    QCOMPARE(updated, head + hermesBlock("/usr/q", profile) + tail);
    // Passing no entry means removal. Adding, updating and removing must end at the very text the
    // test began with.
    QCOMPARE(wait(connections.edit(AssistantClient::hermes, updated, std::nullopt)), head + tail);

    // The last entry leaves an empty mapping, which takes an entry again.
    const std::string only = "mcp_servers:   # mine\n" + block + "after: 1\n";
    // The key gets {} because a bare "mcp_servers:" would read as null, which the next test lists
    // as malformed. The comment behind the key survives both the emptying and the new entry.
    const std::string emptied = wait(connections.edit(AssistantClient::hermes, only, std::nullopt));
    QCOMPARE(emptied, std::string("mcp_servers: {}   # mine\nafter: 1\n"));
    QCOMPARE(wait(connections.edit(AssistantClient::hermes, emptied, entry)),
             "mcp_servers:   # mine\n" + block + "after: 1\n");
    // A file without the servers key gets it at its end, in its own line ending.
    QCOMPARE(wait(connections.edit(AssistantClient::hermes, std::string("a: 1\r\nb: 2"), entry)),
             "a: 1\r\nb: 2\r\nmcp_servers:\r\n" + QString::fromStdString(block).replace("\n", "\r\n").toStdString());
  }

  // Both groups of rows fail with the same code, so the message is what separates them: text that
  // cannot be taken as a configuration at all, and text that can be read but offers no place for a
  // splice that leaves the rest alone.
  void hermesFilesThatCannotBeReadOrEditedSafely_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("message");
    QTest::newRow("number key") << QByteArray("1: a\n") << kMalformed;
    // The key without a value is null and not an empty mapping, so it is refused, while
    // "mcp_servers: {}" is accepted.
    QTest::newRow("bare servers key") << QByteArray("mcp_servers:\n") << kMalformed;
    QTest::newRow("servers a list") << QByteArray("mcp_servers: [a]\n") << kMalformed;
    QTest::newRow("a list at the top") << QByteArray("- a\n") << kMalformed;
    QTest::newRow("duplicate key") << QByteArray("a: 1\na: 2\n") << kMalformed;
    QTest::newRow("two documents") << QByteArray("a: 1\n---\nb: 2\n") << kMalformed;
    // nested(64) is one level above the deepest document that theLimitsOfAHermesFile() loads, and
    // the row below it is one value above the largest.
    QTest::newRow("depth 65") << QByteArray::fromStdString(nested(64)) << kMalformed;
    QTest::newRow("20001 values") << QByteArray::fromStdString(counted(20001)) << kMalformed;
    // A flow mapping is valid YAML, but its servers share one line, so there are no block lines
    // between which an entry could go.
    QTest::newRow("flow servers") << QByteArray("mcp_servers: {other: {command: x}}\n") << kUnsafeEdit;
    // The entry is an alias, so its content lies under another key. Changing it there would change
    // base as well.
    QTest::newRow("aliased entry")
        << QByteArray("base: &e {command: x, args: [a]}\nmcp_servers:\n  quadrel: *e\n") << kUnsafeEdit;
    QTest::newRow("anchored servers") << QByteArray("mcp_servers: &s\n  other: 1\n") << kUnsafeEdit;
  }
  void hermesFilesThatCannotBeReadOrEditedSafely() {
    QFETCH(QByteArray, text);
    QFETCH(QString, message);
    Home home;
    AssistantConnections connections = home.connections();
    // The document is read before anything is spliced, so both kinds of refusal come out of edit()
    // itself and no file is needed.
    QCOMPARE_FAILURE(failureOf(connections.edit(AssistantClient::hermes, text.toStdString(), home.entry())),
                     "invalid_configuration", message);
  }

  void theLimitsOfAHermesFile() {
    // The accepted side of both limits: 64 levels and 20000 values still load. Together with the
    // rows of the previous test this pins each limit to the exact number.
    QVERIFY(zelvan::ui::yaml::load(nested(63)));
    QVERIFY(zelvan::ui::yaml::load(counted(20000)));
    Home home;
    AssistantConnections connections = home.connections();
    const std::string largest = counted(20000);
    QVERIFY(wait(connections.parse(AssistantClient::hermes, largest)).is_object());
    // Aliases as such are allowed; what counts is how much they add.
    QVERIFY(zelvan::ui::yaml::load("a: &x [1]\nb: *x\n"));
    // An alias counts its values again where it is used.
    std::string bomb = "a: &a [" + std::string("1,") + "1]\n";
    // Each round refers twice to the list before it, so the count doubles while the text grows by
    // one line. Counting a list and its items, a has 3 values, b0 has 1 + 2 * 3 = 7, b1 has 15,
    // and b14 reaches 131071, far above 20000.
    for (int i = 0; i < 15; ++i) {
      // The first round has no earlier b to refer to and uses a instead.
      bomb += "b" + std::to_string(i) + ": &b" + std::to_string(i) + " [*" + (i == 0 ? std::string("a") : "b" + std::to_string(i - 1)) +
              ", *" + (i == 0 ? std::string("a") : "b" + std::to_string(i - 1)) + "]\n";
    }
    QVERIFY(!zelvan::ui::yaml::load(bomb));
  }

  void aWrongSpliceIsCaught() {
    Home home;
    AssistantConnections connections = home.connections();
    // The hook alters the text after the splice. The result still parses, but it holds a key
    // nobody asked for, so the edit has to compare the meaning of the whole document with what was
    // intended and not merely check that it loads.
    connections.editedText = [](std::string text) { return text + "extra: 1\n"; };
    QCOMPARE_FAILURE(failureOf(connections.edit(AssistantClient::hermes, std::string("a: 1\n"), home.entry())),
                     "configuration_changed", "The change could affect other assistant settings. Nothing was replaced.");
  }

  // Unlike the Hermes file, the JSON file is written anew as a whole, so its layout is fixed: two
  // spaces per level and a line break at the end. Removing the entry leaves the mcpServers object
  // empty instead of dropping the key.
  void claudeFilesAreRewrittenInTwoSpaceLayout() {
    Home home;
    AssistantConnections connections = home.connections();
    const Value entry = assistantEntry("/opt/q", "/p.json");
    const std::string made = wait(connections.edit(AssistantClient::claude, std::nullopt, entry));
    QCOMPARE(made, std::string("{\n  \"mcpServers\": {\n    \"quadrel\": {\n      \"command\": \"/opt/q\",\n"
                               "      \"args\": [\n        \"--profile\",\n        \"/p.json\"\n      ]\n    }\n  }\n}\n"));
    const std::string removed = wait(connections.edit(AssistantClient::claude, made, std::nullopt));
    QCOMPARE(removed, std::string("{\n  \"mcpServers\": {}\n}\n"));
    // A list at the top and a servers key that holds a string are both refused, since there is no
    // object to put the entry into.
    for (const char* text : {"[1]", "{\"mcpServers\": \"x\"}", ""}) {
      QCOMPARE_FAILURE(failureOf(connections.edit(AssistantClient::claude, std::string(text), entry)),
                       "invalid_configuration", kMalformed);
    }
  }

  // The expected path is relative to the temporary home, which is not known when the rows are
  // built. A row has either a path or a failure code.
  void locations_data() {
    QTest::addColumn<QString>("hermesHome");
    QTest::addColumn<std::optional<QByteArray>>("activeProfile");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("code");
    QTest::newRow("hermes home in home") << "~/agents/h" << std::optional<QByteArray>() << "/agents/h/config.yaml"
                                         << QString();
    // The line break after the name is not part of it: "work\n" leads to the folder work below
    // profiles.
    QTest::newRow("active profile") << QString() << std::optional<QByteArray>("work\n")
                                    << "/.hermes/profiles/work/config.yaml" << QString();
    // The name default stands for the Hermes folder itself, not for a folder of that name below
    // profiles. A blank file has the same effect.
    QTest::newRow("default profile") << QString() << std::optional<QByteArray>("default")
                                     << "/.hermes/config.yaml" << QString();
    QTest::newRow("blank profile") << QString() << std::optional<QByteArray>("  \n") << "/.hermes/config.yaml"
                                   << QString();
    QTest::newRow("profile with a parent") << QString() << std::optional<QByteArray>("../x") << QString()
                                           << "profile_unavailable";
    // One character too many makes the name unusable. The 257 bytes of the next row would also be
    // too long for a name, but they fail earlier, on the size of the file, hence the other code.
    QTest::newRow("65 characters") << QString() << std::optional<QByteArray>(QByteArray(65, 'a')) << QString()
                                   << "profile_unavailable";
    QTest::newRow("257 bytes") << QString() << std::optional<QByteArray>(QByteArray(257, 'a')) << QString()
                               << "configuration_too_large";
    QTest::newRow("hermes home outside") << "/etc/hermes" << std::optional<QByteArray>() << QString()
                                         << "unsafe_path";
  }
  void locations() {
    QFETCH(QString, hermesHome);
    QFETCH(std::optional<QByteArray>, activeProfile);
    QFETCH(QString, expected);
    QFETCH(QString, code);
    Home home;
    // Without a value no file is written, which covers a home where no profile was ever chosen.
    if (activeProfile) put(home.home + "/.hermes/active_profile", *activeProfile);
    AssistantConnections::Environment environment;
    if (!hermesHome.isEmpty()) environment[QStringLiteral("HERMES_HOME")] = hermesHome;
    AssistantConnections connections = home.connections(environment);
    // A row with a code also fails when nothing is thrown: its expected path is empty, so the
    // returned path is compared with the bare home and does not match.
    try {
      const QString path = connections.target(AssistantClient::hermes, std::nullopt);
      QCOMPARE(path, home.home + expected);
      QVERIFY(code.isEmpty());
    } catch (const StorageFailure& failure) {
      QCOMPARE(failure.code(), code);
      if (code == "profile_unavailable") {
        QCOMPARE(failure.message(), QString("Open your desired Hermes profile, then check connections again."));
      }
    }
  }

  void codexLocationsAndLinks() {
    Home home;
    QTemporaryDir outside;
    // Three folders that must be refused: one outside the home, one with a parent step although it
    // would resolve to a place inside the home, and one with a slash at its end.
    for (const QString& folder : {outside.path(), home.home + "/a/../codex", home.home + "/codex/"}) {
      AssistantConnections connections = home.connections({{QStringLiteral("CODEX_HOME"), folder}});
      try {
        connections.target(AssistantClient::codex, std::nullopt);
        QFAIL("a folder outside the rules was taken");
      } catch (const StorageFailure& failure) {
        QCOMPARE(failure.code(), QString("unsafe_path"));
      }
    }
    QVERIFY(QDir().mkpath(home.home + "/real"));
    // The target of the link lies within the home as well, so it is the link that is refused and
    // not the place it leads to.
    QVERIFY(QFile::link(home.home + "/real", home.home + "/linked"));
    AssistantConnections linked = home.connections({{QStringLiteral("CODEX_HOME"), home.home + "/linked"}});
    try {
      linked.target(AssistantClient::codex, std::nullopt);
      QFAIL("a linked folder was taken");
    } catch (const StorageFailure& failure) {
      QCOMPARE(failure.code(), QString("unsafe_path"));
    }
    AssistantConnections plain = home.connections();
    QCOMPARE(plain.target(AssistantClient::codex, std::nullopt), home.home + "/.codex/config.toml");
    // On a platform without the client, connect() throws while status() answers with a sentence,
    // so a list of all clients can still be shown.
    QCOMPARE(failureOf(plain.connect(AssistantClient::claude, kGrant, home.entry(), {kGrant}, &yes)).code(),
             QString("platform_unavailable"));
    QCOMPARE(wait(plain.status(AssistantClient::claude, kGrant)).message,
             QString("Claude Desktop connection is available on macOS and Windows."));
  }

  void connectingTwiceChangesNothingTheSecondTime() {
    Home home;
    QVERIFY(QDir().mkpath(home.home + "/.hermes"));
    AssistantConnections connections = home.connections();
    const AssistantConnectionResult first =
        wait(connections.connect(AssistantClient::hermes, kGrant, home.entry(), {kGrant}, &yes));
    QVERIFY(first.changed && first.connected);
    QCOMPARE(first.path, std::optional(home.hermesFile()));
    const QByteArray written = contentOf(home.hermesFile());
    // The second call finds the entry as wanted. It reports connected but not changed, and the
    // file keeps its bytes.
    const AssistantConnectionResult second =
        wait(connections.connect(AssistantClient::hermes, kGrant, home.entry(), {kGrant}, &yes));
    QVERIFY(!second.changed);
    QVERIFY(second.connected);
    QCOMPARE(second.message, kHermesSaved);
    QCOMPARE(contentOf(home.hermesFile()), written);
    // The receipt records who wrote which entry into which file. It is compared as a whole text,
    // so a further field or another order of fields fails here too.
    Value receipt = Value::object();
    receipt.set("client", "hermes");
    receipt.set("id", kGrant.toStdString());
    receipt.set("path", home.hermesFile().toStdString());
    receipt.set("entry", home.entry());
    QCOMPARE(contentOf(home.receipt()), QByteArray::fromStdString(*core::json::write(receipt)));
    QVERIFY(wait(connections.status(AssistantClient::hermes, kGrant)).connected);

    // Disconnecting takes away both the entry and its receipt; the key stays with an empty
    // mapping.
    const AssistantConnectionResult removed = wait(connections.disconnect(AssistantClient::hermes, kGrant));
    QVERIFY(removed.changed && !removed.connected);
    QCOMPARE(contentOf(home.hermesFile()), QByteArray("mcp_servers: {}\n"));
    QVERIFY(!QFileInfo::exists(home.receipt()));
    // Disconnecting once more is no error and ends with the same success message, so a repeated
    // request does no harm.
    QCOMPARE(wait(connections.disconnect(AssistantClient::hermes, kGrant)).message,
             QString("Assistant access removed."));
  }

  void aHandEditedEntryIsNeverTouched() {
    Home home;
    QVERIFY(QDir().mkpath(home.home + "/.hermes"));
    AssistantConnections connections = home.connections();
    wait(connections.connect(AssistantClient::hermes, kGrant, home.entry(), {kGrant}, &yes));
    QByteArray edited = contentOf(home.hermesFile());
    // The edit makes the entry differ from the one in the receipt, which is how a change by the
    // user is recognised.
    edited.replace("\"--profile\"", "\"--verbose\"");
    put(home.hermesFile(), edited);
    QCOMPARE(failureOf(connections.connect(AssistantClient::hermes, kGrant, home.entry(), {kGrant}, &yes)).code(),
             QString("connection_conflict"));
    // Disconnecting leaves both the file and the receipt in place. The message says that access
    // was revoked but the client's connection was kept.
    const AssistantConnectionResult kept = wait(connections.disconnect(AssistantClient::hermes, kGrant));
    QVERIFY(!kept.changed && !kept.connected);
    QVERIFY(kept.message.startsWith("Access revoked. Your edited client connection was preserved"));
    QCOMPARE(contentOf(home.hermesFile()), edited);
    QVERIFY(QFileInfo::exists(home.receipt()));
  }

  void aRevokedGrantsEntryIsTakenOver() {
    Home home;
    QVERIFY(QDir().mkpath(home.home + "/.hermes"));
    AssistantConnections connections = home.connections();
    // The set of ids names the grants that still exist. The same foreign entry is a conflict while
    // kOther is in the set and may be taken over once it is not.
    wait(connections.connect(AssistantClient::hermes, kOther, home.entry(kOther), {kOther}, &yes));
    // The other grant is still there: its entry is not ours to take.
    QCOMPARE(failureOf(connections.connect(AssistantClient::hermes, kGrant, home.entry(), {kGrant, kOther}, &yes))
                 .code(),
             QString("connection_conflict"));
    const AssistantConnectionResult taken =
        wait(connections.connect(AssistantClient::hermes, kGrant, home.entry(), {kGrant}, &yes));
    QVERIFY(taken.changed && taken.connected);
    // The receipt of the former owner goes with its entry, so one entry never has two receipts.
    QVERIFY(!QFileInfo::exists(home.receipt(kOther)));
    QVERIFY(wait(connections.status(AssistantClient::hermes, kGrant)).connected);
  }

  void aRefreshFollowsAMovedProgramOnly() {
    Home home;
    QVERIFY(QDir().mkpath(home.home + "/.hermes"));
    AssistantConnections connections = home.connections();
    wait(connections.connect(AssistantClient::hermes, kGrant, home.entry(), {kGrant}, &yes));
    // The last argument asks for a refresh: an existing connection is brought up to date, here
    // with the new path of the program.
    const AssistantConnectionResult moved = wait(connections.connect(
        AssistantClient::hermes, kGrant, home.entry(kGrant, "/usr/lib/q/quadrel_mcp"), {kGrant}, &yes, true));
    QVERIFY(moved.changed && moved.connected);
    const QString profile = QDir(home.profiles).absoluteFilePath(kGrant + ".json");
    QCOMPARE(contentOf(home.hermesFile()),
             QByteArray::fromStdString("mcp_servers:\n" + hermesBlock("/usr/lib/q/quadrel_mcp", profile)));
    // This grant never connected, so the refresh writes nothing for it and says so instead of
    // creating an entry.
    QCOMPARE(wait(connections.connect(AssistantClient::hermes, kOther, home.entry(kOther), {kOther}, &yes, true))
                 .message,
             QString("No existing connection."));
  }

  void aLockHeldElsewhereIsBusyAtOnce() {
    Home home;
    QVERIFY(QDir().mkpath(home.home + "/.hermes"));
    const QString lock = home.home + "/.hermes/.quadrel-assistant.lock";
    QProcess holder;
    // The shell takes the lock on its own descriptor and becomes the sleep,
    // so that stopping that one process releases it.
    holder.start(QStringLiteral("sh"),
                 {QStringLiteral("-c"), QStringLiteral("exec 9>>\"$0\" && flock -n 9 && exec sleep 60"), lock});
    QVERIFY(holder.waitForStarted());
    QElapsedTimer elapsed;
    elapsed.start();
    bool held = false;
    // The shell needs a moment to take the lock, so the test probes for up to 20 seconds. The file
    // is opened without creating it, so it counts as held only after the shell has made it and a
    // non-blocking flock is turned away.
    while (!held && elapsed.elapsed() < 20000) {
      const int fd = ::open(QFile::encodeName(lock).constData(), O_RDONLY);
      held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
      // Closing also gives back the lock if the probe happened to get it.
      if (fd >= 0) ::close(fd);
      if (!held) QTest::qSleep(10);
    }
    QVERIFY(held);
    AssistantConnections connections = home.connections();
    QCOMPARE_FAILURE(failureOf(connections.connect(AssistantClient::hermes, kGrant, home.entry(), {kGrant}, &yes)),
                     "configuration_busy", "The assistant settings are busy. Close its settings window and retry.");
    // A busy lock must stop the connection before the configuration is created.
    QVERIFY(!QFileInfo::exists(home.hermesFile()));
    // The lock belongs to the open descriptor and ends with the process. The lock file that stays
    // behind does not block the next attempt.
    holder.kill();
    holder.waitForFinished();
    QVERIFY(wait(connections.connect(AssistantClient::hermes, kGrant, home.entry(), {kGrant}, &yes)).connected);
  }

  void aFileChangedBeforeTheReplacementIsKept() {
    Home home;
    put(home.hermesFile(), "a: 1\n");
    AssistantConnections connections = home.connections();
    int asked = 0;
    const QString file = home.hermesFile();
    const std::function<bool()> allowed = [&]() {
      // The callback is asked more than once. The second question comes after the file has been
      // read and before it is replaced, so writing here plays another program that saves in
      // between.
      if (++asked == 2) put(file, "a: 2\n");
      return true;
    };
    QCOMPARE(failureOf(connections.connect(AssistantClient::hermes, kGrant, home.entry(), {kGrant}, allowed)).code(),
             QString("configuration_changed"));
    QCOMPARE(contentOf(home.hermesFile()), QByteArray("a: 2\n"));
    // The receipt is written before the configuration, so it remains after the refusal. Status
    // still says not connected, because the entry itself is not in the file.
    QVERIFY(QFileInfo::exists(home.receipt()));
    QVERIFY(!wait(connections.status(AssistantClient::hermes, kGrant)).connected);
    // Paused before anything is written: no receipt either.
    AssistantConnections paused = home.connections();
    // Here the first question is already answered with no, so the attempt ends before the receipt
    // is written.
    QCOMPARE(failureOf(paused.connect(AssistantClient::hermes, kOther, home.entry(kOther), {kOther},
                                      []() { return false; }))
                 .message(),
             QString("Assistant setup paused. Retry when the notebook is available."));
    QVERIFY(!QFileInfo::exists(home.receipt(kOther)));
  }

  void tooManyRecordsStopAConnectionOverAnEntry() {
    Home home;
    QVERIFY(QDir().mkpath(home.profiles));
    // The file already holds a quadrel entry with a foreign command and profile, so its owner has
    // to be looked for among the saved records.
    put(home.hermesFile(), QByteArray::fromStdString("mcp_servers:\n" + hermesBlock("/x", "/y")));
    // The files are neither named nor filled like receipts, yet 513 of them are enough to stop the
    // search.
    for (int i = 0; i < 513; ++i) put(home.profiles + "/record-" + QString::number(i), "x");
    AssistantConnections connections = home.connections();
    QCOMPARE_FAILURE(failureOf(connections.connect(AssistantClient::hermes, kGrant, home.entry(), {kGrant}, &yes)),
                     "connection_limit", "Too many saved connection records. Reopen quadrel before reconnecting.");
  }

  void aCodexReceiptOfAnotherProfile() {
    Home home;
    const QString bin = home.dir.filePath("bin");
    // An empty file named codex on the PATH is enough for the client to count as installed. The
    // last case of this test points PATH at a folder that does not exist and gets client_missing.
    put(bin + "/codex", "");
    QVERIFY(QDir().mkpath(home.home + "/first"));
    put(home.home + "/first/config.toml", "model = \"o4\"\n");
    AssistantConnections first =
        home.connections({{QStringLiteral("CODEX_HOME"), home.home + "/first"}, {QStringLiteral("PATH"), bin}});
    const AssistantConnectionResult made =
        wait(first.connect(AssistantClient::codex, kGrant, home.entry(), {kGrant}, &yes));
    QVERIFY(made.changed && made.connected);
    // The user's own settings stay at the start of the file, with the entry somewhere after them.
    QVERIFY(contentOf(home.home + "/first/config.toml").startsWith("model = \"o4\"\n"));
    QVERIFY(wait(first.status(AssistantClient::codex, kGrant)).connected);

    QVERIFY(QDir().mkpath(home.home + "/second"));
    // Same notebook and same receipts, but another Codex folder. The receipt still names the file
    // in first, so connecting is refused instead of leaving two entries behind.
    AssistantConnections second =
        home.connections({{QStringLiteral("CODEX_HOME"), home.home + "/second"}, {QStringLiteral("PATH"), bin}});
    QCOMPARE(failureOf(second.connect(AssistantClient::codex, kGrant, home.entry(), {kGrant}, &yes)).code(),
             QString("connection_profile_changed"));
    QVERIFY(wait(second.status(AssistantClient::codex, kGrant)).message.startsWith("This connection belongs"));
    // Removal follows the path in the receipt and not the current CODEX_HOME, so the entry
    // disappears from the first folder although the second is active.
    const AssistantConnectionResult removed = wait(second.disconnect(AssistantClient::codex, kGrant));
    QVERIFY(removed.changed);
    // The user's line is 13 bytes long with its line break; what follows it after the removal is
    // left open here.
    QCOMPARE(contentOf(home.home + "/first/config.toml").left(13), QByteArray("model = \"o4\"\n"));
    QVERIFY(!contentOf(home.home + "/first/config.toml").contains("quadrel"));
    AssistantConnections missing = home.connections({{QStringLiteral("PATH"), home.dir.filePath("none")}});
    QCOMPARE(failureOf(missing.connect(AssistantClient::codex, kGrant, home.entry(), {kGrant}, &yes)).code(),
             QString("client_missing"));
  }
};

ZELVAN_QT_TEST_MAIN(AssistantConnectionsTest)
#include "assistant_connections_test.moc"
