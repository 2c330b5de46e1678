// The device connection over the real engine and the scripted connectivity
// library: a session the engine stored for its own endpoint is resumed by a
// new connection exactly as the engine loads it.
#include "devices/device_sync.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <utility>
#include <vector>

#include "engine/connectivity_bindings.h"
#include "engine_log.h"
#include "fake_connectivity/fake_connectivity_control.h"
#include "json/parse.h"
#include "json/write.h"
#include "qt_test.h"
#include "session_helpers.h"
#include "task_wait.h"
#include "test_json.h"
#include "testing/account_session.h"

using core::json::Value;
using zelvan::testing::FakeConnectivity;
using zelvan::testing::wait;
using zelvan::ui::ConnectivityBindings;
using zelvan::ui::DeviceSync;
using zelvan::ui::DeviceTransport;
using zelvan::ui::NativeBindings;
using zelvan::ui::NativeDeviceTransport;
using zelvan::ui::NotebookBackend;

namespace device_sync_engine_fixture {

using desktop_testing::json;
// An unwritable value has no handling here. The tests compare the returned text character by
// character, so an expectation must match the writer's output exactly.
std::string text(const Value& value) { return *core::json::write(value); }

// Fills the inner command of an account session call: "load" gives
// {"op":"account_session","command":{"action":"load"}}.
Value sessionCommand(std::string_view action) {
  Value command = json(R"({"op":"account_session","command":{}})");
  command.find("command")->set("action", Value(action));
  return command;
}

// A valid endpoint id of another device: the identity of a notebook of its own.
std::string otherEndpoint(NativeBindings& native) {
  // The second notebook exists only inside this function. Its folder goes away on return and only
  // the endpoint text is kept.
  QTemporaryDir root;
  std::shared_ptr<NotebookBackend> backend =
      wait(NotebookBackend::open(root.path(), desktop_testing::randomNotebookKey(), native));
  const Value identity = wait(backend->call(json(R"({"op":"peers","command":{"op":"identity"}})")));
  // The backend is closed while its folder still exists; the identity has already arrived, so it
  // can be read afterwards.
  wait(backend->close());
  return identity.find("endpoint_id")->as_string();
}

// The commands the scripted library was sent, each parsed.
std::vector<Value> sentCommands(FakeConnectivity& library) {
  // The report holds each command as a JSON text under "text", so every entry is parsed a second
  // time. The order of the report is kept, and tests rely on it.
  std::vector<Value> sent;
  const Value report = library.report();
  for (const Value& command : report.find("commands")->as_array()) sent.push_back(json(command.find("text")->as_string()));
  return sent;
}

// A transport opener has to yield the base type, so the concrete pointer is awaited here and then
// converted. Both references are used after the coroutine may have suspended, so the backend and
// the bindings must outlive the task.
QCoro::Task<std::unique_ptr<DeviceTransport>> openNative(NotebookBackend& backend, ConnectivityBindings& bindings) {
  std::unique_ptr<NativeDeviceTransport> opened = co_await NativeDeviceTransport::open(backend, bindings);
  co_return std::unique_ptr<DeviceTransport>(std::move(opened));
}

// A workspace selector that finishes without adopting anything. The sign-in therefore stays open
// until the test itself adopts or detaches it.
QCoro::Task<> selectNoWorkspace(zelvan::ui::DeviceSyncService*, Value) { co_return; }

// A poll document of a workspace sign-in that waits for `workspace`.
std::string awaitingWorkspace(const Value& workspace) {
  // The document is returned as text because the "poll" list of a script holds its documents as
  // strings, one string for each poll.
  Value status = json(R"({"phase":"awaiting_workspace"})");
  status.set("workspace", workspace);
  Value document = json(R"({"requests":[]})");
  document.set("status", status);
  return text(document);
}

// The adoption commands the scripted library was sent, as texts.
std::vector<std::string> adoptions(FakeConnectivity& library) {
  // Reads "action" from each command unchecked, so this relies on every logged command carrying
  // one as a string.
  std::vector<std::string> found;
  for (const Value& sent : sentCommands(library)) {
    if (sent.find("action")->as_string() == "adopt_browser_login") found.push_back(text(sent));
  }
  return found;
}

}  // namespace device_sync_engine_fixture

