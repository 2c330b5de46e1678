// What the controller and the automation views ask of the automations:
// their rules, folders and deliveries.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/change_notifier.h"
#include "json/value.h"

namespace zelvan::ui {

class AutomationDestination;
struct AutomationFolder;

// Tells its listeners when its rules or deliveries may have changed.
class WebhookAutomations : public ChangeNotifier {
 public:
  virtual ~WebhookAutomations() = default;
  virtual void start() = 0;
  virtual void policyChanged() = 0;
  // Lets the user choose an automation folder; none when cancelled.
  virtual QCoro::Task<std::optional<QString>> chooseFolder() = 0;
  // The same choice as the folder record a rule keeps.
  virtual QCoro::Task<std::optional<AutomationFolder>> chooseAutomationFolder() = 0;
  // {"rules" (each told its "destination_kind", "destination_name" and
  // "destination_available"), "unreadable"}.
  virtual QCoro::Task<core::json::Value> rules() = 0;
  // {"deliveries" (newest first), "next", "unreadable"}: the page before
  // the cursor, the newest without one.
  virtual QCoro::Task<core::json::Value> history(std::optional<std::int64_t> before) = 0;
  virtual QCoro::Task<> enable(QString id, bool enabled, std::int64_t revision) = 0;
  virtual QCoro::Task<> remove(QString id, std::int64_t revision) = 0;
  // Each saves the rule paused and answers the saved rule map.
  virtual QCoro::Task<core::json::Value> configure(core::json::Value config,
                                                   std::shared_ptr<const AutomationDestination> destination,
                                                   std::optional<std::int64_t> expectedRevision) = 0;
  virtual QCoro::Task<core::json::Value> configureFolder(core::json::Value config, AutomationFolder folder,
                                                         std::optional<std::int64_t> expectedRevision) = 0;
  virtual QCoro::Task<core::json::Value> updateConfiguredRule(core::json::Value config, std::int64_t revision) = 0;
  virtual QCoro::Task<> retry(QString id) = 0;
  virtual QCoro::Task<> cancelDelivery(QString id) = 0;
  // {"more": older completed history remains}.
  virtual QCoro::Task<core::json::Value> cleanup(std::int64_t beforeMs) = 0;
  // What the automation screen shows about deliveries; none when well.
  virtual std::optional<QString> deliveryNotice() const = 0;
  virtual QCoro::Task<> shutdown() = 0;
  virtual void dispose() = 0;
};

}  // namespace zelvan::ui
