/*
 * Does the automation work in passes that never overlap. A timer starts runPass, which goes
 * through poll to pass and sets the timer again only when that has ended. A pass deletes the keys
 * of removed rules, saves a result still held from before, scans for new work, and then sends at
 * most one delivery. A held result blocks later sends until the engine has taken it. Nothing is
 * scheduled before start or after shutdown.
 */
#include "automations/automation_passes.h"

#include <utility>

#include "engine/storage_failure.h"
#include "engine/waits.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

const QString kPassFailed = QStringLiteral("Automation is paused or needs attention. Pending deliveries are retained.");
const QString kResultHeld =
    QStringLiteral("The delivery result is waiting to be saved. It will not be sent again while this app is open.");

Value passCommand(const char* action, std::int64_t nowMs) {
  Value command = Value::object();
  command.set("action", action);
  command.set("now_ms", nowMs);
  return command;
}

// A missing member or one that is not a string gives an empty text.
QString passText(const Value& map, std::string_view key) {
  const Value* member = map.is_object() ? map.find(key) : nullptr;
  return member != nullptr && member->is_string() ? QString::fromStdString(member->as_string()) : QString();
}

}  // namespace

AutomationPasses::AutomationPasses(NotebookApi& engine, const SecureWebhookKeys& keys, AutomationSender& sender,
                                   std::function<bool()> policy, std::function<bool()> editing,
                                   channel::Clock& clock, std::function<void()> changed)
    : engine_(engine),
      keys_(keys),
      sender_(sender),
      policy_(std::move(policy)),
      editing_(std::move(editing)),
      clock_(clock),
      changed_(std::move(changed)) {}

// The lifetime ends first, so a timer callback that still arrives finds it over and leaves the
// object alone.
AutomationPasses::~AutomationPasses() {
  life_.end();
  if (timer_) clock_.stop(*timer_);
}

bool AutomationPasses::allowed() const { return !closed_ && !editing_() && policy_(); }

std::function<bool()> AutomationPasses::allowedTest() const {
  return [this]() { return allowed(); };
}

void AutomationPasses::start() {
  if (started_ || closed_) return;
  started_ = true;
  schedule(channel::Clock::Duration::zero());
}

// There is at most one timer: a new delay replaces the one before. The callback clears timer_
// before it starts a pass, so a timer that has fired is not stopped later.
void AutomationPasses::schedule(channel::Clock::Duration delay) {
  if (!started_ || closed_) return;
  if (timer_) clock_.stop(*std::exchange(timer_, std::nullopt));
  timer_ = clock_.oneShot(delay, [this, life = life_.tie()]() {
    if (!life) return;
    timer_.reset();
    runDetached(runPass());
  });
}

QCoro::Task<> AutomationPasses::runPass() {
  const Lifetime life = life_.tie();
  co_await life(poll());
  schedule(kInterval);
}

// A caller that arrives during a pass waits for that one and starts none of its own. The latch is
// copied because running_ is reset before it opens, so those who wait resume with no pass marked
// as running.
QCoro::Task<> AutomationPasses::poll() {
  if (running_) {
    const Latch current = *running_;
    co_await current;
    co_return;
  }
  running_.emplace();
  Latch done = *running_;
  co_await pass();
  running_.reset();
  done.open();
}

QCoro::Task<> AutomationPasses::settled() const {
  if (!running_) co_return;
  const Latch current = *running_;
  co_await current;
}

void AutomationPasses::forgetRule(const QString& ruleId) { removed_.insert(ruleId); }

void AutomationPasses::dropPending() {
  pending_.reset();
  pendingRule_.reset();
}

QCoro::Task<> AutomationPasses::clearRemovedKeys() {
  // A copy is walked, because entries are erased on the way and forgetRule may add others during
  // the wait.
  const std::set<QString> removed = removed_;
  for (const QString& ruleId : removed) {
    try {
      co_await keys_.deleteRule(ruleId);
      removed_.erase(ruleId);
    } catch (...) {
      // Tried again at the start of the next pass.
      logCaught();
    }
  }
}

// A guarded call hands the engine the test of allowed(). Completions go unguarded, so the result
// of a finished send is saved even if editing has begun meanwhile.
QCoro::Task<Value> AutomationPasses::call(Value command, bool guarded) {
  Value wrapped = automationCommand(std::move(command));
  if (!guarded) {
    Value reply = co_await engine_.call(std::move(wrapped));
    co_return reply;
  }
  Value reply = co_await engine_.callWhile(std::move(wrapped), allowedTest());
  co_return reply;
}

QCoro::Task<> AutomationPasses::pass() {
  try {
    if (!removed_.empty()) co_await clearRemovedKeys();
    // The held result is dropped only after the call succeeds. If it throws, the pass ends here
    // and no further delivery is taken.
    if (pending_) {
      Value completion = *pending_;
      co_await call(std::move(completion), false);
      dropPending();
    }
    if (allowed()) {
      for (int step = 0; step < kScanSteps && !closed_ && !editing_() && policy_(); ++step) {
        const Value scanned = co_await call(passCommand("step", clock_.wallMs()), true);
        const Value* processed = scanned.is_object() ? scanned.find("processed") : nullptr;
        // Anything but a true "processed" ends the scan early; otherwise kScanSteps limits it.
        if (processed == nullptr || !processed->is_bool() || !processed->as_bool()) break;
        co_await afterOneTurn();
      }
    }
    if (allowed()) {
      Value delivery = co_await call(passCommand("next", clock_.wallMs()), true);
      if (!delivery.is_object()) {
        notice_.reset();
      } else {
        Value result = co_await sender_.send(delivery);
        pendingRule_ = passText(delivery, "rule_id");
        Value completion = Value::object();
        completion.set("action", "complete");
        completion.set("id", passText(delivery, "id").toStdString());
        completion.set("attempt_id", passText(delivery, "attempt_id").toStdString());
        completion.set("result", std::move(result));
        completion.set("now_ms", clock_.wallMs());
        // Stored before the call, so a failed save leaves the result for the next pass.
        pending_ = completion;
        co_await call(std::move(completion), false);
        dropPending();
        notice_.reset();
      }
    }
  } catch (...) {
    // A result still held means that the send was over and only the saving failed.
    notice_ = pending_ ? kResultHeld : kPassFailed;
  }
  if (!closed_ && changed_) changed_();
}

// closed_ is set first, so the pass that is waited for cannot schedule another one when it ends.
QCoro::Task<> AutomationPasses::shutdown() {
  closed_ = true;
  if (timer_) clock_.stop(*std::exchange(timer_, std::nullopt));
  sender_.cancel();
  co_await settled();
}

}  // namespace zelvan::ui
