/*
 * Builds the account and devices page and the stack that opens one further page over it. State
 * flows one way: the device connection calls the screen's listener, redraw() copies the
 * connection's state into widgets that build() made, and device cards are rebuilt only when their
 * set or their layout changes. Clicks flow the other way, as detached coroutines that call the
 * connection and may finish after the screen has moved on. The counter binding_ grows on rebind
 * and on destruction, so a question asked under an earlier binding can be told from a current one.
 * build() has to run before redraw(), which writes to its widgets unchecked.
 */
#include "devices/devices_screen.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <optional>

#include "account/account_controls.h"
#include "devices/cloud_connections_screen.h"
#include "devices/device_pairing.h"
#include "devices/device_pairing_sheet.h"
#include "devices/device_sync.h"
#include "devices/device_sync_values.h"
#include "devices/sync_conflicts_screen.h"
#include "engine/lifetime.h"
#include "engine/waits.h"
#include "sharing/sharing_screen.h"
#include "widgets/controls.h"
#include "widgets/icons.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

// A missing member and one that is not a string both give an empty QString, so callers can join
// the result into titles and lines without checking it first.
QString deviceText(const Value& device, std::string_view key) {
  const Value* value = recordMember(device, key);
  return value != nullptr && value->is_string() ? QString::fromStdString(value->as_string()) : QString();
}

QPushButton* deviceButton(const QString& text, const char* kind, QWidget* owner) {
  QPushButton* button = themedButton(text, kind, owner);
  button->setAccessibleName(text);
  return button;
}

QLabel* errorLine(const QString& text, QWidget* owner) {
  QLabel* label = wrappedLabel(text, nullptr, owner);
  label->setProperty("tone", QStringLiteral("error"));
  return label;
}

// Asks the connection for a refresh, or a retry of an unavailable
// connection; a refused request shows in the next poll's status.
void askRefresh(DeviceSync& sync, bool retry) {
  // This runs inside clicked handlers, and Qt does not support exceptions that pass through signal
  // delivery, so a std::exception has to end here.
  try {
    if (retry) {
      sync.retryConnection();
    } else {
      sync.refresh();
    }
  } catch (const std::exception&) {
    logCaught();
  }
}

// The question is taken by value so that the coroutine frame owns its texts while the dialog is
// open. A dialog that ends without an answer counts as a refusal.
QCoro::Task<bool> askInDialog(QWidget* parent, VersionQuestion question) {
  const std::optional<bool> answer = co_await askWithDialog(parent, std::move(question));
  co_return answer.value_or(false);
}

// An empty optional stands for the switch the user did not touch. The redraw comes after the wait,
// so the switches then show what the connection holds rather than what was clicked.
QCoro::Task<> applyPreferences(DeviceSync* sync, std::optional<bool> keepLocal, std::optional<bool> syncOn,
                               std::function<void()> redraw) {
  co_await sync->setPreferences(keepLocal, syncOn);
  redraw();
}

}  // namespace

// inputs.sync must not be null, because build() reads it at once. Hooks left empty get their
// defaults before build() connects anything to them.
DevicesScreen::DevicesScreen(DevicesScreenInputs inputs, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)) {
  setObjectName(QStringLiteral("devicesScreen"));
  if (!inputs_.ask) {
    // The third argument, the cancel label, is dropped here: the dialog's question is filled with
    // a title, a text and a confirm label only.
    inputs_.ask = [this](QString title, QString text, QString, QString confirm) {
      VersionQuestion question;
      question.title = std::move(title);
      question.text = std::move(text);
      question.confirm = std::move(confirm);
      return askInDialog(this, std::move(question));
    };
  }
  if (!inputs_.showPairing) inputs_.showPairing = showDevicePairing;
  // build() relies on this layout being the widget's own and a QVBoxLayout; it fetches it again
  // through layout() and casts it.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  build();
}

// Raising binding_ makes the checks of waiting questions fail while this destructor is still
// running, before QWidget's own teardown clears the QPointers. The connection must still exist
// here, since the listener is taken off it.
DevicesScreen::~DevicesScreen() {
  ++binding_;
  inputs_.sync->removeListener(listener_);
}

