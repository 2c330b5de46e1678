/*
 * Asks, inside a dialog, which of the user's other devices may connect to a newly paired one. The
 * shared DeviceFleetPairing holds the proposal, its error and whether a choice is in progress,
 * while the prompt keeps only the ticked endpoints and its display state. Changes from either side
 * end in redraw(), which derives the widgets' state afresh. A button starts submit(), which waits
 * for the choice to be saved and then accepts the dialog. If the proposal or the permission goes
 * away first, redraw() closes the dialog through closeOnce().
 */
#include "devices/fleet_pairing_prompt.h"

#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "devices/device_pairing_sheet.h"
#include "devices/device_sync_values.h"
#include "engine/lifetime.h"
#include "engine/waits.h"
#include "json/write.h"
#include "widgets/controls.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

QLabel* promptLabel(QWidget* parent, const QString& text) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  label->setAccessibleName(text);
  return label;
}

QPushButton* promptButton(QWidget* parent, const QString& text) {
  auto* button = new QPushButton(text, parent);
  button->setAccessibleName(text);
  return button;
}

// The endpoint id is the key under which a ticked device is kept in selected_. A missing peer or a
// non-string id gives an empty string.
std::string promptEndpoint(const Value& entry) {
  const Value* peer = recordMember(entry, "peer");
  const Value* endpoint = syncIsMap(peer) ? peer->find("endpoint_id") : nullptr;
  return endpoint != nullptr && endpoint->is_string() ? endpoint->as_string() : std::string();
}

QString promptText(const Value& entry, std::string_view key) {
  const Value* value = recordMember(entry, key);
  return value != nullptr && value->is_string() ? QString::fromStdString(value->as_string()) : QString();
}

// The line under a device's name.
QString promptSubtitle(const Value& entry) {
  // The reason is read only for ineligible devices. An eligible entry with platform "Linux" and no
  // true "online" member reads "Linux · Offline".
  if (syncIsTrue(recordMember(entry, "eligible"))) {
    const QString online =
        syncIsTrue(recordMember(entry, "online")) ? QStringLiteral("Online") : QStringLiteral("Offline");
    return promptText(entry, "platform") + QStringLiteral(" \u00b7 ") + online;
  }
  if (syncTextIs(recordMember(entry, "reason"), "revoked")) return QStringLiteral("Access revoked");
  return QStringLiteral("Pair with this device first");
}

}  // namespace

FleetPairingPrompt::FleetPairingPrompt(DeviceFleetPairing& fleet, QDialog* dialog, QWidget* parent)
    : QWidget(parent), fleet_(fleet), dialog_(dialog) {
  build();
  if (dialog_) dialog_->installEventFilter(this);
  // The listener captures this guard along with the raw pointer, so a call arriving after the
  // prompt is gone does nothing.
  const Lifetime life(this);
  listener_ = fleet_.addListener([this, life]() {
    if (life) redraw();
  });
  redraw();
}

FleetPairingPrompt::~FleetPairingPrompt() {
  fleet_.removeListener(listener_);
}

