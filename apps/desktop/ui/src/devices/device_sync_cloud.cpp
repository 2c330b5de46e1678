// The drive connection requests of this device: one at a time, answered by
// the regular poll.
#include <QString>

#include <exception>
#include <optional>
#include <string>

#include "devices/cloud_connection_failure.h"
#include "devices/device_sync.h"
#include "devices/device_sync_values.h"

namespace zelvan::ui {

using core::json::Value;

QCoro::Task<Value> DeviceSync::requestCloud(Value request) {
  const Value* action = recordMember(request, "action");
  const bool listsOrUnlinks = syncTextIs(action, "list") || syncTextIs(action, "disable");
  // Listing and disabling need neither an active connection nor permission for data to leave the
  // device. Other actions need both, and none may start while another request is open.
  if (!transport_ || cloudRequest_ || !signedIn() || !foreground_ || capturing_ ||
      (!listsOrUnlinks && (!active() || keepOnDevice()))) {
    throw CloudConnectionFailure(QStringLiteral("unavailable"));
  }
  cloudRequestId_ += 1;
  // The number ties an answer to its request. If request 4 times out and 5 begins, a late answer
  // to 4 no longer matches and is ignored.
  const std::int64_t id = cloudRequestId_;
  OneShot<Value> result;
  cloudRequest_ = AccountRequest{id, result};
  Value command = syncAction("cloud");
  command.set("id", id);
  command.set("request", std::move(request));
  try {
    send(*transport_, command);
  } catch (...) {
    // Left in place, the entry would make each later request fail as unavailable.
    cloudRequest_.reset();
    throw;
  }
  Waited waited = co_await awaitResult(result, kCloudRequestTimeoutMs, kCloudRequestTimedOut);
  // The slot may have been cleared and reused during the wait, so only this request's own entry is
  // removed.
  if (cloudRequest_ && cloudRequest_->id == id) cloudRequest_.reset();
  if (waited.failure) std::rethrow_exception(waited.failure);
  co_return std::move(*waited.answer);
}

void DeviceSync::completeCloudRequest(const Value& operation) {
  const std::optional<std::int64_t> number = syncInteger(operation.find("id"));
  // A repeated answer stops here too, because the result is already done.
  if (!cloudRequest_ || !number || *number != cloudRequest_->id || cloudRequest_->result.done()) return;
  const Value* value = operation.find("value");
  if (syncTextIs(operation.find("phase"), "done") && syncIsMap(value)) {
    cloudRequest_->result.complete(*value);
    return;
  }
  const Value* error = operation.find("error");
  const QString code =
      error != nullptr && error->is_string() ? QString::fromStdString(error->as_string()) : QStringLiteral("unavailable");
  cloudRequest_->result.fail(CloudConnectionFailure(code));
}

}  // namespace zelvan::ui
