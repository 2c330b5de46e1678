// The grant operations of the assistants service over a scripted engine:
// making, changing and removing grants with their private profiles, and
// connecting a client in a home folder of its own.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <optional>
#include <string>

#include "assistant_entry.h"
#include "assistants/assistants.h"
#include "assistants/yaml_edit.h"
#include "event_pump.h"
#include "fake_notebook_api.h"
#include "json/parse.h"
#include "qt_test.h"
#include "task_wait.h"

using core::json::Value;
using zelvan::testing::failureOf;
using zelvan::testing::FakeNotebookApi;
using zelvan::testing::wait;
using zelvan::ui::AssistantClient;
using zelvan::ui::AssistantService;

namespace assistant_grants_fixture {

// Has the 36 characters, hexadecimal digits and hyphens, that the service demands of an id before
// it makes a file name of it.
const QString kGrantId = QStringLiteral("2c9e5f9e-8f1d-4c55-9a1e-3f4f2a6b7c8d");
const char* const kGrantToken = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcd";

Value grantJson(std::string_view text) { return FakeNotebookApi::json(text); }

// The grant object of the engine's answers, enabled or not.
Value grantObject(bool enabled) {
  // The id and the enabled flag are set after parsing, so requests, listings and expected results
  // all build on the same grant.
  Value grant = grantJson(
      R"({"name":"Hermes","scope":{"kind":"all_notes"},)"
      R"("permissions":{"read":true,"transcript":false,"personal":false,"write":false,"create_notes":false}})");
  grant.set("id", kGrantId.toStdString());
  grant.set("enabled", enabled);
  return grant;
}

// Without a value the list is empty, which plays an engine that does not know the grant. Otherwise
// it holds the one grant, enabled or paused as told.
Value listingOf(std::optional<bool> enabled) {
  Value grants = Value::array();
  if (enabled) grants.push(grantObject(*enabled));
  Value listing = Value::object();
  listing.set("grants", std::move(grants));
  listing.set("unreadable", 0);
  return listing;
}

// No value means that the file cannot be opened, while an empty file gives empty bytes, so
// comparisons can tell the two apart.
std::optional<QByteArray> grantFileBytes(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  return file.readAll();
}

// Makes the parent folders first. A file that cannot be opened is passed over here and shows up
// when a test compares its content.
void putGrantFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(bytes);
}

// The service over the scripted engine with a home folder of its own that
// has Hermes set up; the bridge is the built one unless `bridgeMissing`.
struct GrantsFixture {
  // The order of the members matters. The paths are derived from `dir`, and the service refers to
  // the api, the clock and the paths, so it is declared after them. Destruction runs the other way
  // and ends the service first.
  QTemporaryDir dir;
  QString home = dir.filePath("home");
  QString folder = dir.filePath("notebook/assistant-profiles");
  QString emptyFolder = dir.filePath("no-bridge");
  FakeNotebookApi api;
  channel::FakeClock clock;
  // Read through the service's callback on each check, so a test can withdraw access after the
  // service is built.
  bool allowed = true;
  bool bridgeMissing = false;
  // The callbacks capture `this`, so the fixture has to stay at the address where it was built.
  AssistantService service{api,
                           [this]() { return allowed; },
                           folder,
                           clock,
                           zelvan::ui::AssistantFileAccess(),
                           {{QStringLiteral("HOME"), home}},
                           [this]() {
                             // The lookup still answers with a path when the bridge is missing,
                             // but no program lies there. The service has to find that out by
                             // resolving the path.
                             return std::optional<QString>(bridgeMissing ? QDir(emptyFolder).filePath("quadrel_mcp")
                                                                         : QStringLiteral(QUADREL_MCP_PROGRAM));
                           }};
  // Holds a server that is not ours, so comparing the whole file with these bytes also shows that
  // foreign entries are kept.
  QByteArray original = "mcp_servers:\n  other:\n    command: other\n";

