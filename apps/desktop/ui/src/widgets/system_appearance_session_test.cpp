/*
 * Runs DesktopAppearance over a real session bus, first against a fake portal in the same process,
 * then without one. The fake answers the constructor's read, and the test then emits setting
 * changes and checks the brightness after each awaited changed(). The steps depend on their order:
 * changed() comes when the outcome differs, so an awaited step has to flip the brightness the step
 * before it left.
 */
#include "widgets/system_appearance.h"

#include <QDBusConnection>
#include <QDBusVariant>
#include <QSignalSpy>
#include <QTest>

#include "qt_test.h"

using zelvan::ui::Brightness;
using zelvan::ui::DesktopAppearance;

namespace portal_fixture {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kGroup = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");

// The settings of a desktop portal, on a connection of its own to the
// session's bus, answering the colour scheme as the portal does: a variant
// in a variant.
class FakePortal final : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

 public:
  uint scheme = 1;

 public slots:
  QDBusVariant Read(const QString& group, const QString& key) {
    if (group != kGroup || key != kKey) return QDBusVariant(QVariant(QString()));
    return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant(scheme))));
  }

 signals:
  void SettingChanged(const QString& group, const QString& key, const QDBusVariant& value);
};

// A connection apart from sessionBus(), which the appearance uses, so the calls between them
// travel over the bus. Later calls with this name give the same connection.
QDBusConnection portalBus() {
  return QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("portal"));
}

bool waitForChange(DesktopAppearance& appearance) {
  // The spy may start after the emit or the constructor: their messages are handled once wait()
  // runs the event loop.
  QSignalSpy changes(&appearance, &DesktopAppearance::changed);
  return changes.wait(10000);
}

}  // namespace portal_fixture

using namespace portal_fixture;

class SystemAppearanceSessionTest : public QObject {
  Q_OBJECT

 private slots:
  void thePortalsSchemeIsFollowed() {
    FakePortal portal;
    QDBusConnection bus = portalBus();
    // Object and service must stand before the appearance is made, as its constructor sends its
    // single read.
    QVERIFY(bus.registerObject(kPath, &portal, QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
    QVERIFY(bus.registerService(kService));

    DesktopAppearance appearance;
    // Counts on a light palette, which the portal's 1 turns dark; the read is answered while this
    // waits.
    QVERIFY(waitForChange(appearance));
    QCOMPARE(appearance.brightness(), Brightness::dark);

    // One variant deep, where Read answers two deep: unwrap() has to take both.
    emit portal.SettingChanged(kGroup, kKey, QDBusVariant(QVariant(2u)));
    QVERIFY(waitForChange(appearance));
    QCOMPARE(appearance.brightness(), Brightness::light);

    // Another setting, then no preference: the palette decides again.
    emit portal.SettingChanged(kGroup, QStringLiteral("accent-color"), QDBusVariant(QVariant(1u)));
    emit portal.SettingChanged(kGroup, kKey, QDBusVariant(QVariant(1u)));
    QVERIFY(waitForChange(appearance));
    QCOMPARE(appearance.brightness(), Brightness::dark);
    emit portal.SettingChanged(kGroup, kKey, QDBusVariant(QVariant(0u)));
    QVERIFY(waitForChange(appearance));
    const bool darkPalette = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
    QCOMPARE(appearance.brightness(), darkPalette ? Brightness::dark : Brightness::light);

    // Frees the name, so that the next test does not find this portal.
    bus.unregisterService(kService);
    bus.unregisterObject(kPath);
  }

  void withoutAPortalThePaletteDecides() {
    // With a bus, the constructor goes past its early return and sends the read.
    QVERIFY(QDBusConnection::sessionBus().isConnected());
    DesktopAppearance appearance;
    const bool darkPalette = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
    // Checked before the event loop can deliver a reply, so portal_ is still empty.
    QCOMPARE(appearance.brightness(), darkPalette ? Brightness::dark : Brightness::light);
  }
};

ZELVAN_QT_TEST_MAIN(SystemAppearanceSessionTest)
#include "system_appearance_session_test.moc"
