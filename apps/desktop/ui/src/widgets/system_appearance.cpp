/*
 * Decides between light and dark from two sources: the portal's stated preference, kept in
 * portal_, and the palette while portal_ is empty. The constructor subscribes to the portal's
 * changes and sends one asynchronous read; until an answer comes, the palette decides. The reply
 * and later signals both go through fromColorScheme() into setPortal(), which tells listeners when
 * the outcome differs.
 */
#include "widgets/system_appearance.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

namespace zelvan::ui {

namespace system_appearance_parts {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kGroup = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");

// The portal nests the value in one or two variants.
QVariant unwrap(QVariant value) {
  while (value.userType() == qMetaTypeId<QDBusVariant>()) value = value.value<QDBusVariant>().variant();
  return value;
}

}  // namespace system_appearance_parts

DesktopAppearance::DesktopAppearance(QObject* parent) : SystemAppearance(parent) {
  using namespace system_appearance_parts;
  // Installed before the bus is checked, so that the palette is followed without a session bus
  // too.
  if (qApp) qApp->installEventFilter(this);
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  // The slot's argument type must be known before the first connection of
  // the process is made, or the connection is refused.
  qRegisterMetaType<QDBusVariant>();
  bus.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
              SLOT(settingChanged(QString, QString, QDBusVariant)));
  // Sent after subscribing, so that a change made while the read is under way is not missed.
  QDBusMessage read = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Read"));
  read << kGroup << kKey;
  // An error, or no reply within 2000 ms, leaves portal_ as it is. The watcher is a child of this
  // object, so a pending call ends with it.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(read, 2000), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
    QDBusPendingReply<QDBusVariant> reply = *call;
    if (!reply.isError()) setPortal(fromColorScheme(reply.argumentAt<0>().variant()));
    call->deleteLater();
  });
}

Brightness DesktopAppearance::brightness() const {
  if (portal_) return *portal_;
  const QColor window = QGuiApplication::palette().color(QPalette::Window);
  // Lightness runs from 0 to 255: 127 is dark, 128 is light.
  return window.lightness() < 128 ? Brightness::dark : Brightness::light;
}

std::optional<Brightness> DesktopAppearance::fromColorScheme(const QVariant& value) {
  const QVariant scheme = system_appearance_parts::unwrap(value);
  bool ok = false;
  const uint number = scheme.toUInt(&ok);
  if (!ok) return std::nullopt;
  if (number == 1) return Brightness::dark;
  if (number == 2) return Brightness::light;
  return std::nullopt;
}

void DesktopAppearance::settingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
  if (group == system_appearance_parts::kGroup && key == system_appearance_parts::kKey)
    setPortal(fromColorScheme(value.variant()));
}

bool DesktopAppearance::eventFilter(QObject* watched, QEvent* event) {
  // With a preference from the portal, a new palette cannot alter the outcome.
  if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange && !portal_) emit changed();
  return false;
}

void DesktopAppearance::setPortal(std::optional<Brightness> portal) {
  // Compares outcomes, not portal_ itself: going from no preference to dark over a dark palette
  // emits nothing.
  const Brightness before = brightness();
  portal_ = portal;
  if (brightness() != before) emit changed();
}

}  // namespace zelvan::ui