// Moves the screen to another connection by replacing the whole page. A call with the connection
// already shown returns at once and leaves the pairing as it was.
void DevicesScreen::rebind(DeviceSync& sync, DevicePairing* pairing) {
  if (&sync == inputs_.sync) return;
  ++binding_;
  // The listener id belongs to the old connection, so it is removed before inputs_.sync is
  // replaced.
  inputs_.sync->removeListener(listener_);
  inputs_.sync = &sync;
  inputs_.pairing = pairing;
  clearLayout(layout());
  build();
}

// Puts everything into one child widget, so that rebind() can clear the outer layout and call this
// again. Widgets are created with empty texts where the text depends on state; the redraw() at the
// end fills them in.
void DevicesScreen::build() {
  auto* outer = static_cast<QVBoxLayout*>(layout());
  auto* page = new QWidget(this);
  auto* pageColumn = new QVBoxLayout(page);
  pageColumn->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(page);

  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(pageSides(page));
  title_ = new ElidedLabel(QString(), page);
  title_->setProperty("textStyle", QStringLiteral("title"));
  bar->addWidget(title_, 1);
  refresh_ = flatIconButton(Icon::refresh, kRefresh, page);
  connect(refresh_, &QPushButton::clicked, this, [this] { askRefresh(*inputs_.sync, false); });
  bar->addWidget(refresh_);
  pageColumn->addLayout(bar);

  auto* area = new QWidget(page);
  column_ = scrollingColumn(area);
  column_->setAlignment(Qt::AlignTop);
  pageColumn->addWidget(area, 1);
  QWidget* body = column_->parentWidget();

  heading_ = styledLabel(QString(), "headline", body);
  heading_->setObjectName(QStringLiteral("account-status"));
  column_->addWidget(heading_);
  // These controls hand out their lines and the sign-out button as separate widgets, which this
  // page places itself: two lines further down in this column, and the button below the device
  // cards in redrawDevices().
  account_ = new AccountControls(*inputs_.sync, body);
  // The account's controls in the page's order: the signed-in line above
  // the introduction, the account's messages below the drive entry.
  column_->addWidget(account_->signedInLine());
  column_->addWidget(wrappedLabel(
      QStringLiteral("Keep your notes together across your devices. Sign in to find your other devices, then allow "
                     "sharing on each device. You can always record, edit and use installed models on this device "
                     "without signing in."),
      nullptr, body));
  column_->addWidget(account_);

  notice_ = new QFrame(body);
  notice_->setObjectName(QStringLiteral("device-connection-notice"));
  notice_->setProperty("role", QStringLiteral("card"));
  auto* noticeColumn = new QVBoxLayout(notice_);
  noticeTitle_ = styledLabel(QString(), "label", notice_);
  noticeColumn->addWidget(noticeTitle_);
  noticeColumn->addWidget(wrappedLabel(
      QStringLiteral("Devices on the same local network can still connect. We\u2019ll retry automatically."), nullptr,
      notice_));
  retry_ = deviceButton(QStringLiteral("Retry connection"), "text", notice_);
  setThemedIcon(retry_, Icon::refresh);
  connect(retry_, &QPushButton::clicked, this, [this] { askRefresh(*inputs_.sync, true); });
  noticeColumn->addWidget(retry_, 0, Qt::AlignLeft);
  column_->addWidget(notice_);

  // Stays null outside account mode, where the drive settings are a row that asks the stack for a
  // page instead of being embedded here.
  drive_ = nullptr;
  if (inputs_.accountMode) {
    column_->addWidget(divider(Qt::Horizontal, body));
    auto* sharing = forwardEntry(DevicesPages::kSharingTitle,
                                 {styledLabel(DevicesPages::kSharingTitle, "label", body)}, body);
    connect(sharing, &QPushButton::clicked, this, &DevicesScreen::sharingRequested);
    column_->addWidget(sharing);
    column_->addWidget(divider(Qt::Horizontal, body));
    column_->addWidget(styledLabel(QStringLiteral("Drive connections"), "title", body));
    CloudConnectionsInputs drive;
    // The embedded screen gets the connection bound at this moment. It needs no rebinding of its
    // own, because rebind() builds a new page with a new one.
    drive.sync = inputs_.sync;
    drive.clock = inputs_.clock;
    drive.embedded = true;
    drive.lifecycle = inputs_.lifecycle;
    drive_ = new CloudConnectionsScreen(std::move(drive), body);
    column_->addWidget(drive_);
    column_->addWidget(divider(Qt::Horizontal, body));
    column_->addWidget(styledLabel(QStringLiteral("Devices & privacy"), "title", body));
  } else {
    QPushButton* entry = pageRow(Icon::backup, CloudConnectionsScreen::kTitle,
                                 QStringLiteral("Optional fallback when a peer cannot be reached"), body);
    connect(entry, &QPushButton::clicked, this, &DevicesScreen::driveSyncRequested);
    column_->addWidget(entry);
  }
  column_->addWidget(account_->messageLine());
  column_->addWidget(account_->errorLine());

  // Linux takes the subtitle of the desktop platforms.
  column_->addWidget(switchRow(sync_, QStringLiteral("Sync with my devices"),
                               QStringLiteral("This choice is independent of where AI runs. Transfers pause while "
                                              "recording."),
                               inputs_.sync->syncEnabled(), body));
  // Each switch sends only its own choice and leaves the other optional empty, so toggling one
  // does not write a possibly outdated value for the other.
  connect(sync_, &QAbstractButton::toggled, this, [this](bool on) { setSwitches(std::nullopt, on); });
  column_->addWidget(switchRow(keep_, QStringLiteral("Keep notes on this device"),
                               QStringLiteral("Stops content sync and remote AI. Keeps device approvals and your sync "
                                              "preference for later."),
                               inputs_.sync->keepOnDevice(), body));
  connect(keep_, &QAbstractButton::toggled, this, [this](bool on) { setSwitches(on, std::nullopt); });
  recording_ = styledLabel(QStringLiteral("Recording \u00b7 device transfers paused"), "label", body);
  column_->addWidget(recording_);
  pair_ = deviceButton(QStringLiteral("Pair with QR"), "outlined", body);
  setThemedIcon(pair_, Icon::link);
  // pairing may be null. redraw() disables the button in that case, and the handler checks again
  // before it dereferences the pointer.
  connect(pair_, &QPushButton::clicked, this, [this] {
    if (inputs_.pairing) runDetached(inputs_.showPairing(window(), *inputs_.pairing));
  });
  column_->addWidget(pair_, 0, Qt::AlignLeft);
  column_->addWidget(divider(Qt::Horizontal, body));
  auto* list = new QWidget(body);
  devices_ = new QVBoxLayout(list);
  devices_->setContentsMargins(0, 0, 0, 0);
  column_->addWidget(list);

  // Forces the first redraw to build the list, since an empty optional equals neither true nor
  // false. Without the reset, rebinding from one signed-out connection to another would compare
  // false with false and zero rows with zero cards, find them equal, and leave the new sign-out
  // button out of the list.
  rows_.clear();
  listSignedIn_.reset();
  // The QPointer turns a call that arrives after the screen is gone into a no-op.
  const QPointer<DevicesScreen> self(this);
  listener_ = inputs_.sync->addListener([self] {
    if (self) self->redraw();
  });
  redraw();
}

