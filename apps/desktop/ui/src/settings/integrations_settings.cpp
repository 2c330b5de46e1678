/*
 * Builds the settings page that holds the assistant and automation connection views, and supplies
 * both with live answers. The views receive closures that ask the section, which asks its source
 * on each call, so a pause or an identity is never stored here. One change emitter, shared by both
 * views, tells them when to ask again.
 */
#include "settings/integrations_settings.h"

#include <QLabel>
#include <QVBoxLayout>

#include "widgets/controls.h"

namespace zelvan::ui {

namespace integrations_parts {

// Gives none for a missing key, for a value that is not a string, such as 42, and for a status
// that is no object. The type is tested first, so find runs only on objects.
std::optional<QString> textMember(const core::json::Value& object, std::string_view key) {
  const core::json::Value* member = object.is_object() ? object.find(key) : nullptr;
  if (!member || !member->is_string()) return std::nullopt;
  return QString::fromStdString(member->as_string());
}

// Has no parent here; the layout it is added to gives it one and with it an owner.
QWidget* emptyPanel(const char* name) {
  auto* panel = new QWidget;
  panel->setObjectName(QLatin1String(name));
  return panel;
}

}  // namespace integrations_parts

IntegrationsSettings::IntegrationsSettings(IntegrationsSource source, ConnectionViews views, QWidget* parent)
    : QWidget(parent), source_(std::move(source)), changes_(new IntegrationChanges(this)) {
  if (source_.listen) {
    // The emitter is both the listening context and the receiver. It is the section's child, so
    // the subscription ends with the section.
    source_.listen(changes_, [changes = changes_] { emit changes->changed(); });
  }

  QVBoxLayout* column = scrollingColumn(this);
  QWidget* body = column->parentWidget();
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(16);

  column->addWidget(styledLabel(QStringLiteral("Connect your workspace"), "headline", body));
  column->addWidget(wrappedLabel(QStringLiteral("You choose which notes and fields an assistant can read. External assistants may send the "
                     "content to their own model provider."), nullptr, body));

  AssistantConnectionsInputs assistants{source_.assistants, viewInputs(false)};
  column->addWidget(views.assistants ? views.assistants(std::move(assistants))
                                     : integrations_parts::emptyPanel("assistantConnections"));
  // The closing true is the view's integrationsPage flag.
  AutomationConnectionsInputs automations{source_.automations, source_.chooseFolder, viewInputs(true), true};
  column->addWidget(views.automations ? views.automations(std::move(automations))
                                      : integrations_parts::emptyPanel("automationConnections"));

  column->addWidget(styledLabel(QStringLiteral("Exports and destinations"), "title", body));
  column->addWidget(wrappedLabel(QStringLiteral("Use Export in a note to choose fields and save Markdown, PDF, JSON or Evernote ENEX. On mobile, "
                     "the system share sheet lets you choose an installed destination."), nullptr, body));
  column->addWidget(wrappedLabel(QStringLiteral("ChatGPT web and cloud chats need a separate remote integration. The local desktop connection "
                     "above does not connect those services."), nullptr, body));
  column->addStretch(1);
}

// `available` is derived from the matching reason, so the two cannot disagree.
ConnectionViewInputs IntegrationsSettings::viewInputs(bool automations) {
  ConnectionViewInputs inputs;
  inputs.listDocuments = source_.listDocuments;
  inputs.changes = changes_;
  // The section outlives the views it holds.
  if (automations) {
    inputs.pausedReason = [this] { return automationPausedReason(); };
    inputs.available = [this] { return !automationPausedReason(); };
  } else {
    inputs.pausedReason = [this] { return pausedReason(); };
    inputs.available = [this] { return !pausedReason(); };
  }
  inputs.identity = [this] { return identity(); };
  return inputs;
}

// An unset callback never pauses: without keepOnDevice notes count as not kept, and without
// canRecord the device counts as free.
std::optional<QString> IntegrationsSettings::reason(const QString& keptOnDevice, const QString& whileRecording) const {
  if (source_.keepOnDevice && source_.keepOnDevice()) return keptOnDevice;
  if (source_.canRecord && !source_.canRecord()) return whileRecording;
  return std::nullopt;
}

std::optional<QString> IntegrationsSettings::pausedReason() const {
  return reason(kAssistantsKeptOnDevice, kAssistantsWhileRecording);
}

std::optional<QString> IntegrationsSettings::automationPausedReason() const {
  return reason(kExportsKeptOnDevice, kExportsWhileRecording);
}

// The status is fetched once, so both ids come from the same snapshot.
DeviceIdentity IntegrationsSettings::identity() const {
  if (!source_.deviceStatus) return {};
  const core::json::Value status = source_.deviceStatus();
  return {integrations_parts::textMember(status, "account_id"), integrations_parts::textMember(status, "device_id")};
}

}  // namespace zelvan::ui
