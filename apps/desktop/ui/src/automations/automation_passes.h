// The delivery passes of the automation service: while the service is
// started, one pass runs at once and then 2 s after the end of each pass.
// A pass clears the keyring entries of removed rules, sends a held
// delivery result first, lets the engine scan for due work, and carries
// out at most one due delivery, whose result is held until the engine has
// saved it.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>

#include "automations/automation_sender.h"
#include "channel/src/clock.h"
#include "engine/backend.h"
#include "engine/lifetime.h"
#include "engine/storage_scheduler.h"
#include "json/value.h"

namespace zelvan::ui {

class AutomationPasses {
 public:
  static constexpr std::chrono::seconds kInterval{2};
  static constexpr int kScanSteps = 8;

  // `policy` is the notebook's automation policy; `edits` tells whether an
  // edit of the rules runs; `changed` is told after every pass.
  AutomationPasses(NotebookApi& engine, const SecureWebhookKeys& keys, AutomationSender& sender,
                   std::function<bool()> policy, std::function<bool()> editing, channel::Clock& clock,
                   std::function<void()> changed);
  ~AutomationPasses();

  void start();
  // The running pass, or a new one; passes never overlap.
  QCoro::Task<> poll();
  // Completes when the running pass, if any, has ended; starts none.
  QCoro::Task<> settled() const;
  // The delivery notice of the last pass; none when it went well.
  const std::optional<QString>& notice() const { return notice_; }
  // A removed rule's keyring entries are deleted at the start of every
  // pass until that succeeds.
  void forgetRule(const QString& ruleId);
  QCoro::Task<> clearRemovedKeys();
  const std::set<QString>& removedRules() const { return removed_; }
  // The rule whose delivery result is held, if any.
  const std::optional<QString>& pendingRule() const { return pendingRule_; }
  void dropPending();
  bool closed() const { return closed_; }
  // Not closed, no edit running and the policy holds.
  bool allowed() const;
  std::function<bool()> allowedTest() const;
  // Stops scheduling and waits for the running pass.
  QCoro::Task<> shutdown();

 private:
  void schedule(channel::Clock::Duration delay);
  QCoro::Task<> runPass();
  QCoro::Task<> pass();
  QCoro::Task<core::json::Value> call(core::json::Value command, bool guarded);

  NotebookApi& engine_;
  const SecureWebhookKeys& keys_;
  AutomationSender& sender_;
  std::function<bool()> policy_;
  std::function<bool()> editing_;
  channel::Clock& clock_;
  std::function<void()> changed_;
  bool started_ = false;
  bool closed_ = false;
  std::optional<channel::Clock::TimerId> timer_;
  std::optional<Latch> running_;
  std::optional<core::json::Value> pending_;
  std::optional<QString> pendingRule_;
  std::set<QString> removed_;
  std::optional<QString> notice_;
  LifetimeAnchor life_;
};

}  // namespace zelvan::ui