using namespace device_sync_engine_fixture;

// Each test builds its own bindings, notebook root and fake clock. The end of each test has a
// fixed order: shut the connection down, destroy it, then close the backend, because the
// connection works through a plain reference to the engine.
class DeviceSyncEngineTest : public QObject {
  Q_OBJECT

 private slots:
  // The session goes through the engine twice, saved and then loaded, before the connection
  // starts. The loaded form is what the resume command is compared with.
  void aStoredSessionIsResumedAsTheEngineLoadsIt() {
    FakeConnectivity library(QStringLiteral(ZELVAN_FAKE_CONNECTIVITY));
    // An empty script is enough, since this test looks at the commands that were sent and not at
    // scripted answers.
    library.configure(Value::object());
    NativeBindings native({QStringLiteral(ZELVAN_REAL_NOTEBOOK), QStringLiteral(ZELVAN_FAKE_CONNECTIVITY)});
    ConnectivityBindings connectivity(native);
    QTemporaryDir root;
    std::shared_ptr<NotebookBackend> backend =
        wait(NotebookBackend::open(root.path(), desktop_testing::randomNotebookKey(), native));

    // The session has to name this notebook's own endpoint. The notebook is opened with a random
    // key, so the id is asked from the engine instead of being written into the test.
    const Value identity = wait(backend->call(json(R"({"op":"peers","command":{"op":"identity"}})")));
    desktop_testing::saveAccountSession(
        *backend, desktop_testing::accountSession("5f0c8a52-3b55-4e8e-9d3c-1f2e3d4c5b6a",
                                                  "7c9e6679-7425-40de-944b-e07fc1f90ae7",
                                                  identity.find("endpoint_id")->as_string()));
    // The expectation is taken from the engine and not from the value passed to the save, so any
    // change the engine makes while storing is part of it. The object check stops the test if
    // nothing was stored.
    const Value loaded = wait(backend->call(sessionCommand("load")));
    QVERIFY(loaded.is_object());

    channel::FakeClock clock;
    NotebookBackend& engine = *backend;
    // The opener holds references only. They stay valid because the backend and the bindings are
    // still alive when the connection is destroyed.
    DeviceSync::TransportOpener opener = [&engine, &connectivity]() { return openNative(engine, connectivity); };
    auto sync = std::make_unique<DeviceSync>(engine, std::move(opener), DeviceSync::Callbacks{}, clock);
    wait(sync->initialize(Value::object(), true));
    QVERIFY(!sync->message());
    QCOMPARE(sync->endpointId().toStdString(), identity.find("endpoint_id")->as_string());

    // The untouched command text is collected, not the parsed value, so the comparison below
    // covers exactly what was sent.
    std::vector<std::string> resumes;
    const Value report = library.report();
    for (const Value& command : report.find("commands")->as_array()) {
      const Value sent = json(command.find("text")->as_string());
      if (sent.find("action")->as_string() == "resume") resumes.push_back(command.find("text")->as_string());
    }
    // Comparing the whole list also proves that there was a single resume; a second one would fail
    // here.
    QCOMPARE(resumes, std::vector<std::string>{R"({"action":"resume","session":)" + text(loaded) + "}"});
    wait(sync->shutdown());
    sync.reset();
    wait(backend->close());
  }

