// What the connection views of the integrations page are given, the
// assistants' and the automations': the notebook's documents, this
// device's identity, whether the view may act now and its changes.
#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <utility>

#include "records/note.h"

namespace zelvan::ui {

class Assistants;
class WebhookAutomations;

// The account and device of this device; both absent without an account.
struct DeviceIdentity {
  std::optional<QString> accountId;
  std::optional<QString> deviceId;
  bool operator==(const DeviceIdentity&) const = default;
};

// Tells the connection views of every change of the notebook or of device
// sync.
class IntegrationChanges final : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

 signals:
  void changed();
};

using DocumentLister = std::function<QCoro::Task<Records>()>;
using FolderChooser = std::function<QCoro::Task<std::optional<QString>>()>;

// What both connection views are given. The tests and the texts are asked
// again on each of the views' rebuilds.
struct ConnectionViewInputs {
  DocumentLister listDocuments;
  IntegrationChanges* changes = nullptr;
  // Enables the view's connect and manage actions.
  std::function<bool()> available;
  // Shown by the view when set.
  std::function<std::optional<QString>()> pausedReason;
  std::function<DeviceIdentity()> identity;
};
// What a connection view shows of the host's state: the paused reason and
// whether it may act. A change notice that leaves it as it was draws
// nothing anew: a recording notifies for every part it saves, and the
// background work for every step, and the controls (the one with the
// focus among them) stay as they are.
using ConnectionSourceState = std::pair<std::optional<QString>, bool>;
inline ConnectionSourceState connectionSourceState(const ConnectionViewInputs& inputs) {
  return {inputs.pausedReason ? inputs.pausedReason() : std::nullopt, !inputs.available || inputs.available()};
}
struct AssistantConnectionsInputs {
  Assistants* assistants = nullptr;
  ConnectionViewInputs view;
};
struct AutomationConnectionsInputs {
  WebhookAutomations* automations = nullptr;
  FolderChooser chooseFolder;
  ConnectionViewInputs view;
  // The views placed on the integrations page say so.
  bool integrationsPage = true;
};

}  // namespace zelvan::ui
