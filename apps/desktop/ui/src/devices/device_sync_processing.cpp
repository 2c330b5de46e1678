// Processing channels between this device and a paired desktop: the chosen
// desktop, whether this desktop offers its models, whether a channel may
// carry work now, and the calls that wait for a desktop's reply.
#include <array>
#include <string_view>
#include <utility>

#include "devices/device_sync.h"
#include "devices/device_sync_values.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

constexpr std::array<std::string_view, 10> kDesktopFailureCodes = {
    "configuration", "account_unavailable", "authorization", "account_inactive", "identity",
    "protocol",      "unreachable",         "closed",        "deferred",         "storage"};

// The failure of a processing call that the desktop's connection answered
// with an error: a known code as it is, any other as "unavailable".
StorageFailure desktopFailure(const Value* error) {
  // The code becomes part of the failure's name: "closed" gives "desktop_closed", while a missing
  // or unlisted error gives "desktop_unavailable".
  std::string code = "unavailable";
  for (std::string_view known : kDesktopFailureCodes) {
    if (syncTextIs(error, known)) code = std::string(known);
  }
  const QString text = QString::fromStdString(code);
  return StorageFailure(QStringLiteral("desktop_") + text,
                        QStringLiteral("Desktop connection failed (") + text +
                            QStringLiteral("). Saved drafts remain available."));
}

// Two peers match when account, device and endpoint all agree. A missing peer on either side is no
// match, so an unset target never fits a channel.
bool samePeer(const Value* left, const Value* right) {
  if (!syncIsMap(left) || !syncIsMap(right)) return false;
  for (std::string_view key : {"account_id", "device_id", "endpoint_id"}) {
    if (!syncSame(left->find(key), right->find(key))) return false;
  }
  return true;
}

}  // namespace

std::optional<Value> DeviceSync::processingStatus() const {
  const Value* processing = recordMember(status_, "processing");
  if (!syncIsMap(processing)) return std::nullopt;
  return *processing;
}

// A channel may carry work when the status lists it with the same id and direction and its peer is
// allowed. Asking for channel 4 as incoming skips an entry with id 4 that is outgoing.
bool DeviceSync::processingAllowed(std::int64_t channel, bool incoming) const {
  if (!active() || keepOnDevice() || !foreground_ || capturing_) return false;
  const Value* channels = recordMember(status_, "processing_channels");
  if (channels == nullptr || !channels->is_array()) return false;
  const Value target = processingTarget();
  for (const Value& entry : channels->as_array()) {
    const std::optional<std::int64_t> id = syncInteger(recordMember(entry, "id"));
    const Value* direction = recordMember(entry, "incoming");
    if (!id || *id != channel || direction == nullptr || !direction->is_bool() || direction->as_bool() != incoming) {
      continue;
    }
    const Value* peer = recordMember(entry, "peer");
    // Incoming work requires that this device offers its models; outgoing work requires that the
    // channel leads to the desktop chosen as target.
    const bool side = incoming ? shareModels()
                               : syncTextIs(target.find("kind"), "desktop") && samePeer(peer, target.find("peer"));
    if (side && syncIsMap(peer) && peerAllowed(*peer)) return true;
  }
  return false;
}

void DeviceSync::setProcessorAvailable(bool available) {
  // An unchanged value returns early, so repeated calls send no policy and no refresh.
  if (available == processorAvailable_) return;
  processorAvailable_ = available;
  sendPolicy();
  refresh();
}

// Sends an action under a fresh id and waits until a poll document brings the reply with that id.
// Calls may overlap up to kWaitingProcessingCalls; a further one is refused before anything is
// sent.
QCoro::Task<Value> DeviceSync::processingCall(Value action) {
  if (!transport_ || !active() || keepOnDevice() || capturing_ || !foreground_ ||
      processingCalls_.size() >= kWaitingProcessingCalls) {
    throw NativeStateError(kProcessingUnavailable.toStdString());
  }
  processingCallCount_ += 1;
  const std::int64_t id = processingCallCount_;
  OneShot<Value> result;
  // The call is registered before sending so that its reply can find it, and removed again if the
  // send throws.
  processingCalls_.emplace(id, result);
  action.set("id", id);
  try {
    send(*transport_, action);
  } catch (...) {
    processingCalls_.erase(id);
    throw;
  }
  wakePoll();
  Waited waited = co_await awaitResult(result, kProcessingTimeoutMs, kProcessingTimedOut);
  // This also runs after a timeout, so a late reply finds no entry and is ignored.
  processingCalls_.erase(id);
  if (waited.failure) std::rethrow_exception(waited.failure);
  co_return std::move(*waited.answer);
}

