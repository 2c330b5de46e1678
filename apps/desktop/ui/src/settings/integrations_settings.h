// The body of the "Integrations" section of the settings: the connection
// views of outside assistants and of automations on one page, given the
// notebook's documents and this device's identity, both paused while "Keep
// notes on this device" is on and while a recording holds the device.
#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include "automations/connection_view_inputs.h"
#include "json/value.h"
#include "records/note.h"

namespace zelvan::ui {

// Makers of the two connection views; an unset one gives an empty panel.
struct ConnectionViews {
  std::function<QWidget*(AssistantConnectionsInputs)> assistants;
  std::function<QWidget*(AutomationConnectionsInputs)> automations;
};

// What the section reads of the open notebook.
struct IntegrationsSource {
  std::function<bool()> keepOnDevice;
  std::function<bool()> canRecord;
  // The device sync status object.
  std::function<core::json::Value()> deviceStatus;
  Assistants* assistants = nullptr;
  WebhookAutomations* automations = nullptr;
  DocumentLister listDocuments;
  FolderChooser chooseFolder;
  // Calls `onChange` on every change, as long as `context` lives.
  std::function<void(QObject* context, std::function<void()> onChange)> listen;
};

class IntegrationsSettings final : public QWidget {
  Q_OBJECT

 public:
  static inline const QString kAssistantsKeptOnDevice =
      QStringLiteral("Assistant access is paused while Keep notes on this device is on.");
  static inline const QString kAssistantsWhileRecording =
      QStringLiteral("Assistant setup pauses while recording. Your audio keeps recording.");
  static inline const QString kExportsKeptOnDevice =
      QStringLiteral("Automatic exports are paused while Keep notes on this device is on.");
  static inline const QString kExportsWhileRecording =
      QStringLiteral("Automatic exports pause during recording. Pending deliveries are kept.");

  IntegrationsSettings(IntegrationsSource source, ConnectionViews views = {}, QWidget* parent = nullptr);

  // Why each view is paused, recomputed on every call: keep-on-device
  // first, then a recording; none when available.
  std::optional<QString> pausedReason() const;
  std::optional<QString> automationPausedReason() const;
  DeviceIdentity identity() const;
  IntegrationChanges* changes() const { return changes_; }

 private:
  std::optional<QString> reason(const QString& keptOnDevice, const QString& whileRecording) const;
  ConnectionViewInputs viewInputs(bool automations);

  IntegrationsSource source_;
  IntegrationChanges* changes_;
};

}  // namespace zelvan::ui