  // An approved peer's record request reaches the engine and its answer
  // goes back; a handed-over session is stored in the notebook root.
  void anApprovedPeerIsAnsweredAndTheSessionStored() {
    FakeConnectivity library(QStringLiteral(ZELVAN_FAKE_CONNECTIVITY));
    NativeBindings native({QStringLiteral(ZELVAN_REAL_NOTEBOOK), QStringLiteral(ZELVAN_FAKE_CONNECTIVITY)});
    ConnectivityBindings connectivity(native);
    // The peer needs a real endpoint id, which a second, short-lived notebook supplies.
    const std::string peerEndpoint = otherEndpoint(native);
    QTemporaryDir root;
    std::shared_ptr<NotebookBackend> backend =
        wait(NotebookBackend::open(root.path(), desktop_testing::randomNotebookKey(), native));
    const std::string ownEndpoint =
        wait(backend->call(json(R"({"op":"peers","command":{"op":"identity"}})"))).find("endpoint_id")->as_string();
    const std::string account = "5f0c8a52-3b55-4e8e-9d3c-1f2e3d4c5b6a";
    const std::string ownDevice = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    const std::string peerDevice = "0b7e2f4c-5d1a-4c3b-9e8f-6a5b4c3d2e1f";
    // The same three ids identify the peer in the approval, in the device list and in the request.
    // If one of them differed between these places, the request would no longer come from the
    // approved peer.
    Value peer = Value::object();
    peer.set("account_id", account);
    peer.set("device_id", peerDevice);
    peer.set("endpoint_id", peerEndpoint);
    // The decision is a copy, so "name" and "approved" do not leak into the bare peer that the
    // request carries later.
    Value decision = peer;
    decision.set("name", "Laptop");
    decision.set("approved", true);
    Value decide = json(R"({"op":"peers","command":{"op":"decide"}})");
    decide.find("command")->set("peer", decision);
    // The approval is stored before the connection is created, so it is already in the engine when
    // the request arrives.
    wait(backend->call(decide));

    Value devices = Value::array();
    // The account lists both devices, this one and the peer, neither of them revoked.
    for (const auto& [id, endpoint] : {std::pair{ownDevice, ownEndpoint}, std::pair{peerDevice, peerEndpoint}}) {
      Value entry = json(R"({"name":"Device","platform":"linux","revoked":false,"revocation_generation":0})");
      entry.set("id", id);
      entry.set("endpoint_id", endpoint);
      devices.push(std::move(entry));
    }
    Value status = json(R"({"phase":"online","active":true,"trust_pending":false})");
    status.set("account_id", account);
    status.set("device_id", ownDevice);
    status.set("devices", devices);
    const Value session = desktop_testing::accountSession(account, ownDevice, ownEndpoint);
    Value request = json(R"({"id":"r1","command":{"action":"inventory","after":0}})");
    request.set("peer", peer);
    // One poll document carries both pieces of work: the session under id 5 and the request "r1".
    // The expected commands below answer exactly these two ids.
    Value poll = json(R"({"session":{"id":5}})");
    poll.set("status", status);
    poll.set("requests", Value::array());
    poll.find("requests")->push(request);
    poll.find("session")->set("value", session);
    Value polls = Value::array();
    // A poll document is scripted as text, so the finished value is written out before it is
    // pushed.
    polls.push(text(poll));
    Value script = Value::object();
    script.set("poll", std::move(polls));
    library.configure(script);

    channel::FakeClock clock;
    NotebookBackend& engine = *backend;
    DeviceSync::TransportOpener opener = [&engine, &connectivity]() { return openNative(engine, connectivity); };
    auto sync = std::make_unique<DeviceSync>(engine, std::move(opener), DeviceSync::Callbacks{}, clock);
    wait(sync->initialize(Value::object(), true));
    wait(sync->ensureTransport());
    wait(sync->poll());
    QVERIFY(!sync->message());

    // The engine is asked the same question directly, with the same peer and command. Its answer
    // serves as the expected reply, so the test does not depend on the contents of an inventory.
    Value direct = json(R"({"op":"direct"})");
    direct.set("peer", peer);
    direct.set("command", *request.find("command"));
    const Value answer = wait(backend->call(direct));
    std::vector<std::string> answers;
    for (const Value& sent : sentCommands(library)) {
      const std::string action = sent.find("action")->as_string();
      // Other commands of the connection are left out, so only the two answers and their order are
      // checked.
      if (action == "reply" || action == "session_saved") answers.push_back(text(sent));
    }
    // The session is confirmed before the request is answered, although both came in the same
    // document.
    QCOMPARE(answers, (std::vector<std::string>{R"({"action":"session_saved","id":5})",
                                                R"({"action":"reply","id":"r1","reply":)" + text(answer) + "}"}));
    QVERIFY(QFile::exists(root.filePath("account-session.enc")));
    // The file alone proves only that something was written; loading it through the engine shows
    // that the session can be read back.
    const Value stored = wait(backend->call(sessionCommand("load")));
    QCOMPARE(stored.find("account_id")->as_string(), account);
    wait(sync->shutdown());
    sync.reset();
    wait(backend->close());
  }

