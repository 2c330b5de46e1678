// The home's Sharing page as its pages make it: for the real device
// connection only, with the invitation section for a note it may invite
// to, and for every share of the account without a resource.
#include <QTest>

#include "app/stand_in_services.h"
#include "home/destination_pages.h"
#include "qt_test.h"
#include "sharing/sharing_screen.h"
#include "testing/device_sync_rig.h"
#include "widget_lookup.h"

namespace sharing_pages_fixture {

// The page the home's maker gives for `inputs`, or null.
std::unique_ptr<QWidget> madePage(zelvan::ui::SharingPageInputs inputs) {
  zelvan::ui::HomePages pages;
  zelvan::ui::addDestinationPages(pages);
  return std::unique_ptr<QWidget>(pages.actions.sharingScreen(std::move(inputs), nullptr));
}

}  // namespace sharing_pages_fixture

using namespace sharing_pages_fixture;

class SharingPagesTest : public QObject {
  Q_OBJECT

 private slots:
  void theMakerFollowsWhatThePageIsOpenedFor_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("invitationsAllowed");
    QTest::addColumn<bool>("inviteShown");
    QTest::newRow("a note that may be shared") << "N1" << true << true;
    QTest::newRow("a note reached through a share") << "N1" << false << false;
    QTest::newRow("the whole account") << "" << true << false;
  }
  void theMakerFollowsWhatThePageIsOpenedFor() {
    QFETCH(QString, id);
    QFETCH(bool, invitationsAllowed);
    QFETCH(bool, inviteShown);
    device_sync_fixture::Rig rig;
    zelvan::ui::SharingPageInputs inputs;
    inputs.devices = rig.sync.get();
    inputs.kind = id.isEmpty() ? QString() : QStringLiteral("note");
    inputs.id = id;
    inputs.invitationsAllowed = invitationsAllowed;
    std::unique_ptr<QWidget> page = madePage(inputs);
    QVERIFY(qobject_cast<zelvan::ui::SharingScreen*>(page.get()) != nullptr);
    QCOMPARE(desktop_testing::named(page.get(), "Invite to view") != nullptr, inviteShown);
  }

  void noPageWithoutTheRealConnection() {
    zelvan::ui::StandInDeviceSync standIn(nullptr);
    zelvan::ui::SharingPageInputs inputs;
    inputs.devices = &standIn;
    QVERIFY(madePage(inputs) == nullptr);
  }
};

ZELVAN_QT_TEST_MAIN(SharingPagesTest)
#include "sharing_pages_test.moc"