// Returning true keeps the event from the dialog, where Escape would reject it. Close is held back
// only until closed_ is set, so both closing paths set that flag before they call accept().
bool FleetPairingPrompt::eventFilter(QObject* watched, QEvent* event) {
  if (watched == dialog_) {
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
      event->accept();
      return true;
    }
    // The window's close button; the prompt closes only itself.
    if (event->type() == QEvent::Close && !closed_) {
      event->ignore();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void FleetPairingPrompt::build() {
  setObjectName(QStringLiteral("fleet-pairing-prompt"));
  QVBoxLayout* column = pairingScrollingColumn(this, kWidth);
  QWidget* content = column->parentWidget();
  column->setAlignment(Qt::AlignTop | Qt::AlignLeft);

  QLabel* title = promptLabel(content, QStringLiteral("Pair with your other devices?"));
  pairingTitleFont(title);
  column->addWidget(title);
  column->addWidget(promptLabel(content, QStringLiteral("Choose which of your devices can connect to the newly "
                                                        "paired device. Offline devices receive the approval when "
                                                        "they reconnect within seven days.")));
  column->addWidget(promptLabel(content, QStringLiteral("Sync and desktop processing still require an active account.")));
  hint_ = promptLabel(content, QStringLiteral("All my devices includes devices already paired with this phone or "
                                              "computer. Choose devices to see which ones still need pairing."));
  column->addWidget(hint_);
  rows_ = new QWidget(content);
  rowsLayout_ = new QVBoxLayout(rows_);
  rowsLayout_->setContentsMargins(0, 0, 0, 0);
  column->addWidget(rows_);
  message_ = promptLabel(content, QString());
  message_->setProperty("tone", QStringLiteral("error"));
  column->addWidget(message_);

  only_ = promptButton(content, QStringLiteral("Only this device"));
  choose_ = promptButton(content, QStringLiteral("Choose devices"));
  all_ = promptButton(content, QStringLiteral("All my devices"));
  pairSelected_ = promptButton(content, QStringLiteral("Pair selected"));
  all_->setDefault(true);
  pairSelected_->setDefault(true);
  for (QPushButton* button : {only_, choose_, all_, pairSelected_}) column->addWidget(button, 0, Qt::AlignLeft);

  connect(only_, &QPushButton::clicked, this, [this]() { runDetached(submit()); });
  // Moving to the device list is one-way, as no handler here sets selecting_ back to false.
  connect(choose_, &QPushButton::clicked, this, [this]() {
    selecting_ = true;
    redraw();
  });
  connect(all_, &QPushButton::clicked, this, [this]() { runDetached(submit(true)); });
  connect(pairSelected_, &QPushButton::clicked, this, [this]() { runDetached(submit(false, selectedPeers())); });
}

// Falls back to an empty array when there is no proposal or "devices" is not an array, so callers
// can call as_array() without checking.
Value FleetPairingPrompt::entries() const {
  const std::optional<Value>& proposal = fleet_.proposal();
  const Value* devices = proposal ? recordMember(*proposal, "devices") : nullptr;
  return devices != nullptr && devices->is_array() ? *devices : Value::array();
}

// Walks the current entries rather than selected_, so a ticked device that has left the proposal
// is not sent. With a and b ticked and entries a and c, only a's peer is returned.
Value FleetPairingPrompt::selectedPeers() const {
  Value peers = Value::array();
  const Value list = entries();
  for (const Value& entry : list.as_array()) {
    if (selected_.count(promptEndpoint(entry)) != 0) peers.push(syncCopy(entry, "peer"));
  }
  return peers;
}

bool FleetPairingPrompt::controlsEnabled() const {
  return fleet_.allowed() && !fleet_.choosing() && fleet_.proposal().has_value();
}

// The flag is set at once but accept() waits for the next turn, because redraw() can get here from
// the constructor or from a fleet notification. The dialog may be destroyed in between, hence the
// QPointer.
void FleetPairingPrompt::closeOnce() {
  if (closed_) return;
  closed_ = true;
  QPointer<QDialog> dialog = dialog_;
  nextTurn([dialog]() {
    if (dialog && dialog->isVisible()) dialog->accept();
  });
}

QCoro::Task<> FleetPairingPrompt::submit(bool all, Value peers) {
  const Lifetime life(this);
  const bool saved = co_await fleet_.choose(all, std::move(peers));
  // The prompt can be destroyed during the wait, so life must be tested before the member closed_.
  // A failed save leaves the dialog open for another try, and closed_ may already be set if
  // closeOnce() ran meanwhile.
  if (!saved || !life || closed_) co_return;
  closed_ = true;
  if (dialog_ && dialog_->isVisible()) dialog_->accept();
}

void FleetPairingPrompt::redraw() {
  // Drawing continues after this call, and controlsEnabled() is then false, so the buttons and
  // boxes are disabled until the dialog goes.
  if ((!fleet_.proposal() || !fleet_.allowed()) && !closed_) closeOnce();
  const bool enabled = controlsEnabled();
  const Value list = entries();
  bool anyEligible = false;
  bool anyIneligible = false;
  // One eligible and one revoked device set both flags, which shows the hint and still allows "All
  // my devices". An empty list sets neither.
  for (const Value& entry : list.as_array()) {
    if (syncIsTrue(recordMember(entry, "eligible"))) {
      anyEligible = true;
    } else {
      anyIneligible = true;
    }
  }
  hint_->setVisible(anyIneligible);

  // The rows are made again only when the entries change.
  const std::string drawn = core::json::write(list).value_or(std::string());
  // Ticking a box changes selected_ but not the entries, so the redraw it triggers keeps the
  // existing rows.
  if (drawn != drawnEntries_) {
    drawnEntries_ = drawn;
    // Deletion is deferred because redraw() may be running inside the toggled signal of one of
    // these boxes. Deleting the row takes its box and subtitle with it.
    for (QCheckBox* check : checks_) check->parentWidget()->deleteLater();
    checks_.clear();
    for (const Value& entry : list.as_array()) {
      auto* row = new QWidget(rows_);
      auto* rowLayout = new QVBoxLayout(row);
      rowLayout->setContentsMargins(0, 0, 0, 0);
      rowLayout->setSpacing(0);
      const QString name = promptText(entry, "name");
      auto* check = new QCheckBox(name, row);
      check->setAccessibleName(name);
      rowLayout->addWidget(check);
      rowLayout->addWidget(promptLabel(row, promptSubtitle(entry)));
      rowsLayout_->addWidget(row);
      // Copied into the handler, since entry belongs to a local list that ends with this call.
      const std::string endpoint = promptEndpoint(entry);
      connect(check, &QCheckBox::toggled, this, [this, endpoint](bool on) {
        if (on) {
          selected_.insert(endpoint);
        } else {
          selected_.erase(endpoint);
        }
        redraw();
      });
      checks_.push_back(check);
    }
  }
  rows_->setVisible(selecting_);
  for (std::size_t index = 0; index < checks_.size(); ++index) {
    // Box and entry share an index because the rows are built in entry order, one box for each
    // entry.
    const Value& entry = list.as_array()[index];
    QCheckBox* check = checks_[index];
    const bool checked = selected_.count(promptEndpoint(entry)) != 0;
    // selected_ decides the tick, so choices survive a rebuild of the rows. A plain setChecked()
    // that changed the state would emit toggled and enter redraw() again.
    setCheckedQuietly(check, checked);
    check->setEnabled(enabled && syncIsTrue(recordMember(entry, "eligible")));
  }

  message_->setVisible(fleet_.error().has_value());
  if (fleet_.error()) {
    message_->setText(*fleet_.error());
    // An accessible name that was set explicitly does not follow the label's text, so both are
    // updated.
    message_->setAccessibleName(*fleet_.error());
  }
  only_->setEnabled(enabled);
  choose_->setVisible(!selecting_);
  choose_->setEnabled(enabled);
  all_->setVisible(!selecting_);
  // Needs at least one eligible device, whereas "Only this device" stays available without any.
  all_->setEnabled(enabled && anyEligible);
  pairSelected_->setVisible(selecting_);
  pairSelected_->setEnabled(enabled && !selected_.empty());
}

}  // namespace zelvan::ui