  // The stand-in under the library's own name plays its script file and
  // logs every command.
  void theScriptedLibraryPlaysItsFile() {
    QTemporaryDir folder;
    const QString scriptPath = folder.filePath("script.json");
    const QString logPath = folder.filePath("commands.log");
    Value polls = Value::array();
    polls.push(text(json(R"({"status":{"phase":"online","records_revision":3},"requests":[]})")));
    Value script = Value::object();
    script.set("poll", std::move(polls));
    // The log path travels inside the script, which is how the library learns where to write its
    // commands.
    script.set("log", logPath.toStdString());
    QFile file(scriptPath);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::fromStdString(text(script)));
    // Closing writes out buffered data, so the script is complete on disk before the library is
    // opened.
    file.close();
    // The path is passed through the process environment and is set before the bindings are
    // created. It stays set for the rest of the process.
    qputenv("QUADREL_FAKE_TRANSPORT_SCRIPT", QFile::encodeName(scriptPath));

    NativeBindings native({QStringLiteral(ZELVAN_REAL_NOTEBOOK), QStringLiteral(ZELVAN_FAKE_TRANSPORT)});
    ConnectivityBindings connectivity(native);
    QTemporaryDir root;
    std::shared_ptr<NotebookBackend> backend =
        wait(NotebookBackend::open(root.path(), desktop_testing::randomNotebookKey(), native));
    channel::FakeClock clock;
    NotebookBackend& engine = *backend;
    DeviceSync::TransportOpener opener = [&engine, &connectivity]() { return openNative(engine, connectivity); };
    int synced = 0;
    DeviceSync::Callbacks callbacks;
    // Counts the callback instead of setting a flag, so a repeated call would show as well.
    callbacks.synced = [&synced]() { synced += 1; };
    auto sync = std::make_unique<DeviceSync>(engine, std::move(opener), std::move(callbacks), clock);
    wait(sync->initialize(Value::object(), true));
    wait(sync->ensureTransport());
    wait(sync->poll());
    QCOMPARE(text(sync->status()), std::string(R"({"phase":"online","records_revision":3})"));
    // The callback follows the new records revision after a delay on the fake clock. Advancing by
    // exactly that delay is enough for one call, without real waiting.
    clock.advance(std::chrono::milliseconds(DeviceSync::kRecordsDelayMs));
    QCOMPARE(synced, 1);

