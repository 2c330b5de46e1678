// Carries out one automation delivery that the engine handed out: posts its
// content to the rule's web hook, streamed part by part, or has the engine
// write it into the rule's folder; gives back the delivery result.
#pragma once

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>

#include "automations/automation_destinations.h"
#include "channel/src/clock.h"
#include "engine/backend.h"
#include "json/value.h"

namespace zelvan::ui {

class HttpExchange;

// The engine command {"op": "automation", "command": command}.
core::json::Value automationCommand(core::json::Value command);

class AutomationSender {
 public:
  static constexpr std::chrono::seconds kConnectLimit{10};
  static constexpr std::chrono::seconds kDeadline{30};

  // `allowed` is the automation policy of the service.
  AutomationSender(NotebookApi& engine, const SecureWebhookKeys& keys, const SystemAutomationFolderAccess& folders,
                   std::function<bool()> allowed, channel::Clock& clock);

  // The delivery result; destination, network and permission problems are
  // "failed" results, never failures.
  QCoro::Task<core::json::Value> send(core::json::Value delivery);
  // Stops the send in progress (it reports "paused") and every later step
  // of a send begun before.
  void cancel();
  std::int64_t generation() const { return generation_; }

 private:
  bool permitted(std::int64_t generation) const;
  std::function<bool()> permission(std::int64_t generation) const;
  SystemAutomationFolderAccess::FolderAction publishing(core::json::Value delivery, std::int64_t generation);
  QCoro::Task<core::json::Value> publish(core::json::Value delivery, std::int64_t generation, QString directory);
  QCoro::Task<core::json::Value> sendFolder(core::json::Value delivery, AutomationFolder folder,
                                            std::int64_t generation);
  QCoro::Task<core::json::Value> post(core::json::Value delivery, std::shared_ptr<const WebhookDestination> hook,
                                      std::int64_t generation);
  QCoro::Task<core::json::Value> call(core::json::Value command, std::function<bool()> guard);

  NotebookApi& engine_;
  const SecureWebhookKeys& keys_;
  const SystemAutomationFolderAccess& folders_;
  std::function<bool()> allowed_;
  channel::Clock& clock_;
  std::int64_t generation_ = 0;
  HttpExchange* current_ = nullptr;
};

}  // namespace zelvan::ui