// The task is detached and can outlast the screen, so its final redraw goes through a QPointer.
// The connection is passed as the one bound at the click, even if the screen is rebound during the
// wait.
void DevicesScreen::setSwitches(std::optional<bool> keepLocal, std::optional<bool> sync) {
  const QPointer<DevicesScreen> self(this);
  runDetached(applyPreferences(inputs_.sync, keepLocal, sync, [self] {
    if (self) self->redraw();
  }));
}

// Makes the check that an approval carries with it after the question is answered. A destroyed
// screen gives false before any of its members is read. The pointer alone would not do: with
// binding 4 on connection A, a move to B gives 5 and a move back to A gives 6, so the pointer
// matches again while 4 and 6 differ.
DeviceSync::StillWanted DevicesScreen::stillBound(QPointer<DevicesScreen> screen, DeviceSync* sync,
                                                 std::int64_t binding) {
  return [screen, sync, binding]() -> std::optional<bool> {
    return screen && screen->inputs_.sync == sync && screen->binding_ == binding;
  };
}

// The order of the tests decides the text. Signing in and the two renewal phases come before the
// signed-in test, so "restoring" shows as such even while no account is signed in yet. A signed-in
// account in phase "online" that is not active reads "Checking your account".
QString DevicesScreen::accountStatus() const {
  const DeviceSync& sync = *inputs_.sync;
  const Value status = sync.status();
  const Value* phase = recordMember(status, "phase");
  if (sync.authenticating()) return QStringLiteral("Finish signing in with your browser\u2026");
  if (syncTextIs(phase, "refreshing")) return QStringLiteral("Renewing your connection\u2026");
  if (syncTextIs(phase, "restoring")) return QStringLiteral("Restoring your connection\u2026");
  if (!sync.signedIn()) return QStringLiteral("Sign in to connect your devices");
  if (!syncTextIs(phase, "online")) return QStringLiteral("Account service unavailable \u00b7 sync paused");
  if (!sync.active()) return QStringLiteral("Checking your account\u2026");
  return QStringLiteral("Account active");
}

