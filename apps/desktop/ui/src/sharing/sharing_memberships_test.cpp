// The account's shares in memory: the status line of a note or notebook,
// lookups by share id, lists taken from the metadata channel, and an
// account change that empties the list at once.
#include <QTest>

#include "fake_device_sync.h"
#include "fake_notebook/task_wait.h"
#include "qt_test.h"
#include "sharing/sharing_memberships.h"
#include "test_json.h"

using core::json::Value;
using desktop_testing::FakeDeviceSync;
using desktop_testing::json;
using zelvan::ui::SharingClient;
using zelvan::ui::SharingMemberships;

namespace sharing_memberships_fixture {

// Fills in the members that the status line and the lookups compare. There is no owner_email, so
// ownerLabel() falls back to its general text unless a test adds one.
Value membershipShare(std::string_view id, std::string_view owner, std::string_view kind, std::string_view resource,
                      std::string_view state) {
  Value share = Value::object();
  share.set("id", std::string(id));
  share.set("owner_account", std::string(owner));
  share.set("resource_kind", std::string(kind));
  share.set("resource_id", std::string(resource));
  share.set("state", std::string(state));
  return share;
}

// A list of the account A: its notebook B1 shared, its note N1 invited,
// note N2's share ended, and a note of another account.
Value accountList() {
  Value reply = desktop_testing::shareList({membershipShare("S1", "A", "notebook", "B1", "active"),
                                membershipShare("S2", "A", "note", "N1", "pending"),
                                membershipShare("S3", "A", "note", "N2", "revoked"),
                                membershipShare("S4", "B", "note", "N3", "active")});
  // Index 3 is S4, which becomes the one share whose owner can be named by an address.
  reply.find("shares")->as_array()[3].set("owner_email", "b@example.com");
  return reply;
}

// Publishes as another request of the same connection would. The account is a parameter of its
// own, so a test can send a list under an account that is not signed in.
void publish(FakeDeviceSync& devices, std::string_view account, Value reply) {
  Value value = Value::object();
  value.set("account_id", std::string(account));
  value.set("shares", *reply.find("shares"));
  SharingClient::channel(devices)->publish(std::move(value));
}

}  // namespace sharing_memberships_fixture

using namespace sharing_memberships_fixture;

// The fake devices answer without a real wait: a prepared reply is applied before the constructor
// returns, and a held one while its latch is opened. The checks can therefore follow directly,
// with no event loop in between.
class SharingMembershipsTest : public QObject {
  Q_OBJECT