  GrantsFixture() {
    QDir().mkpath(home + "/.hermes");
    QDir().mkpath(emptyFolder);
    putGrantFile(hermesFile(), original);
    Value made = Value::object();
    made.set("grant", grantObject(false));
    made.set("token", kGrantToken);
    api.answer("assistant", "grant", std::move(made));
    api.answer("assistant", "revoke", grantJson(R"({"revoked":true})"));
    api.answer("assistant", "update", grantJson(R"({"updated":true})"));
    // Grants are listed as paused until a test scripts another answer.
    api.answer("assistant", "list", listingOf(false));
  }
  QString hermesFile() const { return home + "/.hermes/config.yaml"; }
  // Absolute, because the service writes the absolute path into the client's entry and the tests
  // compare the two as text.
  QString profile() const { return QDir(folder).absoluteFilePath(kGrantId + ".json"); }
  QString receipt() const { return QDir(folder).filePath("connection-hermes-" + kGrantId + ".json"); }
  Value profileContent() const { return grantJson(grantFileBytes(profile()).value_or("null").toStdString()); }
  Value makeGrant() {
    return wait(service.grant(QStringLiteral("Hermes"), Value(*grantObject(false).find("permissions")),
                              grantJson(R"({"kind":"all_notes"})")));
  }
  // Gives no value when the file is missing, is not readable YAML, or has no entry of ours under
  // "mcp_servers".
  std::optional<Value> hermesEntry() const {
    const std::optional<Value> config = zelvan::ui::yaml::load(grantFileBytes(hermesFile()).value_or("").toStdString());
    const Value* servers = config && config->is_object() ? config->find("mcp_servers") : nullptr;
    const Value* entry = servers && servers->is_object() ? servers->find("quadrel") : nullptr;
    return entry ? std::optional<Value>(*entry) : std::nullopt;
  }
};

}  // namespace assistant_grants_fixture

using namespace assistant_grants_fixture;

// Each test builds its own fixture, so scripted answers, the request log and the files start
// afresh.
class AssistantGrantsTest : public QObject {
  Q_OBJECT