QString DevicesScreen::syncStatus(const Value& device) const { return syncStatus(device, inputs_.sync->status()); }

// Takes the status as an argument so that one redraw describes all its cards from the same
// snapshot; the shorter overload fetches a fresh one.
QString DevicesScreen::syncStatus(const Value& device, const Value& status) const {
  const DeviceSync& sync = *inputs_.sync;
  if (!sync.active() || syncIsTrue(recordMember(device, "revoked"))) return QStringLiteral("Sync unavailable");
  // This device's own entry follows the connection's live canTransfer(), not the sync_enabled
  // member of its record, which is what other devices are judged by.
  if (syncSame(recordMember(device, "id"), recordMember(status, "device_id"))) {
    return sync.canTransfer() ? QStringLiteral("Sync enabled") : QStringLiteral("Sync paused");
  }
  return syncIsTrue(recordMember(device, "sync_enabled")) ? QStringLiteral("Sync enabled")
                                                        : QStringLiteral("Sync paused");
}

QString DevicesScreen::peerSyncStatus(const Value& device) const {
  return peerSyncStatus(device, inputs_.sync->status());
}

// A pause on this device hides whatever the peer reports. Otherwise the state is looked up in the
// status's "peers" map under the device's id; a device without an entry, or with a state not named
// here, reads as waiting.
QString DevicesScreen::peerSyncStatus(const Value& device, const Value& status) const {
  if (!inputs_.sync->canTransfer()) return QStringLiteral("Paused on this device");
  const Value* peers = recordMember(status, "peers");
  const Value* state = syncIsMap(peers) ? peers->find(deviceText(device, "id").toStdString()) : nullptr;
  if (syncTextIs(state, "syncing")) return QStringLiteral("Syncing\u2026");
  if (syncTextIs(state, "synced")) return QStringLiteral("Up to date");
  if (syncTextIs(state, "connecting")) return QStringLiteral("Connecting\u2026");
  if (syncTextIs(state, "paused")) return QStringLiteral("Paused");
  return QStringLiteral("Waiting for a connection");
}

// The record is taken by value because a redraw may replace the row it came from while the
// question is open. Connection, binding and sharing context are all captured before the question,
// so the approval concerns what the user was shown.
QCoro::Task<> DevicesScreen::allowSharing(Value device) {
  DeviceSync* sync = inputs_.sync;
  const std::int64_t binding = binding_;
  const Lifetime life(this, [this, sync, binding] { return binding_ == binding && inputs_.sync == sync; });
  std::optional<SharingContext> context = sync->sharingContext(device);
  // The button's enabled state dates from the last redraw, so permission is tested again before
  // the user is asked.
  if (!context || !sync->canApprove(device)) co_return;
  const QString name = deviceText(device, "name");
  QString title = QStringLiteral("Allow sharing with ") + name + QStringLiteral("?");
  QString text = deviceText(device, "platform") + QStringLiteral(" \u00b7 ") + name +
                 QStringLiteral("\n\nAllow this device to share notes and use shared models when your account is "
                                "active. Also allow sharing on the other device. Your sync and local-only choices "
                                "stay unchanged.");
  QString cancel = QStringLiteral("Cancel");
  QString confirm = QStringLiteral("Allow sharing");
  // A local copy keeps the callable, with whatever it captured, alive across the wait even if the
  // screen and its inputs_ go away.
  const DevicesAsk ask = inputs_.ask;
  const bool allowed = co_await life(ask(std::move(title), std::move(text), std::move(cancel), std::move(confirm)));
  if (!allowed) co_return;
  // The check travels into approve() so that the connection can still test the binding during its
  // own work, after this function's last look at it.
  DeviceSync::StillWanted current = stillBound(this, sync, binding);
  co_await sync->approve(std::move(device), true, std::move(context), std::move(current));
}

