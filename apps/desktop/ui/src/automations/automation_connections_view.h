// The automations panel of the integrations page: the user's folder and
// web-hook rules with their latest delivery, the rule editor and the
// delivery history. The texts the three share for rules, deliveries and
// failures come from the label functions below.
#pragma once

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <optional>

#include "automations/automation_destinations.h"
#include "automations/connection_view_inputs.h"
#include "json/value.h"
#include "records/note.h"
#include "widgets/controls.h"
#include "widgets/result_dialog.h"

class QCheckBox;
class QMessageBox;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace zelvan::ui {

namespace automation_labels {

struct Label {
  const char* key;
  const char* text;
};

// The triggers and fields in the order the editor offers them.
extern const Label kTriggers[3];
extern const Label kFields[10];

QString triggerLabel(const core::json::Value* trigger);
QString fieldLabel(const core::json::Value& field);
// The labels of a list of fields, joined by ", ".
QString fieldLabels(const core::json::Value* fields);

// The rule's "config" map, or an empty map.
core::json::Value config(const core::json::Value& rule);
bool folder(const core::json::Value& map);
QString ruleName(const core::json::Value& rule);
QString destination(const core::json::Value& rule);
QString scopeLabel(const core::json::Value& rule);
QString deliveryState(const core::json::Value& delivery);
// What a failed step shows.
QString failure(std::exception_ptr error);

// Opens a confirmation with a "no" and a filled "yes" button; it deletes
// itself later once answered.
QMessageBox* automationQuestion(QWidget* parent, const QString& title, const QString& text, const QString& no,
                                const QString& yes);
bool answeredYes(const QMessageBox* box);

}  // namespace automation_labels

// What the automation screens are given by the page that hosts them.
struct AutomationScreenInputs {
  WebhookAutomations* service = nullptr;
  DocumentLister readNotes;
  IntegrationChanges* changes = nullptr;
  // Automations may be changed now.
  std::function<bool()> permitted;
  std::function<std::optional<QString>()> pauseNotice;
  std::function<DeviceIdentity()> identity;
};

// The delivery history of all rules, newest first, a page at a time, with
// retry, cancel and clearing of completed deliveries.
class AutomationHistory final : public QDialog {
  Q_OBJECT

 public:
  // `rules` is the list the panel last loaded.
  AutomationHistory(AutomationScreenInputs inputs, std::vector<core::json::Value> rules, QWidget* parent = nullptr);
  ~AutomationHistory() override;

  // "updated_at_ms" as the locale's medium date and time of day, joined by
  // " · "; empty when it is no instant.
  static QString date(const core::json::Value& delivery);
  // Why the delivery stopped; empty for none.
  static QString reason(const core::json::Value& delivery);

  QCoro::Task<> load(bool older = false);
  QCoro::Task<> change(core::json::Value delivery, bool retry);
  QCoro::Task<> clearCompleted();
  void done(int result) override;

 private:
  bool allowed() const;
  bool retryable(const core::json::Value& delivery) const;
  void render();

  AutomationScreenInputs inputs_;
  std::vector<core::json::Value> rules_;
  std::vector<core::json::Value> deliveries_;
  bool loading_ = true;
  bool busy_ = false;
  bool closed_ = false;
  std::optional<QString> error_;
  std::optional<QString> notice_;
  std::optional<std::int64_t> next_;
  std::uint64_t generation_ = 0;
  QVBoxLayout* body_;
};

// The dialog that creates or edits one rule. A rule is always saved paused
// and enabled by a second call when asked; a save that is cancelled or
// loses its permission is rolled back to a paused or removed rule.
class AutomationEditor final : public ResultDialog {
  Q_OBJECT

 public:
  // `rule` is the rule map being edited, none for a new rule, whose kind
  // `webhook` tells.
  AutomationEditor(AutomationScreenInputs inputs, std::optional<core::json::Value> rule, bool webhook,
                   QWidget* parent = nullptr);

  bool isFolder() const;
  bool permitted() const;

 private:
  QCoro::Task<> readNotes();
  QCoro::Task<> choose();
  QCoro::Task<> save();
  void check() const;
  void cancel() override;
  core::json::Value configuration() const;
  void setTrigger(const QString& trigger);
  std::optional<QString> pauseNotice() const;
  // The notebook changed: drawn anew where what it shows of that changed.
  void sourceChanged();
  void render();
  void renderForm(QVBoxLayout* form);
  void refresh() override;
  bool canSave() const;

  AutomationScreenInputs inputs_;
  bool webhook_;
  DeviceIdentity permissionContext_;
  std::optional<core::json::Value> rule_;
  std::optional<Records> notes_;
  bool notesFailed_ = false;
  QStringList noteIds_;
  QStringList fields_;
  QString trigger_ = QStringLiteral("summary_ready");
  QString format_ = QStringLiteral("markdown");
  bool allNotes_ = false;
  bool enable_ = false;
  bool timestamps_ = false;
  bool speakers_ = false;
  bool sourceLinks_ = false;
  bool choosing_ = false;
  bool fieldsTouched_ = false;
  std::optional<QString> error_;
  std::optional<AutomationFolder> folder_;
  // The pause notice the form shows.
  std::optional<QString> shownNotice_;

  QLineEdit* name_;
  QLineEdit* url_;
  QLineEdit* token_;
  QVBoxLayout* body_;
  QPushButton* cancelButton_ = nullptr;
  QPushButton* saveButton_ = nullptr;
  QPushButton* folderButton_ = nullptr;
  // The form controls that a save disables.
  std::vector<QWidget*> controls_;
  std::vector<QCheckBox*> noteBoxes_;
};

// The "Automations" section of the integrations page: one card per rule
// with its state, destination and notes, the actions on each, the latest
// delivery and the editor and history dialogs.
class AutomationConnectionsView final : public QWidget {
  Q_OBJECT

 public:
  explicit AutomationConnectionsView(AutomationConnectionsInputs inputs, QWidget* parent = nullptr);
  ~AutomationConnectionsView() override;

  QCoro::Task<> load();
  QCoro::Task<> enable(core::json::Value rule, bool enabled);
  QCoro::Task<> remove(core::json::Value rule);
  QCoro::Task<> edit(std::optional<core::json::Value> rule, bool webhook);
  QCoro::Task<> history();

 private:
  using Action = std::function<QCoro::Task<QString>()>;
  QCoro::Task<> change(Action action);
  QCoro::Task<QString> enableAction(core::json::Value rule, bool enabled);
  QCoro::Task<QString> removeAction(core::json::Value rule);
  Action removing(core::json::Value rule);
  void changed();
  bool allowed() const;
  AutomationScreenInputs screenInputs();
  // What the panel shows of the host's state and of the deliveries' notice.
  using SourceState = std::pair<ConnectionViewState, std::optional<QString>>;
  SourceState sourceState() const;
  void sourceChanged();
  void render();

  AutomationConnectionsInputs inputs_;
  std::uint64_t listener_ = 0;
  std::vector<core::json::Value> rules_;
  std::vector<core::json::Value> deliveries_;
  bool loading_ = true;
  bool busy_ = false;
  bool dialogOpen_ = false;
  bool gone_ = false;
  std::uint64_t generation_ = 0;
  std::optional<QString> error_;
  std::optional<QString> status_;
  std::optional<QString> historyNotice_;
  std::optional<SourceState> shownSource_;
  QVBoxLayout* column_;
  // The focus kept across a drawing anew.
  RedrawnFocus focus_{this};
};

}  // namespace zelvan::ui