    std::vector<std::string> actions;
    for (const Value& entry : desktop_testing::loggedEntries(logPath)) {
      actions.push_back(json(entry.find("text")->as_string()).find("action")->as_string());
    }
    // This notebook has no stored session, so the complete log is the preferences followed by the
    // approvals, with no resume.
    QCOMPARE(actions, (std::vector<std::string>{"preferences", "approvals"}));
    wait(sync->shutdown());
    sync.reset();
    wait(backend->close());
  }
  // A finished workspace sign-in is adopted by the same connection, or
  // detached and adopted by another notebook's connection, which closes
  // the detached handle once.
  void aWorkspaceSignInIsHandedOver() {
    FakeConnectivity library(QStringLiteral(ZELVAN_FAKE_CONNECTIVITY));
    NativeBindings native({QStringLiteral(ZELVAN_REAL_NOTEBOOK), QStringLiteral(ZELVAN_FAKE_CONNECTIVITY)});
    ConnectivityBindings connectivity(native);
    QTemporaryDir root;
    std::shared_ptr<NotebookBackend> backend =
        wait(NotebookBackend::open(root.path(), desktop_testing::randomNotebookKey(), native));
    NotebookBackend& engine = *backend;
    channel::FakeClock clock;
    Value workspace = json(R"({"id":"W1","account_id":"A"})");
    workspace.set("service", "https:/" "/acct.test/");
    // Each call makes a separate connection over the same engine, bindings and clock. The selector
    // is set before the connection is initialized, so no sign-in can be reported without one.
    const auto connection = [&]() {
      DeviceSync::TransportOpener opener = [&engine, &connectivity]() { return openNative(engine, connectivity); };
      auto sync = std::make_unique<DeviceSync>(engine, std::move(opener), DeviceSync::Callbacks{}, clock);
      sync->setWorkspaceSelector(&selectNoWorkspace);
      wait(sync->initialize(Value::object(), false));
      return sync;
    };
    // Gives the native handle as decimal text. Obtaining the transport is not a const operation,
    // hence the const_cast; a transport of another type would make the reference cast throw.
    const auto handle = [](const DeviceSync& sync) {
      return std::to_string(dynamic_cast<const NativeDeviceTransport&>(*wait(const_cast<DeviceSync&>(sync).ensureTransport())).handle());
    };
    // Builds the expected adoption text. The source is parsed back into a number, so a handle of
    // "7" is written as 7 and not as a string.
    const auto adoption = [&workspace](const std::string& source) {
      Value expected = json(R"({"action":"adopt_browser_login"})");
      expected.set("source", json(source));
      for (const char* key : {"id", "account_id", "service"}) expected.set(key, *workspace.find(key));
      return text(expected);
    };

    Value script = Value::object();
    script.set("poll", json("[]"));
    // Two equal documents are needed, one for the poll of the first connection and one for the
    // poll of the source; the target is never polled explicitly.
    script.find("poll")->push(awaitingWorkspace(workspace));
    script.find("poll")->push(awaitingWorkspace(workspace));
    library.configure(script);

    std::unique_ptr<DeviceSync> same = connection();
    const std::string own = handle(*same);
    wait(same->poll());
    // The connection is its own source here, so the command has to name its own handle.
    wait(same->adoptBrowserLogin(same.get(), workspace));
    QCOMPARE(adoptions(library), std::vector<std::string>{adoption(own)});
    // The scripted poll said "awaiting_workspace", so the new phase comes from the adoption itself
    // and not from another poll.
    QCOMPARE(same->status().find("phase")->as_string(), std::string("exchanging"));

    std::unique_ptr<DeviceSync> source = connection();
    const std::string detached = handle(*source);
    wait(source->poll());
    // Detaching takes the sign-in out of the source connection as an object of its own, which the
    // target can adopt by its handle.
    std::unique_ptr<zelvan::ui::AccountWorkspaceLogin> login = wait(source->detachBrowserLogin(workspace));
    std::unique_ptr<DeviceSync> target = connection();
    const std::string adopting = handle(*target);
    wait(target->adoptWorkspaceLogin(*login));
    // Closing the login after its adoption must not close the handle a second time; the count
    // below checks this.
    login->close();
    const std::vector<std::string> sent = adoptions(library);
    // The log still holds the adoption of the first connection, so only the last entry belongs to
    // the target.
    QCOMPARE(sent.back(), adoption(detached));
    QCOMPARE(target->status().find("phase")->as_string(), std::string("exchanging"));
    int closings = 0;
    const Value report = library.report();
    for (const Value& closed : report.find("closed")->as_array()) {
      // Handles are compared as text, because the detached one was kept in that form.
      if (text(closed) == detached) closings += 1;
    }
    QCOMPARE(closings, 1);
    // If both connections shared one handle, the adoption and closing checks would not tell them
    // apart.
    QVERIFY(adopting != detached);

    // All three connections use the one engine, so each is shut down and destroyed before the
    // backend closes.
    for (DeviceSync* sync : {same.get(), source.get(), target.get()}) wait(sync->shutdown());
    same.reset();
    source.reset();
    target.reset();
    wait(backend->close());
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(DeviceSyncEngineTest)
#include "device_sync_engine_test.moc"