// Completes the waiting calls that a poll document's "jobs" "replies"
// answer; other replies are ignored.
void DeviceSync::completeProcessingCalls(const Value& document) {
  const Value* jobs = recordMember(document, "jobs");
  const Value* replies = syncIsMap(jobs) ? jobs->find("replies") : nullptr;
  if (replies == nullptr || !replies->is_array()) return;
  for (const Value& reply : replies->as_array()) {
    const std::optional<std::int64_t> id = syncInteger(recordMember(reply, "id"));
    if (!id) continue;
    const auto waiting = processingCalls_.find(*id);
    // A second reply to an answered call is skipped, because the entry can remain until the
    // waiting coroutine removes it.
    if (waiting == processingCalls_.end() || waiting->second.done()) continue;
    // Works on a copy of the handle, since completing it may let the waiting call go on and erase
    // the map entry.
    OneShot<Value> call = waiting->second;
    const Value* value = recordMember(reply, "value");
    if (syncIsMap(value)) {
      call.complete(*value);
    } else {
      call.fail(desktopFailure(recordMember(reply, "error")));
    }
  }
}

// Opens a channel to the chosen desktop and returns its number. A reply without an integer
// "channel" counts as a failed desktop connection.
QCoro::Task<std::int64_t> DeviceSync::openProcessing() {
  const Value target = processingTarget();
  if (!syncTextIs(target.find("kind"), "desktop")) throw NativeStateError(kChooseDesktop.toStdString());
  Value open = syncAction("processing_open");
  open.set("peer", syncCopy(target, "peer"));
  const Value reply = co_await processingCall(std::move(open));
  const std::optional<std::int64_t> channel = syncInteger(recordMember(reply, "channel"));
  if (!channel) throw desktopFailure(nullptr);
  co_return std::int64_t(*channel);
}

QCoro::Task<Value> DeviceSync::processingRequest(std::int64_t channel, Value command) {
  Value request = syncAction("processing_request");
  request.set("channel", channel);
  request.set("command", std::move(command));
  co_return co_await processingCall(std::move(request));
}

// Waits for no reply and does not ask whether the account is active, so a channel can be closed
// even when new work would be refused. Without a transport there is nothing to send.
void DeviceSync::closeProcessing(std::int64_t channel) {
  if (!transport_) return;
  Value close = syncAction("processing_close");
  close.set("channel", channel);
  send(*transport_, close);
}

// Without a device the target becomes "local". True is returned only after the target was stored,
// the policy sent and a poll finished on the same connection.
QCoro::Task<bool> DeviceSync::selectProcessingDevice(std::optional<Value> device) {
  if (closed_ || savingProcessingTarget_) co_return false;
  // Remembered so that a save that ends after the connection was replaced neither sends its policy
  // nor shows its failure.
  const std::int64_t epoch = connectionEpoch_;
  Value target = Value::object();
  if (device) {
    Value peer = Value::object();
    peer.set("account_id", syncCopy(status_, "account_id"));
    peer.set("device_id", syncCopy(*device, "id"));
    peer.set("endpoint_id", syncCopy(*device, "endpoint_id"));
    target.set("kind", "desktop");
    target.set("peer", std::move(peer));
  } else {
    target.set("kind", "local");
  }
  savingProcessingTarget_ = true;
  message_.reset();
  notify();
  const Lifetime life = life_.tie();
  bool saved = false;
  bool failed = false;
  try {
    // Thrown inside the try block, so choosing a desktop without a transport ends in the same
    // message as a failed save.
    if (device && !transport_) throw NativeStateError(kProcessingUnavailable.toStdString());
    if (transport_) {
      Value validate = syncAction("validate_processing_target");
      validate.set("target", target);
      // Sent before the save: if the command is refused with an exception, the configuration is
      // left as it was.
      send(*transport_, validate);
    }
    Value configuration = configuration_;
    configuration.set("processing_target", std::move(target));
    const bool stored = co_await save(std::move(configuration));
    if (!life) co_return false;
    if (stored && !closed_ && connectionEpoch_ == epoch) {
      sendPolicy();
      co_await poll();
      if (!life) co_return false;
      saved = true;
    }
  } catch (...) {
    failed = true;
  }
  // The failure may arrive after the object is gone, so no member is touched before this test.
  if (!life) co_return false;
  if (failed && !closed_ && connectionEpoch_ == epoch) message_ = kProcessingTargetFailed;
  savingProcessingTarget_ = false;
  notify();
  co_return saved;
}

}  // namespace zelvan::ui