// One path for both directions: revoke true withdraws access, false permits signing in again. Only
// the texts differ before the final call.
QCoro::Task<> DevicesScreen::changeAccess(Value device, bool revoke) {
  DeviceSync* sync = inputs_.sync;
  const std::int64_t binding = binding_;
  // Comparing the counter is enough here, because rebind() raises it whenever it replaces
  // inputs_.sync.
  const Lifetime life(this, [this, binding] { return binding_ == binding; });
  const QString name = deviceText(device, "name");
  QString title;
  QString text;
  QString confirm;
  if (revoke) {
    title = QStringLiteral("Revoke ") + name + QStringLiteral("?");
    text = QStringLiteral("This device will lose its account connection. Notes already saved on it remain there. You "
                          "can allow it to sign in again if you recover it.");
    confirm = QStringLiteral("Revoke access");
  } else {
    title = QStringLiteral("Allow ") + name + QStringLiteral(" to sign in again?");
    text = QStringLiteral("The device must sign in again. Its old sessions stay invalid, and sharing with this device "
                          "still needs your approval.");
    confirm = QStringLiteral("Allow sign-in");
  }
  QString cancel = QStringLiteral("Cancel");
  const DevicesAsk ask = inputs_.ask;
  const bool confirmed = co_await life(ask(std::move(title), std::move(text), std::move(cancel), std::move(confirm)));
  if (!confirmed) co_return;
  co_await sync->setDeviceAccess(std::move(device), revoke);
}

// Runs on each notice from the connection and after a preference change, so it must be cheap to
// repeat: apart from the device list it only sets properties of existing widgets.
void DevicesScreen::redraw() {
  const DeviceSync& sync = *inputs_.sync;
  const bool signedIn = sync.signedIn();
  title_->setText(inputs_.accountMode ? QStringLiteral("Account & sync") : QStringLiteral("Devices & privacy"));
  refresh_->setEnabled(signedIn);
  heading_->setText(accountStatus());

  const std::optional<DeviceConnectionPhase> phase = sync.connectionPhase();
  // An empty phase compares unequal to both values, so the notice stays hidden when the connection
  // reports none.
  const bool checking = phase == DeviceConnectionPhase::Checking;
  const bool unavailable = phase == DeviceConnectionPhase::Unavailable;
  // The notice needs an active account, the foreground, and neither local-only mode nor a
  // recording. In phase Checking it appears without the retry button; in phase Unavailable it has
  // one, enabled only if the connection accepts a retry.
  notice_->setVisible(sync.active() && !sync.keepOnDevice() && !sync.capturing() && sync.foreground() &&
                      (checking || unavailable));
  noticeTitle_->setText(checking ? QStringLiteral("Checking device connections\u2026")
                                 : QStringLiteral("Connections across networks may be limited"));
  retry_->setVisible(unavailable);
  retry_->setEnabled(sync.canRetryConnection());

  // A plain setChecked() would emit toggled when the value changes, and setSwitches() would then
  // send the connection's own state back to it as a user's choice.
  setCheckedQuietly(sync_, sync.syncEnabled());
  setCheckedQuietly(keep_, sync.keepOnDevice());
  recording_->setVisible(sync.capturing());
  pair_->setVisible(signedIn);
  pair_->setEnabled(sync.active() && !sync.capturing() && inputs_.pairing != nullptr);
  redrawDevices();
}

