// The devices page: the account's state, signing in and out, the sync and
// keep-on-device switches, pairing a new device, and the account's devices
// with the sharing and access controls of each. It keeps nothing of its
// own: every change the device connection tells redraws it from the
// connection's values, and every control calls the connection.
//
// `DevicesPages` is the stack it lives in: the devices page, and above it
// the drive connections page or the sharing page it opens.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QStackedWidget>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "channel/src/clock.h"
#include "json/value.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace zelvan::ui {

class AccountControls;
class CloudConnectionsScreen;
class DevicePairing;
class DeviceSync;
class DeviceSyncService;
class LifecycleSource;
class Pairing;
class Switch;

// A question with its cancel and confirm buttons: true for confirm; a
// dialog closed otherwise answers as cancel.
using DevicesAsk =
    std::function<QCoro::Task<bool>(QString title, QString text, QString cancel, QString confirm)>;

struct DevicesScreenInputs {
  DeviceSync* sync = nullptr;
  DevicePairing* pairing = nullptr;
  channel::Clock* clock = nullptr;
  // The account-settings form: its own title, the sharing entry and the
  // drive connections in the page.
  bool accountMode = false;
  // None: the system's dialog.
  DevicesAsk ask;
  // Opens the pairing sheet; none: the system's pairing dialog.
  std::function<QCoro::Task<>(QWidget* parent, DevicePairing& pairing)> showPairing;
  // Told to the embedded drive connections; none: the toolkit's.
  LifecycleSource* lifecycle = nullptr;
};

class DevicesScreen final : public QWidget {
  Q_OBJECT

 public:
  static inline const QString kRefresh = QStringLiteral("Refresh devices");

  explicit DevicesScreen(DevicesScreenInputs inputs, QWidget* parent = nullptr);
  ~DevicesScreen() override;

  // The heading: where the account stands.
  QString accountStatus() const;
  // The sync line of a device's card.
  QString syncStatus(const core::json::Value& device) const;
  // The sync state towards an approved peer.
  QString peerSyncStatus(const core::json::Value& device) const;
  // Asks, then grants sharing with the device while nothing changed.
  QCoro::Task<> allowSharing(core::json::Value device);
  // Asks, then revokes (true) or restores (false) the device's access.
  QCoro::Task<> changeAccess(core::json::Value device, bool revoke);
  // The page shows another connection from now on; what was asked of the
  // old one grants nothing.
  void rebind(DeviceSync& sync, DevicePairing* pairing);

  DeviceSync& sync() const { return *inputs_.sync; }
  CloudConnectionsScreen* driveConnections() const { return drive_; }

 signals:
  // "Encrypted drive sync" was pressed.
  void driveSyncRequested();
  // "Sharing & invitations" was pressed.
  void sharingRequested();

 private:
  // What a device's card shows: `parts` names the controls it has, the
  // rest their texts and whether they can be pressed.
  struct DeviceCardShown {
    QString id;
    bool own = false;
    bool revoked = false;
    QString parts;
    QString title;
    QString line;
    QString peer;
    QString error;
    // The approved device's line on what sharing needs.
    bool hint = false;
    bool allowEnabled = false;
    bool accessEnabled = false;
  };
  // A device's card as shown, and the device it was drawn from.
  struct DeviceRow {
    core::json::Value device;
    QString id;
    QString parts;
    QPointer<QWidget> card;
    QLabel* title = nullptr;
    QLabel* line = nullptr;
    QLabel* peer = nullptr;
    QLabel* hint = nullptr;
    QPushButton* allow = nullptr;
    QPushButton* access = nullptr;
  };

  void build();
  void redraw();
  // The cards change in place while the same devices show the same parts;
  // otherwise the list is made again.
  void redrawDevices();
  DeviceCardShown cardShown(const core::json::Value& device, const core::json::Value& status) const;
  DeviceRow deviceCard(const core::json::Value& device, const DeviceCardShown& shown, QWidget* owner);
  // The device of the shown card with this id, as it was last drawn.
  const core::json::Value* shownDevice(const QString& id) const;
  QString syncStatus(const core::json::Value& device, const core::json::Value& status) const;
  QString peerSyncStatus(const core::json::Value& device, const core::json::Value& status) const;
  void setSwitches(std::optional<bool> keepLocal, std::optional<bool> sync);
  // A grant may still go ahead while the screen lives and shows the same
  // connection.
  static std::function<std::optional<bool>()> stillBound(QPointer<DevicesScreen> screen, DeviceSync* sync,
                                                         std::int64_t binding);

  DevicesScreenInputs inputs_;
  std::uint64_t listener_ = 0;
  // Raised on every rebinding: answers of dialogs asked before are dropped.
  std::int64_t binding_ = 0;
  QVBoxLayout* column_ = nullptr;
  QLabel* title_ = nullptr;
  QPushButton* refresh_ = nullptr;
  QLabel* heading_ = nullptr;
  AccountControls* account_ = nullptr;
  QWidget* notice_ = nullptr;
  QLabel* noticeTitle_ = nullptr;
  QPushButton* retry_ = nullptr;
  CloudConnectionsScreen* drive_ = nullptr;
  Switch* sync_ = nullptr;
  Switch* keep_ = nullptr;
  QLabel* recording_ = nullptr;
  QPushButton* pair_ = nullptr;
  QVBoxLayout* devices_ = nullptr;
  // The drawn list: none before the first drawing; signed out: no rows.
  std::optional<bool> listSignedIn_;
  std::vector<DeviceRow> rows_;
};

// The devices page with the pages it opens above it, each with a way back.
class DevicesPages final : public QStackedWidget {
  Q_OBJECT

 public:
  static inline const QString kSharingTitle = QStringLiteral("Sharing & invitations");

  explicit DevicesPages(DevicesScreenInputs inputs, QWidget* parent = nullptr);

  DevicesScreen& devices() const { return *devices_; }
  // The page above the devices page, or null.
  QWidget* opened() const { return opened_; }
  void openDriveSync();
  void openSharing();
  void back();

 private:
  void push(QWidget* page);

  DevicesScreenInputs inputs_;
  DevicesScreen* devices_ = nullptr;
  QPointer<QWidget> opened_;
};

// The devices page of the notebook's device connection and pairing in its
// stack; for a connection that is a stand-in, its account controls alone.
QWidget* devicesPanel(DeviceSyncService& devices, Pairing& pairing, channel::Clock& clock, bool accountMode,
                      QWidget* parent = nullptr);

}  // namespace zelvan::ui
