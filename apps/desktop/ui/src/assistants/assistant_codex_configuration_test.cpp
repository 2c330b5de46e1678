// The coding agent's configuration through the real bridge program and
// through scripted stand-ins for it, and the search for an installed agent.
#include "assistants/assistant_codex_configuration.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <optional>
#include <string>

#include "assistant_entry.h"
#include "fake_notebook_api.h"
#include "qt_test.h"
#include "task_wait.h"
#include "test_json.h"

using core::json::Value;
using desktop_testing::assistantEntry;
using zelvan::testing::failureOf;
using zelvan::testing::FakeNotebookApi;
using zelvan::testing::wait;
using zelvan::ui::AssistantCodexConfiguration;
using zelvan::ui::StorageFailure;

namespace {

using desktop_testing::json;

// The trailing comment and its odd spacing are the point: a tool that parsed and rewrote the file
// would lose them, and the searches for that exact line would fail.
const char kDocument[] =
    "# my agent\n"
    "model = \"o4\"\n"
    "\n"
    "[mcp_servers.other]\n"
    "command = \"other-tool\"   # keep me\n";

// A stand-in for the bridge: a shell script in a folder of its own.
class ScriptedBridge {
 public:
  // With script false the body is written as it stands, without the interpreter line, which allows
  // a file that the system cannot execute.
  explicit ScriptedBridge(const QByteArray& body, bool script = true) {
    path_ = dir_.filePath("quadrel_mcp");
    QFile file(path_);
    if (file.open(QIODevice::WriteOnly)) file.write(script ? "#!/bin/sh\n" + body + "\n" : body);
    file.close();
    // The owner's execute right is needed, or the process could not start the script at all.
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  QString path() const { return path_; }
  QString file(const QString& name) const { return dir_.filePath(name); }
  AssistantCodexConfiguration::BridgeLookup lookup() const {
    // Copies the path into the closure, so the lookup does not depend on this object's address.
    return [path = path_]() { return std::optional<QString>(path); };
  }

 private:
  QTemporaryDir dir_;
  QString path_;
};

}  // namespace

class AssistantCodexConfigurationTest : public QObject {
  Q_OBJECT

 private slots:
  // Goes through a full round: add the entry, read it back, remove it, and read again. The text of
  // the other server must survive both edits byte for byte.
  void theRealBridgeEditsOnlyItsEntry() {
    channel::FakeClock clock;
    const AssistantCodexConfiguration codex({}, clock, []() {
      return std::optional<QString>(QStringLiteral(QUADREL_MCP_PROGRAM));
    });
    const Value entry = assistantEntry("/opt/quadrel/quadrel_mcp", "/home/a/profiles/x.json");
    const std::string edited = wait(codex.edit(std::string(kDocument), entry));
    QVERIFY(edited.starts_with("# my agent\nmodel = \"o4\"\n"));
    QVERIFY(edited.find("command = \"other-tool\"   # keep me\n") != std::string::npos);
    Value expected = Value::object();
    Value servers = Value::object();
    servers.set("quadrel", entry);
    expected.set("mcp_servers", servers);
    // Compared by name, so the order in which the bridge returns the members of the entry does not
    // matter.
    QVERIFY(core::json::equal_by_name(wait(codex.parse(edited)), expected));
    const std::string removed = wait(codex.edit(edited, std::nullopt));
    QCOMPARE(wait(codex.parse(removed)), json(R"({"mcp_servers":{}})"));
    QVERIFY(removed.find("command = \"other-tool\"   # keep me\n") != std::string::npos);
    // No file yet: the empty document.
    QVERIFY(core::json::equal_by_name(wait(codex.parse(wait(codex.edit(std::nullopt, entry)))), expected));
  }

  // Covers both ways of having no bridge: a lookup that names a file which does not exist, and a
  // lookup that returns nothing.
  void withoutABridgeNothingStarts() {
    channel::FakeClock clock;
    QTemporaryDir dir;
    const AssistantCodexConfiguration codex({}, clock, [&]() {
      return std::optional<QString>(dir.filePath("quadrel_mcp"));
    });
    QCOMPARE_FAILURE(failureOf(codex.parse(std::string(kDocument))), "bridge_unavailable",
                     "This build is missing its assistant settings helper. Install a complete desktop build to "
                     "connect.");
    const AssistantCodexConfiguration none({}, clock, []() { return std::optional<QString>(); });
    QCOMPARE(failureOf(none.edit(std::nullopt, std::nullopt)).code(), QString("bridge_unavailable"));
  }