// Works out what each card should show, then either updates the existing cards in place or
// rebuilds the list. Updating in place keeps the widgets, and with them keyboard focus and a press
// in progress, through routine status changes.
void DevicesScreen::redrawDevices() {
  const bool signedIn = inputs_.sync->signedIn();
  const Value status = inputs_.sync->status();
  const Value devices = inputs_.sync->devices();
  // The pairs point into the local devices value, which therefore has to stay alive and unchanged
  // until the end of this function.
  std::vector<std::pair<const Value*, DeviceCardShown>> cards;
  if (signedIn && devices.is_array()) {
    for (const Value& device : devices.as_array()) {
      if (device.is_object()) cards.emplace_back(&device, cardShown(device, status));
    }
  }
  // Cards are compared by position, so a new order also counts as a change. A device going from
  // Online to Offline keeps its parts, say "approved access", and only its line is rewritten; one
  // going from "allow access" to "approved access" needs other widgets and causes a rebuild.
  bool same = listSignedIn_ == signedIn && cards.size() == rows_.size();
  for (std::size_t index = 0; same && index < cards.size(); ++index) {
    same = rows_[index].card && rows_[index].id == cards[index].second.id &&
           rows_[index].parts == cards[index].second.parts;
  }
  if (same) {
    for (std::size_t index = 0; index < cards.size(); ++index) {
      DeviceRow& row = rows_[index];
      const DeviceCardShown& shown = cards[index].second;
      // The stored record is refreshed too, since the card's buttons read it when clicked.
      row.device = *cards[index].first;
      row.title->setText(shown.title);
      row.line->setText(shown.line);
      if (row.peer) row.peer->setText(shown.peer);
      if (row.hint) row.hint->setVisible(shown.hint);
      if (row.allow) row.allow->setEnabled(shown.allowEnabled);
      if (row.access) row.access->setEnabled(shown.accessEnabled);
    }
    return;
  }

  // The sign-out button belongs to the account controls and is added again below, so it is handed
  // to clearLayout() as the widget to spare.
  QPushButton* signOut = account_->signOutButton();
  clearLayout(devices_, signOut);
  rows_.clear();
  listSignedIn_ = signedIn;
  if (!signedIn) {
    devices_->addWidget(signOut, 0, Qt::AlignLeft);
    return;
  }
  QWidget* body = column_->parentWidget();
  // With no devices yet, rows_ stays empty. The first list with one device then gives one card
  // against zero rows, which rebuilds the list and removes this line.
  if (!devices.is_array() || devices.as_array().empty()) {
    devices_->addWidget(wrappedLabel(QStringLiteral("Waiting for the account device list\u2026"), nullptr, body));
  }
  for (const auto& [device, shown] : cards) {
    rows_.push_back(deviceCard(*device, shown, body));
    devices_->addWidget(rows_.back().card);
  }
  devices_->addWidget(signOut, 0, Qt::AlignLeft);
}

// The result points into rows_ and is valid only until the list is next rebuilt, so callers look
// it up for each click and do not keep it. An id that is no longer drawn gives null, and the click
// does nothing.
const Value* DevicesScreen::shownDevice(const QString& id) const {
  for (const DeviceRow& row : rows_) {
    if (row.id == id) return &row.device;
  }
  return nullptr;
}

// Computes a card's content without touching widgets. parts is the key to its layout: a first word
// for the sharing state, then " updating" or " access", then an optional error, as in "allow
// access". Anything that changes which widgets exist must go into parts; values that can be set in
// place must stay out of it, or each change would rebuild the list.
DevicesScreen::DeviceCardShown DevicesScreen::cardShown(const Value& device, const Value& status) const {
  const DeviceSync& sync = *inputs_.sync;
  DeviceCardShown shown;
  shown.id = deviceText(device, "id");
  shown.own = syncSame(recordMember(device, "id"), recordMember(status, "device_id"));
  shown.revoked = syncIsTrue(recordMember(device, "revoked"));
  shown.title = deviceText(device, "name") + (shown.own ? QStringLiteral(" \u00b7 this device") : QString());
  const QString dot = QStringLiteral(" \u00b7 ");
  shown.line = deviceText(device, "platform") + dot +
               (syncIsTrue(recordMember(device, "online")) ? QStringLiteral("Online") : QStringLiteral("Offline")) +
               dot + syncStatus(device, status);
  // Revocation is tested first and hides any approval still recorded for the device. This device
  // itself, when not revoked, keeps parts empty.
  if (shown.revoked) {
    shown.parts = QStringLiteral("revoked");
  } else if (!shown.own && sync.approved(device)) {
    shown.parts = QStringLiteral("approved");
    shown.peer = QStringLiteral("Sync: ") + peerSyncStatus(device, status);
    const Value* peers = recordMember(status, "peers");
    const Value* state = syncIsMap(peers) ? peers->find(shown.id.toStdString()) : nullptr;
    shown.hint = !syncTextIs(state, "syncing") && !syncTextIs(state, "synced");
  } else if (!shown.own && sync.approvingDevice() && syncSame(&*sync.approvingDevice(), recordMember(device, "id"))) {
    shown.parts = QStringLiteral("approving");
  } else if (!shown.own) {
    shown.parts = QStringLiteral("allow");
    // Kept out of parts, so a button that becomes available is enabled on the existing card.
    shown.allowEnabled = sync.canApprove(device);
  }
  // This device ends here: it gets no access button and no access error.
  if (shown.own) return shown;
  // Only the device being changed loses its button. With A changing and B and C idle, A's card
  // says it is updating while B and C keep their buttons, disabled because changingAccess() holds
  // for the connection as a whole.
  if (sync.changingDevice(shown.id.toStdString())) {
    shown.parts += QStringLiteral(" updating");
  } else {
    shown.parts += QStringLiteral(" access");
    shown.accessEnabled = !sync.changingAccess();
  }
  // Held in a local value because the pointers returned by find() below refer into it.
  const std::optional<Value> change = sync.accessChange();
  if (change && syncTextIs(change->find("phase"), "failed")) {
    const Value* peer = change->find("peer");
    if (syncIsMap(peer) && syncTextIs(peer->find("device_id"), shown.id.toStdString())) {
      shown.error = syncIsTrue(change->find("revoked"))
                        ? QStringLiteral("Revocation was not confirmed by the account service. Sharing from this "
                                         "device is stopped. Retry to revoke access across your account.")
                        : QStringLiteral("Sign-in permission was not changed. Check the account connection and "
                                         "retry.");
      // The error label has no pointer in the row, so it cannot be updated in place. With the text
      // in parts, an error that appears, changes or clears rebuilds the card.
      shown.parts += QStringLiteral(" error:") + shown.error;
    }
  }
  return shown;
}

