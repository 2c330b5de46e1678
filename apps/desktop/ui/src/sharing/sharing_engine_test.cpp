// The sharing page over the real device connection, the scripted
// connectivity library and the real engine: the requests travel as the
// connection's "sharing" commands, their answers come back through the
// poll's "sharing_operation" and are acknowledged, and a confirmed
// invitation becomes the engine's own sharing grant.
#include <QCoreApplication>
#include <QDialog>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devices/device_sync.h"
#include "engine/backend.h"
#include "engine/connectivity_bindings.h"
#include "event_pump.h"
#include "fake_connectivity/fake_connectivity_control.h"
#include "json/write.h"
#include "qt_test.h"
#include "session_helpers.h"
#include "sharing/sharing_screen.h"
#include "task_wait.h"
#include "test_json.h"
#include "widget_lookup.h"

using core::json::Value;
using desktop_testing::json;
using desktop_testing::named;
using zelvan::testing::FakeConnectivity;
using zelvan::testing::wait;
using zelvan::ui::DeviceSync;
using zelvan::ui::DeviceTransport;
using zelvan::ui::NativeBindings;
using zelvan::ui::NativeDeviceTransport;
using zelvan::ui::NotebookBackend;
using zelvan::ui::SharingScreen;

namespace sharing_engine_fixture {

// The account and device ids go into both the polled status and the saved session, so the
// connection and the engine describe the same signed-in device.
const std::string kAccount = "5f0c8a52-3b55-4e8e-9d3c-1f2e3d4c5b6a";
const std::string kDevice = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kShare = "3d6f0a1e-8b2c-4d5e-9f70-112233445566";
// The page takes an invitation link only from the origin of its website, so the scripted reply
// builds its link from this same constant.
const QString kSite = QStringLiteral("https:") + QStringLiteral("/") + QStringLiteral("/accounts.example.com");
const QString kInvitePath = QStringLiteral("/s/invitationtokeninvitationtoken");

// Comparing written text instead of single members pins a whole request: one extra or missing
// member changes the text and fails the test.
std::string written(const Value& value) { return *core::json::write(value); }

// Hands the concrete transport over as the base type that the sync's opener returns. Both
// parameters are references used by a coroutine, so the backend and the bindings must outlive the
// task.
QCoro::Task<std::unique_ptr<DeviceTransport>> openSharingTransport(NotebookBackend& backend,
                                                                  zelvan::ui::ConnectivityBindings& bindings) {
  std::unique_ptr<NativeDeviceTransport> opened = co_await NativeDeviceTransport::open(backend, bindings);
  co_return std::unique_ptr<DeviceTransport>(std::move(opened));
}

Value onlineStatus() {
  Value status = json(R"({"phase":"online","active":true,"trust_pending":false})");
  status.set("account_id", kAccount);
  status.set("device_id", kDevice);
  return status;
}

// Polls that keep the account online; with `value`, each also reports the
// sharing operation `id` as done with that value.
void scriptPolls(FakeConnectivity& library, std::optional<Value> value = std::nullopt, std::int64_t id = 0) {
  Value status = onlineStatus();
  if (value) {
    // The id has to be the one the connection gave its request. In this test the list, the rules
    // and the create request go out in that order as 1, 2 and 3.
    Value operation = Value::object();
    operation.set("id", id);
    operation.set("phase", "done");
    operation.set("value", *value);
    status.set("sharing_operation", operation);
  }
  Value document = Value::object();
  document.set("status", status);
  document.set("requests", Value::array());
  Value polls = Value::array();
  // The same document is queued 400 times, so a wait that spans many polls keeps getting the same
  // status and the same operation result.
  for (int copy = 0; copy < 400; ++copy) polls.push(written(document));
  Value script = Value::object();
  script.set("poll", std::move(polls));
  library.configure(script);
}

// The commands the library was sent since its last script, parsed.
std::vector<Value> sentTo(FakeConnectivity& library) {
  std::vector<Value> sent;
  const Value report = library.report();
  for (const Value& command : report.find("commands")->as_array()) sent.push_back(json(command.find("text")->as_string()));
  return sent;
}

// Separates the "sharing" requests from their "sharing_done" acknowledgements and from other
// commands. Since a new script starts a new record, index 0 is the first match of the current step
// and not of the whole test.
std::vector<Value> sentWith(FakeConnectivity& library, std::string_view action) {
  std::vector<Value> found;
  for (Value& command : sentTo(library)) {
    if (command.find("action")->as_string() == action) found.push_back(std::move(command));
  }
  return found;
}

bool driveUntil(channel::FakeClock& clock, const std::function<bool()>& done) {
  return desktop_testing::advanceUntil(clock, done, std::chrono::milliseconds(5));
}

// A finished dialog can remain a child of the page until the event loop deletes it, so being found
// is not enough: the dialog must also be visible.
QDialog* shownDialog(QWidget* screen) {
  for (QDialog* dialog : screen->findChildren<QDialog*>()) {
    if (dialog->isVisible()) return dialog;
  }
  return nullptr;
}

// The endpoint id is left out here; the caller adds the one that the engine reports before it
// saves the session.
Value sessionSave() {
  Value session = json(R"({"certificate":""})");
  session.set("url", "https:/" "/acct.test/");
  session.set("token", std::string(40, 'k'));
  session.set("account_id", kAccount);
  session.set("device_id", kDevice);
  session.set("refresh", json(R"({"token":"rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr","access_expires_at_ms":1,)"
                              R"("refresh_expires_at_ms":2,"spent":false})"));
  return session;
}

}  // namespace sharing_engine_fixture

