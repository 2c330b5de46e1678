// The "AI assistants" panel of the integrations page: one card per
// assistant client with the grants that belong to it, and the dialog in
// which the user chooses what an assistant may read and do before its
// client is connected. Every change goes through the assistants service.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "assistants/assistant_connections.h"
#include "automations/connection_view_inputs.h"
#include "json/value.h"
#include "records/note.h"
#include "widgets/controls.h"
#include "widgets/result_dialog.h"

class QCheckBox;
class QPushButton;
class QVBoxLayout;

namespace zelvan::ui {

namespace assistant_labels {

// The client a grant belongs to by its name; none for any other name.
std::optional<AssistantClient> clientOf(const core::json::Value& grant);
// "Configured", "Configured · access paused", "Connection not configured"
// or, without a status, "Access enabled|paused · connection not verified".
QString stateLine(const core::json::Value& grant, const AssistantConnectionStatus* status);
// The scope and the permissions, joined by " · ".
QString accessLine(const core::json::Value& grant);

}  // namespace assistant_labels

// What the access dialog is given by the panel.
struct AssistantAccessInputs {
  Assistants* assistants = nullptr;
  AssistantClient client = AssistantClient::hermes;
  // The grant being managed; none for a new connection.
  std::optional<core::json::Value> grant;
  DocumentLister readNotes;
  IntegrationChanges* changes = nullptr;
  std::function<std::optional<QString>()> pausedReason;
  std::function<DeviceIdentity()> identity;
  // True while the panel is shown with the same service and setup is
  // allowed.
  std::function<bool()> allowed;
};

// The modal dialog that makes or reuses a grant, connects the client and
// enables the grant last; a failed or cancelled save undoes what it did.
class AssistantAccessDialog final : public ResultDialog {
  Q_OBJECT

 public:
  static inline const QString kPaused = QStringLiteral("Assistant setup paused. Your notes remain on this device.");
  static inline const QString kCleanupFailed =
      QStringLiteral(" Access cleanup could not finish. Close this dialog and retry Disconnect.");
  static inline const QString kCancelled = QStringLiteral("Connection cancelled.");

  explicit AssistantAccessDialog(AssistantAccessInputs inputs, QWidget* parent = nullptr);

  const std::optional<core::json::Value>& grant() const { return grant_; }
  // Fails with "paused" unless the dialog is shown, not cancelled, allowed
  // and still under the identity it opened with.
  void ensureAllowed() const;
  QCoro::Task<Records> readNotes();
  QCoro::Task<> save();

  core::json::Value scope() const;
  core::json::Value permissions() const;

 private:
  QCoro::Task<> loadNotes();
  // Undoes a failed save: revokes the grant it made, or disconnects the
  // managed grant once its client's file changed or enabling began.
  static QCoro::Task<> cleanUp(QPointer<AssistantAccessDialog> self, Assistants* service,
                               AssistantClient client, std::optional<QString> made, bool changed, bool enabling,
                               QString message);
  bool canSave() const;
  bool allowedNow() const;
  void setWrite(bool on);
  void setCreateNotes(bool on);
  void render();
  void refresh() override;

  AssistantAccessInputs inputs_;
  DeviceIdentity permissionContext_;
  std::optional<Records> notes_;
  bool notesFailed_ = false;
  std::optional<core::json::Value> grant_;
  bool allNotes_ = false;
  QStringList selected_;
  bool transcript_ = false;
  bool personal_ = false;
  bool write_ = false;
  bool createNotes_ = false;
  std::optional<QString> message_;

  QVBoxLayout* body_;
  QPushButton* cancelButton_ = nullptr;
  QPushButton* connectButton_ = nullptr;
  QCheckBox* writeBox_ = nullptr;
  QCheckBox* createBox_ = nullptr;
  std::vector<QCheckBox*> options_;
  // Each note's box with the note's id.
  std::vector<std::pair<QCheckBox*, QString>> noteBoxes_;
};

// The "AI assistants" panel.
class AssistantConnectionsView final : public QWidget {
  Q_OBJECT

 public:
  using Action = std::function<QCoro::Task<QString>()>;

  explicit AssistantConnectionsView(AssistantConnectionsInputs inputs, QWidget* parent = nullptr);
  ~AssistantConnectionsView() override;

  QCoro::Task<> load();
  QCoro::Task<> change(Action action);
  QCoro::Task<> connectClient(AssistantClient client, std::optional<core::json::Value> grant = std::nullopt);
  // The open access dialog, if any.
  AssistantAccessDialog* dialog() const { return dialog_; }

 private:
  QCoro::Task<> reload(bool clearError);
  // Shows a grant paused, or gone, until the next load lists the grants.
  void showGrantChange(const QString& id, bool removed);
  QCoro::Task<QString> pauseAction(core::json::Value grant);
  QCoro::Task<QString> disconnectAction(core::json::Value grant);
  bool allowed() const;
  AssistantAccessInputs dialogInputs(AssistantClient client, std::optional<core::json::Value> grant);
  void foreground();
  void sourceChanged();
  void render();
  void grantActions(QVBoxLayout* lines, QWidget* card, const core::json::Value& grant);

  AssistantConnectionsInputs inputs_;
  std::vector<core::json::Value> grants_;
  std::map<AssistantClient, AssistantConnectionStatus> clientStatuses_;
  std::map<QString, AssistantConnectionStatus> grantStatuses_;
  bool loading_ = true;
  bool busy_ = false;
  bool dialogOpen_ = false;
  bool gone_ = false;
  std::uint64_t generation_ = 0;
  std::optional<QString> notice_;
  std::optional<QString> error_;
  std::optional<ConnectionSourceState> shownSource_;
  QPointer<AssistantAccessDialog> dialog_;
  QVBoxLayout* column_;
  // The focus kept across a drawing anew.
  RedrawnFocus focus_{this};
};

}  // namespace zelvan::ui