// Builds the widgets that parts calls for and keeps pointers in the row only to those
// redrawDevices() updates later. The caller adds the card to the layout and the row to rows_,
// where the buttons will find it.
DevicesScreen::DeviceRow DevicesScreen::deviceCard(const Value& device, const DeviceCardShown& shown,
                                                   QWidget* owner) {
  DeviceSync& sync = *inputs_.sync;
  DeviceRow row;
  row.device = device;
  row.id = shown.id;
  row.parts = shown.parts;
  auto* card = new QFrame(owner);
  row.card = card;
  card->setProperty("role", QStringLiteral("card"));
  card->setObjectName(QStringLiteral("device-") + shown.id);
  auto* column = new QVBoxLayout(card);
  row.title = styledLabel(shown.title, "title", card);
  column->addWidget(row.title);
  row.line = styledLabel(shown.line, "small", card);
  column->addWidget(row.line);

  // The buttons act on the device as last drawn; each connection goes with
  // the screen.
  const QString id = shown.id;
  // The branches read the first word of parts. No such word is a prefix of another, and a new
  // state has to keep it that way.
  if (shown.revoked) {
    column->addWidget(new QLabel(QStringLiteral("Device access revoked"), card));
  } else if (shown.parts.startsWith(QLatin1String("approved"))) {
    row.peer = new QLabel(shown.peer, card);
    column->addWidget(row.peer);
    QPushButton* stop = deviceButton(QStringLiteral("Stop sharing with this device"), "text", card);
    // Withdrawing approval asks no question and goes to the connection this card was drawn for.
    DeviceSync* bound = &sync;
    connect(stop, &QPushButton::clicked, this, [this, bound, id] {
      if (const Value* shownNow = shownDevice(id)) runDetached(bound->approve(*shownNow, false));
    });
    column->addWidget(stop, 0, Qt::AlignLeft);
    row.hint = wrappedLabel(QStringLiteral("Sharing allowed here. Both devices must allow sharing and be reachable."),
                            "small", card);
    row.hint->setVisible(shown.hint);
    column->addWidget(row.hint);
  } else if (shown.parts.startsWith(QLatin1String("approving"))) {
    column->addWidget(new QLabel(QStringLiteral("Allowing sharing\u2026"), card));
  } else if (shown.parts.startsWith(QLatin1String("allow"))) {
    row.allow = deviceButton(QStringLiteral("Allow sharing"), "filled", card);
    row.allow->setEnabled(shown.allowEnabled);
    connect(row.allow, &QPushButton::clicked, this, [this, id] {
      if (const Value* shownNow = shownDevice(id)) runDetached(allowSharing(*shownNow));
    });
    column->addWidget(row.allow, 0, Qt::AlignLeft);
  }

  if (shown.own) return row;
  // contains() searches all of parts, error text included, so an error message must not contain "
  // updating" or the access button would vanish from its card.
  if (shown.parts.contains(QLatin1String(" updating"))) {
    column->addWidget(new QLabel(QStringLiteral("Updating device access\u2026"), card));
  } else {
    const bool revoked = shown.revoked;
    row.access = deviceButton(
        revoked ? QStringLiteral("Allow sign-in again") : QStringLiteral("Revoke device access"), "text", card);
    row.access->setEnabled(shown.accessEnabled);
    // The captured flag cannot go stale: a change of revocation changes the first word of parts
    // and so replaces the card. A revoked card holds true and passes false, which permits signing
    // in again.
    connect(row.access, &QPushButton::clicked, this, [this, id, revoked] {
      if (const Value* shownNow = shownDevice(id)) runDetached(changeAccess(*shownNow, !revoked));
    });
    column->addWidget(row.access, 0, Qt::AlignLeft);
  }
  if (!shown.error.isEmpty()) column->addWidget(errorLine(shown.error, card));
  return row;
}