using namespace sharing_engine_fixture;

// One scenario whose steps build on each other: the request numbers, the created note and the
// scripted replies carry over from step to step, so a step cannot be moved or dropped alone.
class SharingEngineTest : public QObject {
  Q_OBJECT

 private slots:
  void anInvitationTravelsThroughTheConnectionAndIsAuthorizedInTheEngine() {
    FakeConnectivity library(QStringLiteral(ZELVAN_FAKE_CONNECTIVITY));
    // The notebook library is the real one and the connectivity library is scripted, so the
    // authorization at the end is decided by the engine's own code.
    NativeBindings native({QStringLiteral(ZELVAN_REAL_NOTEBOOK), QStringLiteral(ZELVAN_FAKE_CONNECTIVITY)});
    zelvan::ui::ConnectivityBindings connectivity(native);
    QTemporaryDir root;
    std::shared_ptr<NotebookBackend> backend =
        wait(NotebookBackend::open(root.path(), desktop_testing::randomNotebookKey(), native));
    // The identity is read first because the session saved below carries the engine's own endpoint
    // id.
    const Value identity = wait(backend->call(json(R"({"op":"peers","command":{"op":"identity"}})")));
    Value session = sessionSave();
    session.set("endpoint_id", *identity.find("endpoint_id"));
    Value save = json(R"({"op":"account_session","command":{"action":"save"}})");
    save.find("command")->set("session", session);
    wait(backend->call(save));
    const Value created =
        wait(backend->call(json(R"({"op":"documents","command":{"op":"create","title":"Plan","now_ms":100}})")));
    const std::string note = created.find("id")->as_string();

    // Scripted before the transport is opened, so that the polls which follow already report the
    // account as online.
    scriptPolls(library);
    channel::FakeClock clock;
    NotebookBackend& engine = *backend;
    // The opener holds references, so the backend and the bindings must stay alive while the sync
    // may still open a transport.
    DeviceSync::TransportOpener opener = [&engine, &connectivity]() {
      return openSharingTransport(engine, connectivity);
    };
    auto sync = std::make_unique<DeviceSync>(engine, std::move(opener), DeviceSync::Callbacks{}, clock);
    wait(sync->initialize(Value::object(), true));
    wait(sync->ensureTransport());
    // The endpoint id is part of the identity the page compares. Were it still empty here, its
    // later arrival would count as a change of identity and make the page drop its state.
    QVERIFY(driveUntil(clock, [&]() { return sync->signedIn() && !sync->endpointId().isEmpty(); }));

    // Opening lists the shares through the connection.
    scriptPolls(library, json(R"({"shares":[]})"), 1);
    zelvan::ui::SharingScreenInputs inputs;
    inputs.resourceKind = QStringLiteral("note");
    inputs.resourceId = QString::fromStdString(note);
    inputs.allowInvite = true;
    inputs.website = []() { return kSite; };
    auto screen = std::make_unique<SharingScreen>(*sync, std::move(inputs), clock);
    screen->show();
    // The page starts its first load on the next turn of the event loop, so "not busy" is also
    // true before anything was sent. Waiting for the acknowledgement as well proves that the load
    // took place.
    QVERIFY(driveUntil(clock, [&]() { return !sentWith(library, "sharing_done").empty() && !screen->busy(); }));
    std::vector<Value> requests = sentWith(library, "sharing");
    // The empty list holds no live share of this account, so the page does not go on to ask for
    // the sharing rules.
    QCOMPARE(requests.size(), std::size_t(1));
    QCOMPARE(written(requests[0]),
             R"({"action":"sharing","id":1,"account_id":")" + kAccount + R"(","request":{"action":"list"}})");
    QCOMPARE(written(sentWith(library, "sharing_done")[0]), std::string(R"({"action":"sharing_done","id":1})"));
    QVERIFY(!screen->error());

    // The invitation: the rules, the dialog, then the request as typed.
    scriptPolls(library, json(R"({"accepted":true,"version":"v1","text":"Be kind."})"), 2);
    // The page trims the blanks around the address and keeps its letter case, as the create
    // request checked below shows.
    named<QLineEdit>(screen.get(), "Recipient email")->setText(" Bob@Example.com ");
    named(screen.get(), "Include audio and files")->click();
    named(screen.get(), "Invite to view")->click();
    QVERIFY(driveUntil(clock, [&]() { return shownDialog(screen.get()) != nullptr; }));
    QCOMPARE(shownDialog(screen.get())->windowTitle(), QStringLiteral("Invite to view?"));
    QCOMPARE(written(*sentWith(library, "sharing").at(0).find("request")), std::string(R"({"action":"rules"})"));

    // The rules were reported as accepted, so the dialog's button reads "Create invitation" and
    // the request below has no accepted_rules_version.
    Value share = json(R"({"state":"pending","resource_kind":"note","role":"viewer","generation":1,)"
                       R"("recipient_email":"bob@example.com","include_media":true})");
    share.set("id", kShare);
    share.set("owner_account", kAccount);
    share.set("publisher_device", kDevice);
    share.set("resource_id", note);
    Value reply = Value::object();
    reply.set("share", share);
    reply.set("invite_url", (kSite + kInvitePath).toStdString());
    // The answer is scripted before the click, so request 3 finds its result in the polls that
    // follow it.
    scriptPolls(library, reply, 3);
    named(shownDialog(screen.get()), "Create invitation")->click();
    // Waiting for either outcome ends the wait as soon as the page fails, and the next check then
    // reports the error.
    QVERIFY(driveUntil(clock, [&]() { return screen->invitationUrl().has_value() || screen->error().has_value(); }));
    QVERIFY(!screen->error());
    QCOMPARE(written(*sentWith(library, "sharing").at(0).find("request")),
             R"({"action":"create","resource_kind":"note","resource_id":")" + note +
                 R"(","recipient_email":"Bob@Example.com","include_media":true,"role":"viewer"})");
    QVERIFY(desktop_testing::shownTexts(screen.get())
                .contains("Invitation created. Send this link to the intended recipient."));
    QVERIFY(desktop_testing::shownTexts(screen.get()).contains(kSite + kInvitePath));

    // The engine holds the grant as mirrored: the same share for another
    // recipient is refused, the same one again accepted.
    Value again = json(R"({"op":"sharing","command":{"action":"authorize","resource_kind":"note",)"
                       R"("recipient_email":"Bob@Example.com","include_media":true}})");
    again.find("command")->set("share_id", kShare);
    again.find("command")->set("resource_id", note);
    QCOMPARE(written(wait(backend->call(again))), std::string(R"({"authorized":true})"));
    // Nothing but the recipient differs from the call that was just accepted, so the refusal comes
    // from the recipient.
    again.find("command")->set("recipient_email", "eve@example.com");
    QVERIFY(zelvan::testing::failureOf(backend->call(again)).code() != QStringLiteral("no_failure"));

    // The page refers to the sync and the sync to the engine, so they are taken down in that
    // order, each before the object it uses.
    screen.reset();
    wait(sync->shutdown());
    sync.reset();
    wait(backend->close());
  }
};

ZELVAN_QT_TEST_MAIN(SharingEngineTest)
#include "sharing_engine_test.moc"
