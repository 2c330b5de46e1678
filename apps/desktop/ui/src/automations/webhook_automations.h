// The automations of an open notebook on this desktop: the rules that
// deliver ready notes to a web hook or a folder while the program runs.
// The engine keeps the rules and their deliveries; this service runs the
// delivery passes, keeps each rule's destination in the keyring, and is the
// one way the screens list, save, enable, pause and remove rules and
// retry, cancel and clean up deliveries. Edits run one after another and
// hold deliveries back while they run.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "automations/automation_destinations.h"
#include "automations/automation_passes.h"
#include "automations/automation_sender.h"
#include "automations/automation_service.h"
#include "channel/src/clock.h"
#include "engine/backend.h"
#include "engine/storage_failure.h"
#include "engine/storage_scheduler.h"
#include "json/value.h"

namespace zelvan::ui {

class FileDialogs;
class SecureKeyStorage;

// A rule was saved, paused, but its destination could not be stored.
class AutomationConfigurationFailure : public StorageFailure {
 public:
  AutomationConfigurationFailure(QString code, QString message, core::json::Value rule)
      : StorageFailure(std::move(code), std::move(message)), rule_(std::move(rule)) {}
  // The saved rule map.
  const core::json::Value& rule() const { return rule_; }

 private:
  core::json::Value rule_;
};

class DesktopWebhookAutomations final : public WebhookAutomations {
 public:
  // `policy` is the notebook's automation policy.
  DesktopWebhookAutomations(NotebookApi& engine, SecureKeyStorage& storage, FileDialogs& dialogs,
                            SystemAutomationFolderAccess::ParentWindow parent, std::function<bool()> policy,
                            channel::Clock& clock);
  ~DesktopWebhookAutomations() override;

  void start() override;
  QCoro::Task<> poll();
  // {"rules" (each told its "destination_kind", "destination_name" and
  // "destination_available"), "unreadable"}.
  QCoro::Task<core::json::Value> rules() override;
  // {"deliveries" (newest first), "next", "unreadable"}.
  QCoro::Task<core::json::Value> history(std::optional<std::int64_t> before) override;

  // The edits. `enable` checks, when enabling, that the rule is still at
  // `revision` and its destination can be read.
  QCoro::Task<> enable(QString id, bool enabled, std::int64_t revision) override;
  QCoro::Task<> remove(QString id, std::int64_t revision) override;
  // Saves the rule paused and stores its destination; the saved rule map.
  // A new rule (no revision) whose destination cannot be stored is removed
  // again; an existing one fails with `AutomationConfigurationFailure` and
  // its destination is held for `updateConfiguredRule`.
  QCoro::Task<core::json::Value> configure(core::json::Value config,
                                           std::shared_ptr<const AutomationDestination> destination,
                                           std::optional<std::int64_t> expectedRevision) override;
  QCoro::Task<core::json::Value> configureFolder(core::json::Value config, AutomationFolder folder,
                                                 std::optional<std::int64_t> expectedRevision) override;
  // Saves a changed configuration with the destination the rule has.
  QCoro::Task<core::json::Value> updateConfiguredRule(core::json::Value config, std::int64_t revision) override;

  QCoro::Task<> retry(QString id) override;
  QCoro::Task<> cancelDelivery(QString id) override;
  // {"more": older completed history remains}.
  QCoro::Task<core::json::Value> cleanup(std::int64_t beforeMs) override;
  // The folder the user chose, or nothing.
  QCoro::Task<std::optional<AutomationFolder>> chooseAutomationFolder() override;
  // The chosen folder's path.
  QCoro::Task<std::optional<QString>> chooseFolder() override;

  void policyChanged() override;
  // Stops the send in progress: it reports "paused".
  void cancel();
  QCoro::Task<> shutdown() override;
  void dispose() override {}

  // Not closed, no edit running, and the policy holds.
  bool allowed() const { return passes_.allowed(); }
  // What the automation screen shows about deliveries; none when well.
  std::optional<QString> deliveryNotice() const override { return passes_.notice(); }

 private:
  using EditOperation = std::function<QCoro::Task<core::json::Value>()>;
  struct UnsavedDestination {
    std::int64_t revision = 0;
    std::shared_ptr<const AutomationDestination> destination;
  };

  QCoro::Task<core::json::Value> edit(EditOperation operation);
  QCoro::Task<core::json::Value> enableRule(QString id, bool enabled, std::int64_t revision);
  QCoro::Task<core::json::Value> removeRule(QString id, std::int64_t revision);
  QCoro::Task<core::json::Value> saveRule(core::json::Value config,
                                          std::shared_ptr<const AutomationDestination> destination,
                                          std::optional<std::int64_t> expectedRevision);
  QCoro::Task<core::json::Value> updateRule(core::json::Value config, std::int64_t revision);
  QCoro::Task<std::shared_ptr<const AutomationDestination>> storedDestination(QString id,
                                                                             std::int64_t revision) const;
  QCoro::Task<core::json::Value> call(core::json::Value command);

  NotebookApi& engine_;
  channel::Clock& clock_;
  SecureWebhookKeys keys_;
  SystemAutomationFolderAccess folders_;
  int editsRunning_ = 0;
  AutomationSender sender_;
  AutomationPasses passes_;
  std::shared_ptr<Latch> lastEdit_;
  std::map<QString, UnsavedDestination> unsaved_;
};

}  // namespace zelvan::ui