// --- the stack ---

DevicesPages::DevicesPages(DevicesScreenInputs inputs, QWidget* parent)
    : QStackedWidget(parent), inputs_(inputs) {
  setObjectName(QStringLiteral("devicesPages"));
  // inputs_ took its own copy in the initializer list, so the argument can be moved from here.
  // This screen stays in the stack as the page that back() returns to.
  devices_ = new DevicesScreen(std::move(inputs), this);
  addWidget(devices_);
  connect(devices_, &DevicesScreen::driveSyncRequested, this, &DevicesPages::openDriveSync);
  connect(devices_, &DevicesScreen::sharingRequested, this, &DevicesPages::openSharing);
}

// Keeps at most one page open above the devices screen by closing the current one first.
void DevicesPages::push(QWidget* page) {
  back();
  opened_ = page;
  addWidget(page);
  setCurrentWidget(page);
}

// Does nothing when no page is open. removeWidget() takes the page out of the stack without
// deleting it, and deletion is deferred because this slot is often reached from a signal of the
// page itself or of a button on it, which must still return.
void DevicesPages::back() {
  if (!opened_) return;
  QWidget* page = opened_;
  opened_ = nullptr;
  setCurrentWidget(devices_);
  removeWidget(page);
  page->deleteLater();
}

void DevicesPages::openDriveSync() {
  CloudConnectionsInputs drive;
  // The screen is asked for its connection because rebind() replaces it there, while this stack's
  // inputs_ keeps the one it was created with.
  drive.sync = &devices_->sync();
  drive.clock = inputs_.clock;
  drive.lifecycle = inputs_.lifecycle;
  auto* page = new CloudConnectionsScreen(std::move(drive), this);
  connect(page, &CloudConnectionsScreen::back, this, &DevicesPages::back);
  push(page);
}

void DevicesPages::openSharing() {
  // Every share of the account, under its title and a way back.
  auto* page = new QWidget(this);
  page->setObjectName(QStringLiteral("sharingPage"));
  auto* column = new QVBoxLayout(page);
  auto* bar = new QHBoxLayout;
  QPushButton* backButton = flatIconButton(Icon::back, QStringLiteral("Back"), page);
  connect(backButton, &QPushButton::clicked, this, &DevicesPages::back);
  bar->addWidget(backButton);
  bar->addWidget(styledLabel(kSharingTitle, "title", page), 1);
  column->addLayout(bar);
  column->addWidget(new SharingScreen(devices_->sync(), SharingScreenInputs{}, devices_->sync().clock(), page), 1);
  push(page);
}

// Chooses the panel by the service's actual type: one that is not a DeviceSync gets the account
// controls alone. Service, pairing and clock are kept by pointer in the full panel, so they must
// outlive the returned widget.
QWidget* devicesPanel(DeviceSyncService& devices, Pairing& pairing, channel::Clock& clock, bool accountMode,
                      QWidget* parent) {
  auto* sync = dynamic_cast<DeviceSync*>(&devices);
  if (!sync) {
    auto* page = new QWidget(parent);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(24, 24, 24, 24);
    column->addWidget(new AccountControls(devices, page));
    column->addStretch(1);
    return page;
  }
  DevicesScreenInputs inputs;
  inputs.sync = sync;
  // Another kind of pairing gives null here, which leaves the page working with its pairing button
  // disabled.
  inputs.pairing = dynamic_cast<DevicePairing*>(&pairing);
  inputs.clock = &clock;
  inputs.accountMode = accountMode;
  return new DevicesPages(std::move(inputs), parent);
}

}  // namespace zelvan::ui