  // Each script swallows its input first and then answers in a way that breaks one check of the
  // exchange. The edit column is true just where the missing document is what must be refused.
  void answersThatCannotBeTrustedAreInvalid_data() {
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<bool>("edit");
    QTest::newRow("refused") << QByteArray("cat > /dev/null; echo '{\"ok\":false,\"code\":\"invalid_configuration\"}'")
                             << false;
    // Well-formed and marked ok, but the entry is a string, where null or a map is required.
    QTest::newRow("unmanaged") << QByteArray("cat > /dev/null; echo '{\"ok\":true,\"entry\":\"unmanaged\"}'")
                               << false;
    QTest::newRow("no document") << QByteArray("cat > /dev/null; echo '{\"ok\":true,\"entry\":null}'") << true;
    QTest::newRow("not JSON") << QByteArray("cat > /dev/null; echo 'ok'") << false;
    // The answer itself would pass; the exit code of 3 alone makes it invalid.
    QTest::newRow("exit code") << QByteArray("cat > /dev/null; echo '{\"ok\":true,\"entry\":null}'; exit 3")
                               << false;
    // 8388608 bytes exceed the limit of 7340032. The sleep keeps the script alive afterwards and
    // the fake clock never moves, so a quick end depends on the kill at the overflow.
    QTest::newRow("8 MiB of output") << QByteArray("cat > /dev/null; head -c 8388608 /dev/zero; sleep 30") << false;
  }
  void answersThatCannotBeTrustedAreInvalid() {
    QFETCH(QByteArray, script);
    QFETCH(bool, edit);
    channel::FakeClock clock;
    const ScriptedBridge bridge(script);
    const AssistantCodexConfiguration codex({}, clock, bridge.lookup());
    const std::optional<Value> entry;
    QCOMPARE_FAILURE(failureOf(codex.transform(std::string(kDocument), edit, entry)), "invalid_configuration",
                     "The ChatGPT / Codex settings could not be updated safely. Nothing was replaced. Update the "
                     "desktop app if needed, then retry.");
  }

  // The system refuses to run the file only once the process has been
  // started: the refusal comes inside the process's own signal, which
  // must not take the process down while it still runs.
  void aBridgeThatCannotRunIsInvalid() {
    channel::FakeClock clock;
    // The file starts with the magic bytes of a Linux executable but has no valid header after
    // them, so it exists and is marked executable, yet cannot be run.
    const ScriptedBridge bridge(QByteArray("\x7f" "ELF not a program"), false);
    const AssistantCodexConfiguration codex({}, clock, bridge.lookup());
    QCOMPARE(failureOf(codex.parse(std::string(kDocument))).code(), QString("invalid_configuration"));
  }

  // The time limit is reached by moving the fake clock, so the test does not wait five real
  // seconds.
  void aBridgeThatHangsIsKilledAtTheLimit() {
    channel::FakeClock clock;
    // exec replaces the shell with sleep, so the kill hits the sleeping process itself rather than
    // a shell that has a child.
    const ScriptedBridge bridge("exec sleep 60");
    const AssistantCodexConfiguration codex({}, clock, bridge.lookup());
    auto running = codex.parse(std::string(kDocument));
    QCoreApplication::processEvents();
    clock.advance(AssistantCodexConfiguration::kExchangeLimit);
    QCOMPARE(failureOf(std::move(running)).code(), QString("invalid_configuration"));
  }

  // The script saves its input beside itself, so the presence of that file shows whether the
  // bridge ran.
  void theDocumentLimitIsCheckedBeforeAnyStart() {
    channel::FakeClock clock;
    const ScriptedBridge bridge("cat > \"$(dirname \"$0\")/input\"; echo '{\"ok\":true,\"entry\":null}'");
    const AssistantCodexConfiguration codex({}, clock, bridge.lookup());
    // Exactly the limit, 1048576 bytes, must still pass and arrive whole.
    const std::string largest(AssistantCodexConfiguration::kDocumentLimit, '#');
    wait(codex.parse(largest));
    QFile input(bridge.file("input"));
    QVERIFY(input.open(QIODevice::ReadOnly));
    const auto request = core::json::parse(input.readAll().toStdString());
    QVERIFY(request);
    QCOMPARE(request->find("document")->as_string().size(), AssistantCodexConfiguration::kDocumentLimit);
    // The first run's file has to go, or its presence after the refused call would prove nothing.
    QVERIFY(QFile::remove(bridge.file("input")));
    // One byte more, 1048577, is refused.
    QCOMPARE_FAILURE(failureOf(codex.parse(largest + "#")), "configuration_too_large",
                     "These assistant settings are too large to update safely.");
    QVERIFY(!QFileInfo::exists(bridge.file("input")));
  }

  // Checks the boundary at 128 entries, the skipping of a relative entry, and that a folder named
  // codex is not taken for the program.
  void codexIsFoundOnlyInTheFirstEntriesOfTheSearchPath() {
    channel::FakeClock clock;
    QTemporaryDir dir;
    QStringList entries;
    for (int i = 1; i <= 129; ++i) entries << dir.filePath(QString::number(i));
    // Programs go into folders 128 and 129 only, one on each side of the limit.
    for (int at : {128, 129}) {
      QVERIFY(QDir().mkpath(entries[at - 1]));
      QFile program(entries[at - 1] + "/codex");
      QVERIFY(program.open(QIODevice::WriteOnly));
    }
    QStringList path = entries;
    path.prepend(QStringLiteral("relative/bin"));
    // Dropping folder 1 makes room for the relative entry, so folder 128 keeps index 127, the last
    // one searched, and folder 129 index 128, the first one left out.
    path.removeAt(1);
    const AssistantCodexConfiguration found({{QStringLiteral("PATH"), path.join(':')}}, clock);
    QCOMPARE(found.installed(), std::optional(entries[127] + "/codex"));
    QVERIFY(QFile::remove(entries[127] + "/codex"));
    // Folder 129 still holds a program, but it lies past the limit.
    QCOMPARE(found.installed(), std::optional<QString>());
    // Folder 127 is within the limit, yet its codex is a directory.
    QVERIFY(QDir().mkpath(entries[126] + "/codex"));
    QCOMPARE(found.installed(), std::optional<QString>());
    const AssistantCodexConfiguration noPath({}, clock);
    QCOMPARE(noPath.installed(), std::optional<QString>());
  }
};

ZELVAN_QT_TEST_MAIN(AssistantCodexConfigurationTest)
#include "assistant_codex_configuration_test.moc"