 private slots:
  void theStatusLineCountsOnlyTheAccountsLiveShares_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("notebook");  // empty: not given
    QTest::addColumn<QString>("expected");
    QTest::newRow("shared notebook") << "notebook" << "B1" << "" << SharingMemberships::kShared;
    // N9 is not in the list at all; it counts as shared solely because the caller names B1 as its
    // notebook. The next row asks for the same note without that id and gets "private".
    QTest::newRow("note in the shared notebook") << "note" << "N9" << "B1" << SharingMemberships::kShared;
    QTest::newRow("same note without its notebook") << "note" << "N9" << "" << SharingMemberships::kPrivate;
    QTest::newRow("invited note") << "note" << "N1" << "" << SharingMemberships::kPending;
    // Two shares match here, the active one of B1 and the pending one of N1, and the pending one
    // decides the text.
    QTest::newRow("invited note in the shared notebook") << "note" << "N1" << "B1" << SharingMemberships::kPending;
    QTest::newRow("ended share") << "note" << "N2" << "" << SharingMemberships::kPrivate;
    QTest::newRow("another account's share") << "note" << "N3" << "" << SharingMemberships::kPrivate;
    // The kind has to match along with the id: B1 is listed as a notebook, so a note with the same
    // id is private.
    QTest::newRow("a notebook id as a note") << "note" << "B1" << "" << SharingMemberships::kPrivate;
  }
  void theStatusLineCountsOnlyTheAccountsLiveShares() {
    QFETCH(QString, kind);
    QFETCH(QString, id);
    QFETCH(QString, notebook);
    QFETCH(QString, expected);
    FakeDeviceSync devices("A");
    devices.reply("list", accountList());
    SharingMemberships memberships(devices);
    // Checked first, because without a list the rows would compare against the "checking" or
    // "unknown" text instead.
    QVERIFY(memberships.loaded());
    const std::optional<QString> notebookId = notebook.isEmpty() ? std::nullopt : std::optional<QString>(notebook);
    QCOMPARE(memberships.label(kind, id, notebookId), expected);
  }

  void lookupsByShareId() {
    FakeDeviceSync devices("A");
    devices.reply("list", accountList());
    SharingMemberships memberships(devices);
    QVERIFY(memberships.ended("S3"));
    QVERIFY(!memberships.ended("S1"));
    // An id that is not in the list counts as "not ended", so a caller cannot take this answer as
    // proof that the share exists.
    QVERIFY(!memberships.ended("S404"));
    QVERIFY(!memberships.membership("S404"));
    QCOMPARE(memberships.ownerLabel("S4"), QStringLiteral("b@example.com"));
    // S1 belongs to the signed-in account itself, and the lookup still gives the general text,
    // since the share carries no address.
    QCOMPARE(memberships.ownerLabel("S1"), SharingMemberships::kAnotherAccount);
    QCOMPARE(memberships.ownerLabel("S404"), SharingMemberships::kAnotherAccount);
  }

  void beforeAListTheLineSaysWhetherOneIsComing() {
    FakeDeviceSync devices("A");
    zelvan::ui::Latch held;
    devices.hold("list", accountList(), held);
    SharingMemberships memberships(devices);
    // The held reply keeps the first load open, which is what separates "checking" from "unknown"
    // while there is no list.
    QVERIFY(memberships.loading());
    QCOMPARE(memberships.label("note", "N1"), SharingMemberships::kChecking);
    held.open();
    QCOMPARE(memberships.label("note", "N1"), SharingMemberships::kPending);

    FakeDeviceSync away("A");
    // Out of the foreground sharing is not available, so the constructor's load ends before it
    // sends a request and loading() stays false.
    away.setForeground(false);
    SharingMemberships idle(away);
    QVERIFY(away.requests.empty());
    QCOMPARE(idle.label("note", "N1"), SharingMemberships::kUnknown);
  }

  void listsPublishedOnTheChannelAreTakenForTheSameAccountOnly() {
    FakeDeviceSync devices("A");
    zelvan::ui::Latch held;
    devices.hold("list", desktop_testing::shareList({}), held);
    SharingMemberships memberships(devices);
    int told = 0;
    // Added after construction, so the notification at the start of the first load is not counted
    // and the numbers below belong to the published lists.
    memberships.addListener([&told]() { ++told; });
    publish(devices, "B", accountList());
    QVERIFY(!memberships.loaded());
    QCOMPARE(told, 0);
    publish(devices, "A", accountList());
    QVERIFY(memberships.loaded());
    // The published list is usable at once although the object's own request is still open;
    // opening the latch is what ends the loading state.
    QVERIFY(memberships.loading());
    QCOMPARE(memberships.shares().size(), std::size_t(4));
    QCOMPARE(told, 1);
    held.open();
    QVERIFY(!memberships.loading());
  }

  void anAccountChangeEmptiesTheListAndALaterChangeReloads() {
    FakeDeviceSync devices("A");
    devices.reply("list", accountList());
    SharingMemberships memberships(devices);
    QCOMPARE(devices.requests.size(), std::size_t(1));
    // Sharing is paused before the account changes. The sign-in then empties the list but cannot
    // start a load, which is why the request count stays at 1.
    devices.setKeepOnDevice(true);
    devices.signIn("C");
    QVERIFY(!memberships.loaded());
    QVERIFY(memberships.shares().empty());
    QCOMPARE(memberships.label("notebook", "B1"), SharingMemberships::kUnknown);
    QCOMPARE(devices.requests.size(), std::size_t(1));
    // Sharing comes back: a new list for the new account.
    devices.replies["list"].front().value = desktop_testing::shareList({membershipShare("S7", "C", "note", "N5", "active")});
    // Becoming available again is enough to start a load; the revision has not moved at this
    // point.
    devices.setKeepOnDevice(false);
    QCOMPARE(devices.requests.size(), std::size_t(2));
    QCOMPARE(memberships.label("note", "N5"), SharingMemberships::kShared);
    // A request that changed sharing moves the counter: one more list.
    devices.revision += 1;
    devices.changed();
    QCOMPARE(devices.requests.size(), std::size_t(3));
    // A notification with an unchanged revision and unchanged availability asks for nothing, so
    // the count stays at 3.
    devices.changed();
    QCOMPARE(devices.requests.size(), std::size_t(3));
  }

  void aListThatArrivesForAnotherAccountIsDropped() {
    FakeDeviceSync devices("A");
    zelvan::ui::Latch held;
    devices.hold("list", accountList(), held);
    SharingMemberships memberships(devices);
    // The change of account raises the generation while the list for A is still held, so that list
    // is dropped when the latch opens.
    devices.signIn("C");
    held.open();
    QVERIFY(!memberships.loaded());
    QVERIFY(memberships.shares().empty());
  }

  void aFailedRefreshKeepsThePreviousList() {
    FakeDeviceSync devices("A");
    devices.reply("list", accountList());
    SharingMemberships memberships(devices);
    // The prepared list is taken away first, so that the second request meets the failure.
    devices.replies["list"].clear();
    devices.fail("list", QStringLiteral("Account request failed"));
    // The wait ends normally because refresh() catches the failure itself; the four shares of the
    // first load must still be there.
    zelvan::testing::wait(memberships.refresh());
    QVERIFY(memberships.loaded());
    QVERIFY(!memberships.loading());
    QCOMPARE(memberships.shares().size(), std::size_t(4));
  }

  void nothingIsAppliedAfterDispose() {
    FakeDeviceSync devices("A");
    zelvan::ui::Latch held;
    devices.hold("list", accountList(), held);
    SharingMemberships memberships(devices);
    int told = 0;
    memberships.addListener([&told]() { ++told; });
    // After this, the three ways in are tried one by one: the held reply, a published list and a
    // moved revision. None may change the state, tell the listener or send a request beyond the
    // constructor's.
    memberships.dispose();
    held.open();
    publish(devices, "A", accountList());
    devices.revision += 1;
    devices.changed();
    QVERIFY(!memberships.loaded());
    QCOMPARE(told, 0);
    QCOMPARE(devices.requests.size(), std::size_t(1));
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(SharingMembershipsTest)
#include "sharing_memberships_test.moc"
