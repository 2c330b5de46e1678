// This device's sync switches, the sharing client's account requests and
// the page of sharing rules.
#include <QString>

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "devices/device_sync.h"
#include "devices/device_sync_values.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

// Sharing actions that only read or report and leave the sharing lists as
// they were.
bool sharingActionReadsOnly(const Value& request) {
  const Value* action = recordMember(request, "action");
  if (action == nullptr || !action->is_string()) return false;
  const std::string& name = action->as_string();
  return name == "list" || name == "peers" || name == "rules" || name == "block" || name == "report";
}

// Tells the connection the policy now in force; a refused command shows in
// the next poll pass.
void sendPolicyQuietly(DeviceSync& sync) {
  try {
    sync.sendPolicy();
  } catch (const std::exception&) {
    logCaught();
  }
}

}  // namespace

QCoro::Task<> DeviceSync::setPreferences(std::optional<bool> keepLocal, std::optional<bool> sync) {
  Value configuration = configuration_;
  if (sync) configuration.set("sync_enabled", *sync);
  if (keepLocal) configuration.set("keep_on_device", *keepLocal);
  const bool restricts = (sync && !*sync) || (keepLocal && *keepLocal);
  if (restricts) {
    configuration_ = configuration;
    if (callbacks_.localPolicyChanged) callbacks_.localPolicyChanged(keepOnDevice());
    sendPolicyQuietly(*this);
    notify();
  }
  const Lifetime life = life_.tie();
  bool stored = false;
  bool failed = false;
  try {
    stored = co_await save(std::move(configuration));
  } catch (...) {
    failed = true;
  }
  if (!life) co_return;
  if (failed) {
    message_ = kPreferenceNotSaved;
    notify();
    co_return;
  }
  if (!stored) co_return;
  if (callbacks_.localPolicyChanged) callbacks_.localPolicyChanged(keepOnDevice());
  sendPolicyQuietly(*this);
  try {
    refresh();
  } catch (const std::exception&) {
    // A refused refresh shows in the next poll pass.
    logCaught();
  }
  message_.reset();
  notify();
}

QCoro::Task<Value> DeviceSync::requestSharing(Value request) {
  const bool readsOnly = sharingActionReadsOnly(request);
  const Lifetime life = life_.tie();
  Value result = co_await socialRequest(QStringLiteral("sharing"), std::move(request));
  if (life && !readsOnly) {
    sharingRevision_ += 1;
    notify();
  }
  co_return Value(std::move(result));
}

QCoro::Task<> DeviceSync::openSharingRules() { co_await openAccountPage(QStringLiteral("/account/sharing-rules")); }

}  // namespace zelvan::ui