 private slots:
  void aNewGrantIsDisabledAndHasItsProfile() {
    GrantsFixture fixture;
    const Value grant = fixture.makeGrant();
    QCOMPARE(grant, grantObject(false));
    QVERIFY(FakeNotebookApi::same(
        fixture.api.requests().at(0),
        R"({"op":"assistant","command":{"action":"grant","name":"Hermes","scope":{"kind":"all_notes"},)"
        R"("permissions":{"read":true,"transcript":false,"personal":false,"write":false,"create_notes":false},)"
        R"("enabled":false}})"));
    const Value profile = fixture.profileContent();
    // Making a grant does not start the server, so there is no address to write yet and the
    // endpoint is null.
    QVERIFY(profile.find("endpoint") && profile.find("endpoint")->is_null());
    QCOMPARE(*profile.find("token"), Value(kGrantToken));
    // The permissions are masked down to reading by group and others, and none of those bits may
    // be left.
    QCOMPARE(QFileInfo(fixture.profile()).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
  }

  void aProfileThatCannotBeWrittenRevokesTheGrant() {
    GrantsFixture fixture;
    // The profile folder is a link: it cannot be protected.
    QDir().mkpath(fixture.dir.filePath("elsewhere"));
    QDir().mkpath(QFileInfo(fixture.folder).path());
    // The link is in place before the grant is made. Writing the profile begins with the link
    // check, so it fails after the engine has already created the grant.
    QVERIFY(QFile::link(fixture.dir.filePath("elsewhere"), fixture.folder));
    const auto failure = failureOf(fixture.service.grant(
        QStringLiteral("Hermes"), Value(*grantObject(false).find("permissions")), grantJson(R"({"kind":"all_notes"})")));
    QCOMPARE(failure.code(), zelvan::ui::AssistantFileAccess::unsafePath().code());
    // The second request takes the grant back, so the engine is not left with one whose token is
    // in no profile.
    QCOMPARE(fixture.api.names(), (QStringList{"assistant/grant", "assistant/revoke"}));
    QCOMPARE(*fixture.api.requests().at(1).find("command")->find("id"), Value(kGrantId.toStdString()));
    QVERIFY(!QFileInfo::exists(QDir(fixture.dir.filePath("elsewhere")).filePath(kGrantId + ".json")));
  }

  void aClosedServiceMakesNoGrant() {
    GrantsFixture fixture;
    wait(fixture.service.shutdown());
    const auto failure = failureOf(fixture.service.grant(QStringLiteral("Hermes"), Value::object(), Value::object()));
    QCOMPARE(failure.code(), QString("closed"));
    QCOMPARE(failure.message(), QString("Assistant access is closed."));
    // The closed check comes before the command is built, so the engine hears nothing.
    QVERIFY(fixture.api.requests().empty());
  }

  void theEntryStartsTheResolvedBridgeWithTheProfile() {
    GrantsFixture fixture;
    fixture.makeGrant();
    const Value hermes = wait(fixture.service.clientConfiguration(AssistantClient::hermes, kGrantId));
    const Value claude = wait(fixture.service.clientConfiguration(AssistantClient::claude, kGrantId));
    // The service writes the path with links resolved, so the expected path is resolved in the
    // same way.
    const QString bridge = QFileInfo(QStringLiteral(QUADREL_MCP_PROGRAM)).canonicalFilePath();
    const Value entry = desktop_testing::assistantEntry(bridge, fixture.profile());
    // Both clients get the same entry and differ just in the key above it, "mcp_servers" for
    // Hermes and "mcpServers" for Claude.
    QCOMPARE(*hermes.find("mcp_servers")->find("quadrel"), entry);
    QCOMPARE(*claude.find("mcpServers")->find("quadrel"), entry);
  }

  void connectingRefusesWhatCannotBeConnected_data() {
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    // A grant has to be listed by the engine and also have its profile file. This row and the next
    // each take away one of the two and expect the same answer.
    QTest::newRow("grant not listed, profile present")
        << "unlisted" << "assistant_unavailable" << "Create assistant access before connecting a client.";
    QTest::newRow("profile missing") << "no profile" << "assistant_unavailable"
                                     << "Create assistant access before connecting a client.";
    QTest::newRow("bridge missing") << "no bridge" << "bridge_unavailable"
                                    << "The assistant bridge is not installed with this desktop build.";
    QTest::newRow("access not allowed") << "not allowed" << "paused"
                                        << "Assistant setup is paused. Retry when the notebook is available.";
    QTest::newRow("malformed id") << "bad id" << "invalid_request" << "Invalid assistant profile.";
  }
  void connectingRefusesWhatCannotBeConnected() {
    QFETCH(QString, situation);
    QFETCH(QString, code);
    QFETCH(QString, message);
    GrantsFixture fixture;
    // The grant is made while everything still works, then a single condition is spoiled, so each
    // row fails for its own reason.
    fixture.makeGrant();
    QString id = kGrantId;
    if (situation == "unlisted") fixture.api.answer("assistant", "list", listingOf(std::nullopt));
    if (situation == "no profile") QFile::remove(fixture.profile());
    if (situation == "no bridge") fixture.bridgeMissing = true;
    if (situation == "not allowed") fixture.allowed = false;
    // Neither the length nor the characters fit an id, so it is refused before a path is built
    // from it.
    if (situation == "bad id") id = QStringLiteral("../../etc/passwd");
    const auto failure = failureOf(fixture.service.connectClient(AssistantClient::hermes, id));
    QCOMPARE(failure.code(), code);
    QCOMPARE(failure.message(), message);
    // Whatever the reason for the refusal, the client's settings keep their bytes and no receipt
    // appears.
    QCOMPARE(grantFileBytes(fixture.hermesFile()), std::optional(fixture.original));
    QVERIFY(!QFileInfo::exists(fixture.receipt()));
  }

  void aConnectionWritesTheEntryAfterTwoListings() {
    GrantsFixture fixture;
    fixture.makeGrant();
    // Drops the request that made the grant, so the log holds what connecting sends.
    fixture.api.clearLog();
    const auto result = wait(fixture.service.connectClient(AssistantClient::hermes, kGrantId));
    QVERIFY(result.changed && result.connected);
    // The first listing serves the making of the configuration, the second gives the state of the
    // grants just before the entry is written.
    QCOMPARE(fixture.api.names(), (QStringList{"assistant/list", "assistant/list"}));
    const std::optional<Value> entry = fixture.hermesEntry();
    QVERIFY(entry);
    // The arguments are "--profile" and then the path, so index 1 is the path.
    QCOMPARE(entry->find("args")->as_array().at(1).as_string(), fixture.profile().toStdString());
    QVERIFY(QFileInfo::exists(fixture.receipt()));
  }

  void aRefreshOfAPausedGrantWritesNothing() {
    GrantsFixture fixture;
    fixture.makeGrant();
    wait(fixture.service.connectClient(AssistantClient::hermes, kGrantId));
    const QByteArray connected = *grantFileBytes(fixture.hermesFile());
    // The last argument asks for a refresh of an existing entry. The grant is listed as paused, so
    // the call returns before it reaches the client's settings. The first connection did not ask
    // for a refresh and went through despite the pause.
    const auto result = wait(fixture.service.connectClient(AssistantClient::hermes, kGrantId, true));
    QVERIFY(!result.changed && !result.connected);
    QCOMPARE(result.message, QString("Assistant access is paused."));
    QCOMPARE(grantFileBytes(fixture.hermesFile()), std::optional(connected));
  }

  void anEnablingUpdateStartsTheEndpointAndRewritesTheProfile() {
    GrantsFixture fixture;
    fixture.makeGrant();
    // The start of the server lists the grants and rewrites the profile of each one listed, so the
    // grant has to appear here for its profile to get the address.
    fixture.api.answer("assistant", "list", listingOf(true));
    const Value answer = wait(fixture.service.update(kGrantId, true, Value(*grantObject(true).find("permissions")),
                                                     grantJson(R"({"kind":"all_notes"})")));
    QCOMPARE(answer, grantJson(R"({"updated":true})"));
    QVERIFY(fixture.service.endpoint());
    QCOMPARE(*fixture.profileContent().find("endpoint"), Value(fixture.service.endpoint()->toStdString()));
    // The rewrite reads the token back from the old profile, so the client's credential survives
    // the change of address.
    QCOMPARE(*fixture.profileContent().find("token"), Value(kGrantToken));

    // A pausing update starts no server and lists nothing, so the update itself is the last
    // request in the log.
    wait(fixture.service.update(kGrantId, false, Value::object(), Value::object()));
    QVERIFY(FakeNotebookApi::same(
        fixture.api.requests().back(),
        R"({"op":"assistant","command":{"action":"update","id":")" + kGrantId.toStdString() +
            R"(","scope":{},"permissions":{},"enabled":false}})"));
  }

  void revokingANeverConnectedGrantTriesEveryClient() {
    GrantsFixture fixture;
    fixture.makeGrant();
    wait(fixture.service.revoke(kGrantId));
    // Skips the request that made the grant. Revoking sends one command and needs no listing.
    QCOMPARE(fixture.api.names().mid(1), QStringList{"assistant/revoke"});
    QVERIFY(!QFileInfo::exists(fixture.profile()));
    // Disconnecting is tried on each client even though none was connected, and must leave
    // settings without our entry byte for byte as they were.
    QCOMPARE(grantFileBytes(fixture.hermesFile()), std::optional(fixture.original));
  }

  void revokingRemovesTheEntryAndTheReceipt() {
    GrantsFixture fixture;
    fixture.makeGrant();
    wait(fixture.service.connectClient(AssistantClient::hermes, kGrantId));
    wait(fixture.service.revoke(kGrantId));
    // The file returns to its original bytes, the other server's entry included.
    QCOMPARE(grantFileBytes(fixture.hermesFile()), std::optional(fixture.original));
    QVERIFY(!QFileInfo::exists(fixture.receipt()));
    QVERIFY(!QFileInfo::exists(fixture.profile()));
  }

  void disconnectingDeletesTheProfileEvenWhenTheEntryStays() {
    GrantsFixture fixture;
    fixture.makeGrant();
    wait(fixture.service.connectClient(AssistantClient::hermes, kGrantId));
    // The user edits the entry: it is kept, the access goes all the same.
    QByteArray edited = *grantFileBytes(fixture.hermesFile());
    // Changes an argument inside our entry, so that it no longer is what the connection wrote.
    edited.replace("--profile", "--profile-edited");
    putGrantFile(fixture.hermesFile(), edited);
    const auto result = wait(fixture.service.disconnectClient(AssistantClient::hermes, kGrantId));
    QVERIFY(!result.changed);
    QVERIFY(result.message.contains("preserved"));
    // The access is withdrawn in the engine whatever becomes of the entry in the client's
    // settings.
    QCOMPARE(fixture.api.names().last(), QString("assistant/revoke"));
    QVERIFY(!QFileInfo::exists(fixture.profile()));
    QCOMPARE(grantFileBytes(fixture.hermesFile()), std::optional(edited));
  }

  void theStatusTellsOfAMissingBridge() {
    GrantsFixture fixture;
    fixture.bridgeMissing = true;
    const auto hermes = wait(fixture.service.connectionStatus(AssistantClient::hermes));
    QVERIFY(!hermes.supported && !hermes.available && !hermes.connected);
    QCOMPARE(hermes.message,
             QString("This build is missing its assistant bridge. Install a complete desktop build to connect."));
    // The bridge is still missing here, yet the client's own message is kept: the service puts the
    // bridge message in its place just for a client that the platform supports.
    const auto claude = wait(fixture.service.connectionStatus(AssistantClient::claude));
    QCOMPARE(claude.message, QString("Claude Desktop connection is available on macOS and Windows."));
    fixture.bridgeMissing = false;
    // With the bridge back, the same service answers differently, so the lookup is made anew for
    // each status.
    const auto ready = wait(fixture.service.connectionStatus(AssistantClient::hermes, kGrantId));
    QVERIFY(ready.supported && ready.available && !ready.connected);
  }

  void startingRefreshesOnlyTheEntriesOfEnabledGrants() {
    GrantsFixture fixture;
    fixture.makeGrant();
    wait(fixture.service.connectClient(AssistantClient::hermes, kGrantId));
    // An older bridge path in the entry and its receipt, as after a move
    // of the program.
    const QByteArray current = *grantFileBytes(fixture.hermesFile());
    const QByteArray bridge = QFileInfo(QStringLiteral(QUADREL_MCP_PROGRAM)).canonicalFilePath().toUtf8();
    QByteArray older = current;
    // The entry and its receipt get the same older path, so they still agree with each other and
    // the entry counts as ours, not as one that the user edited.
    older.replace(bridge, "/opt/old/quadrel_mcp");
    putGrantFile(fixture.hermesFile(), older);
    QByteArray receipt = *grantFileBytes(fixture.receipt());
    receipt.replace(bridge, "/opt/old/quadrel_mcp");
    putGrantFile(fixture.receipt(), receipt);

    wait(fixture.service.initialize());
    // initialize() returns before its refresh has ended. Turning the event loop gives a mistaken
    // refresh the time to write, so the comparison below means something.
    for (int turn = 0; turn < 50; ++turn) QCoreApplication::processEvents();
    QCOMPARE(grantFileBytes(fixture.hermesFile()), std::optional(older));
    // With no enabled grant there is nobody to serve, so no server is started.
    QVERIFY(!fixture.service.endpoint());

    fixture.api.answer("assistant", "list", listingOf(true));
    wait(fixture.service.initialize());
    QVERIFY(fixture.service.endpoint());
    // The refresh runs detached, so the test waits for its result: the entry is back to the
    // present bridge path, byte for byte.
    QVERIFY(desktop_testing::pumpUntil([&] { return grantFileBytes(fixture.hermesFile()) == std::optional(current); }));
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(AssistantGrantsTest)
#include "assistant_grants_test.moc"
