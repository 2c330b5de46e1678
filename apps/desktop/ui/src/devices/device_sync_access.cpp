// Which of the account's other devices this device shares notes with, and
// the revoking or restoring of another device's access to the account.
#include <utility>

#include "devices/device_sync.h"
#include "devices/device_sync_values.h"
#include "engine/waits.h"

namespace zelvan::ui {

using core::json::Value;

// The last entry of the device list with that id and endpoint id, and how
// many there are. Outside the anonymous namespace: coroutine frames of the
// service hold it.
struct DeviceEntryMatch {
  // Points into the list that was searched, so that list must outlive the match; callers keep the
  // value from `devices()` in a local for this reason.
  const Value* entry = nullptr;
  int count = 0;
};

namespace {

// A list that is no array gives no entry and a count of 0. With entries A/e1, B/e2, A/e1, looking
// up A/e1 gives the third entry and a count of 2.
DeviceEntryMatch findDeviceEntry(const Value& devices, const Value* id, const Value* endpoint) {
  DeviceEntryMatch match;
  if (!devices.is_array()) return match;
  for (const Value& entry : devices.as_array()) {
    if (syncSame(recordMember(entry, "id"), id) && syncSame(recordMember(entry, "endpoint_id"), endpoint)) {
      match.entry = &entry;
      match.count += 1;
    }
  }
  return match;
}

// All three ids must agree, so an approval does not carry over to the same device under a new
// endpoint id or to another account.
bool sameTriple(const Value& record, const Value* account, const Value* device, const Value* endpoint) {
  return syncSame(recordMember(record, "account_id"), account) && syncSame(recordMember(record, "device_id"), device) &&
         syncSame(recordMember(record, "endpoint_id"), endpoint);
}

}  // namespace

// Looks at the approval records alone: a device can be approved here while the device list marks
// it revoked. `peerAllowed` checks the list as well.
bool DeviceSync::approved(const Value& device) const {
  const Value* account = recordMember(status_, "account_id");
  for (const Value& record : approvals_.as_array()) {
    if (syncIsTrue(recordMember(record, "approved")) &&
        sameTriple(record, account, recordMember(device, "id"), recordMember(device, "endpoint_id"))) {
      return true;
    }
  }
  return false;
}

// The account comes from the peer reference itself, not from the status as in `approved`. Both the
// record and the list entry must match, so an approval stops counting once its device leaves the
// list or is revoked there.
bool DeviceSync::peerAllowed(const Value& peer) const {
  const Value* account = recordMember(peer, "account_id");
  const Value* device = recordMember(peer, "device_id");
  const Value* endpoint = recordMember(peer, "endpoint_id");
  bool recorded = false;
  for (const Value& record : approvals_.as_array()) {
    if (syncIsTrue(recordMember(record, "approved")) && sameTriple(record, account, device, endpoint)) recorded = true;
  }
  if (!recorded) return false;
  const Value* list = recordMember(status_, "devices");
  if (list == nullptr || !list->is_array()) return false;
  for (const Value& entry : list->as_array()) {
    if (syncSame(recordMember(entry, "id"), device) && syncSame(recordMember(entry, "endpoint_id"), endpoint) &&
        !syncIsTrue(recordMember(entry, "revoked"))) {
      return true;
    }
  }
  return false;
}

// Builds the snapshot that a grant is later compared with. It reads only current state and changes
// nothing, so it can be called again after every wait.
std::optional<SharingContext> DeviceSync::sharingContext(const Value& device) const {
  if (closed_ || !transport_ || !active() || !foreground_ || capturing_) return std::nullopt;
  if (!syncIsFalse(recordMember(status_, "trust_pending")) || changingAccess()) return std::nullopt;
  const Value* id = recordMember(device, "id");
  const Value* ownId = recordMember(status_, "device_id");
  if (id == nullptr || syncSame(id, ownId) || !syncIsFalse(recordMember(device, "revoked"))) return std::nullopt;
  // Our own entry is looked up by endpoint id too: a list that holds this device id only under
  // another endpoint gives no context.
  const Value ownEndpoint(endpointId_.toStdString());
  const Value devices = this->devices();
  const DeviceEntryMatch own = findDeviceEntry(devices, ownId, &ownEndpoint);
  const DeviceEntryMatch peer = findDeviceEntry(devices, id, recordMember(device, "endpoint_id"));
  if (own.entry == nullptr || peer.entry == nullptr) return std::nullopt;
  if (!syncIsFalse(own.entry->find("revoked")) || !syncIsFalse(peer.entry->find("revoked"))) return std::nullopt;
  const std::optional<std::int64_t> ownGeneration = syncInteger(own.entry->find("revocation_generation"));
  const std::optional<std::int64_t> peerGeneration = syncInteger(peer.entry->find("revocation_generation"));
  if (!ownGeneration || !peerGeneration || *ownGeneration < 0 || *peerGeneration < 0) return std::nullopt;
  // The caller's entry may come from an older device list. If the user saw generation 2 and the
  // list now says 3, or the name has changed, there is no context and the user has to decide again
  // on the current entry.
  for (std::string_view key : {"revocation_generation", "name", "platform"}) {
    if (!(syncCopy(*peer.entry, key) == syncCopy(device, key))) return std::nullopt;
  }
  // The values are matched to the fields by position. The two generations share a type, as do the
  // id, endpoint, name and platform, so a swapped pair would still compile. The transport compares
  // by identity: a reopened one makes the context unequal.
  return SharingContext{pairingSession(),          transport_,
                        consentGeneration_,        *ownGeneration,
                        *peerGeneration,           *id,
                        syncCopy(device, "endpoint_id"), syncCopy(device, "name"),
                        syncCopy(device, "platform")};
}

bool DeviceSync::canApprove(const Value& device) const {
  return !approvingDevice_ && sharingContext(device).has_value();
}

// Two marks cover one change: `accessDeviceId_` from the start of `setDeviceAccess` until it ends,
// and the "pending" phase in the status from the moment the command is sent. While either holds,
// `sharingContext` gives none, so no grant can start or go on.
bool DeviceSync::changingAccess() const {
  const std::optional<Value> change = accessChange();
  return accessDeviceId_.has_value() || (change && syncTextIs(change->find("phase"), "pending"));
}

std::optional<Value> DeviceSync::accessChange() const {
  const Value* change = recordMember(status_, "device_access");
  if (!syncIsMap(change)) return std::nullopt;
  return *change;
}

bool DeviceSync::changingDevice(std::string_view deviceId) const {
  if (accessDeviceId_ && syncTextIs(&*accessDeviceId_, deviceId)) return true;
  const std::optional<Value> change = accessChange();
  if (!change || !syncTextIs(change->find("phase"), "pending")) return false;
  const Value* peer = change->find("peer");
  return syncIsMap(peer) && syncTextIs(peer->find("device_id"), deviceId);
}

// The account is read from the status at the time of the call, so callers build the peer before a
// wait could let the account change, or right after checking that it has not.
Value DeviceSync::decidingPeer(const Value& device, bool approved) const {
  Value peer = Value::object();
  peer.set("account_id", syncCopy(status_, "account_id"));
  peer.set("device_id", syncCopy(device, "id"));
  peer.set("endpoint_id", syncCopy(device, "endpoint_id"));
  peer.set("name", syncCopy(device, "name"));
  peer.set("approved", approved);
  return peer;
}

QCoro::Task<> DeviceSync::approve(Value device, bool approved, std::optional<SharingContext> expected,
                                  StillWanted current) {
  if (!approved) {
    co_await withdraw(std::move(device));
    co_return;
  }
  // A grant without an expected context does nothing, although the parameter may be left out; only
  // a withdrawal can do without it.
  if (!expected || !canApprove(device)) co_return;
  const std::optional<SharingContext> now = sharingContext(device);
  if (!(now == expected)) co_return;
  // No answer counts as still wanted; only an explicit false stops the grant.
  if (current) {
    const std::optional<bool> wanted = current();
    if (wanted && !*wanted) co_return;
  }
  co_await grant(std::move(device), std::move(*expected), std::move(current));
}

// The check repeated throughout a grant. It compares `sharingContext` rather than asking
// `canApprove`, which answers false for as long as the grant itself holds `approvingDevice_`. The
// lifetime is tested first because the other tests read members of the service.
std::function<bool()> DeviceSync::grantAllowed(Value device, SharingContext expected, StillWanted current) {
  const Lifetime life = life_.tie();
  return [this, life, device = std::move(device), expected = std::move(expected), current = std::move(current)]() {
    if (!life || closed_ || !(sharingContext(device) == expected)) return false;
    if (!current) return true;
    const std::optional<bool> wanted = current();
    return !wanted || *wanted;
  };
}

// Tests once before the command is handed over and passes the same test on to the engine call. A
// grant no longer allowed fails here with "cancelled", which `grant` catches and does not show.
QCoro::Task<Value> DeviceSync::guardedCall(Value command, std::function<bool()> allowed) {
  if (!allowed()) throw StorageFailure(QStringLiteral("cancelled"), kApprovalChanged);
  co_return co_await backend_.callWhile(std::move(command), std::move(allowed));
}

QCoro::Task<> DeviceSync::grant(Value device, SharingContext expected, StillWanted current) {
  // The token tells this grant from a later one: if it took 4 and another has since taken 5, the
  // end of this one leaves the later grant's `approvingDevice_` in place.
  approvalGeneration_ += 1;
  const std::int64_t token = approvalGeneration_;
  approvingDevice_ = syncCopy(device, "id");
  message_.reset();
  notify();
  const std::function<bool()> allowed = grantAllowed(device, std::move(expected), std::move(current));
  const Lifetime life = life_.tie();
  bool failed = false;
  try {
    co_await grantSteps(std::move(device), allowed);
  } catch (...) {
    failed = true;
  }
  if (!life) co_return;
  // A failure is shown only while the grant would still be allowed. If the context changed or the
  // user no longer wants it, the grant ends without a message.
  if (failed && allowed()) {
    message_ = kSharingFailed;
    // An exception leaving here would skip the reset of `approvingDevice_`, and `canApprove` would
    // then go on refusing every device.
    try {
      refresh();
    } catch (...) {
      // The message already asks for a refresh by hand.
      logCaught();
    }
  }
  if (approvalGeneration_ == token) approvingDevice_.reset();
  notify();
}

QCoro::Task<> DeviceSync::grantSteps(Value device, std::function<bool()> allowed) {
  const Lifetime life = life_.tie();
  Value load = syncSessionCommand("load");
  const Value session = co_await life(guardedCall(std::move(load), allowed));
  if (!allowed()) co_return;
  // These pointers lead into `status_`, which can be replaced during a wait. They are taken after
  // the session has loaded and are not used past the next wait.
  const Value* account = recordMember(status_, "account_id");
  const Value* ownId = recordMember(status_, "device_id");
  const Value ownEndpoint(endpointId_.toStdString());
  // The saved session supplies the service address for the decision, so it must belong to the same
  // account, device and endpoint as the live connection.
  const bool ready = session.is_object() && syncSame(session.find("account_id"), account) &&
                     syncSame(session.find("device_id"), ownId) && syncSame(session.find("endpoint_id"), &ownEndpoint) &&
                     syncFilledText(session.find("url"));
  if (!ready) throw StorageFailure(QStringLiteral("unavailable"), kSessionNotReady);
  const Value devices = this->devices();
  const DeviceEntryMatch own = findDeviceEntry(devices, ownId, &ownEndpoint);
  // `sharingContext` accepts a repeated entry, but the generation sent below must be unambiguous.
  // The test also rules out a null entry before it is dereferenced.
  if (own.count != 1) throw NativeStateError("This device is not listed once among the account's devices");

  Value ownReference = Value::object();
  ownReference.set("device_id", syncCopy(status_, "device_id"));
  ownReference.set("endpoint_id", ownEndpoint);
  ownReference.set("generation", syncCopy(*own.entry, "revocation_generation"));
  Value decide = Value::object();
  decide.set("op", "decide_from_roster");
  decide.set("peer", decidingPeer(device, true));
  decide.set("service", *session.find("url"));
  decide.set("own", std::move(ownReference));
  decide.set("peer_generation", syncCopy(device, "revocation_generation"));
  Value decideCommand = syncEngineCommand("peers", std::move(decide));
  co_await life(guardedCall(std::move(decideCommand), allowed));
  if (!allowed()) co_return;

  Value listCommand = syncPeersCommand("list");
  const Value list = co_await life(guardedCall(std::move(listCommand), allowed));
  if (!allowed()) co_return;
  // `approvals_` must stay an array, since its readers call `as_array()` without checking.
  if (!list.is_array()) throw NativeStateError("Device approvals are malformed");
  approvals_ = list;
  sendApprovals();
  refresh();
}

// Takes effect in memory and at the connection first and is stored in the engine afterwards. If
// storing the decision fails, `approvals_` keeps the shortened list and the user is told that the
// permission was not saved.
QCoro::Task<> DeviceSync::withdraw(Value device) {
  const ConnectionKey session = pairingSession();
  invalidateConsent();
  const Value endpoint = syncCopy(device, "endpoint_id");
  Value kept = Value::array();
  for (const Value& record : approvals_.as_array()) {
    // Matches on the endpoint id alone, so every record with that endpoint goes, whatever account
    // or device id it names.
    if (!(syncCopy(record, "endpoint_id") == endpoint)) kept.push(record);
  }
  approvals_ = std::move(kept);
  // The refusal is held back until the listeners have heard of the shortened list, then passed to
  // the caller.
  std::exception_ptr refused;
  try {
    sendApprovals();
  } catch (...) {
    refused = std::current_exception();
  }
  notify();
  // The connection keeps treating the peer as approved: the engine is not
  // asked.
  if (refused) std::rethrow_exception(refused);

  const Lifetime life = life_.tie();
  Value decide = Value::object();
  decide.set("op", "decide");
  decide.set("peer", decidingPeer(device, false));
  Value decideCommand = syncEngineCommand("peers", std::move(decide));
  bool failed = false;
  try {
    co_await life(backend_.call(std::move(decideCommand)));
    // After a reconnect or account change the engine's list would no longer belong to this
    // session, so it is neither read nor sent.
    if (closed_ || !(pairingSession() == session)) co_return;
    Value listCommand = syncPeersCommand("list");
    const Value list = co_await life(backend_.call(std::move(listCommand)));
    if (!closed_ && pairingSession() == session) {
      if (!list.is_array()) throw NativeStateError("Device approvals are malformed");
      approvals_ = list;
      sendApprovals();
      refresh();
      message_.reset();
      notify();
    }
  } catch (...) {
    failed = true;
  }
  if (!life) co_return;
  if (failed && !closed_ && pairingSession() == session) {
    message_ = kPermissionNotSaved;
    notify();
  }
}

QCoro::Task<> DeviceSync::setDeviceAccess(Value device, bool revoked) {
  if (!signedIn() || changingAccess()) co_return;
  const Value id = syncCopy(device, "id");
  const Value endpoint = syncCopy(device, "endpoint_id");
  if (syncSame(&id, recordMember(status_, "device_id"))) co_return;
  const Value devices = this->devices();
  if (findDeviceEntry(devices, &id, &endpoint).entry == nullptr) co_return;

  const std::int64_t epoch = connectionEpoch_;
  // Set before the first wait, so a second call returns at once and no grant can begin in the
  // meantime.
  accessDeviceId_ = id;
  message_.reset();
  notify();
  const Lifetime life = life_.tie();
  bool failed = false;
  try {
    if (revoked) {
      // If the connection refuses the shortened approvals, this throws and the revocation is not
      // sent. A failure to store the decision only sets a message, and the revocation goes ahead.
      co_await life(withdraw(device));
    }
    if (!closed_ && connectionEpoch_ == epoch) {
      const std::shared_ptr<DeviceTransport> transport = co_await life(ensureTransport());
      if (!closed_ && connectionEpoch_ == epoch) {
        Value peer = Value::object();
        peer.set("account_id", syncCopy(status_, "account_id"));
        peer.set("device_id", id);
        peer.set("endpoint_id", endpoint);
        Value command = syncAction("device_access");
        command.set("peer", peer);
        command.set("revoked", revoked);
        // Sent before the status is marked: a refused command then leaves no "pending" phase
        // behind that would block later changes.
        send(*transport, command);
        Value pending = Value::object();
        pending.set("peer", std::move(peer));
        pending.set("revoked", revoked);
        pending.set("phase", "pending");
        Value status = status_;
        status.set("device_access", std::move(pending));
        setStatus(std::move(status));
      }
    }
  } catch (...) {
    failed = true;
  }
  if (!life) co_return;
  if (failed && !closed_ && connectionEpoch_ == epoch) message_ = kAccessFailed;
  // A call that began in epoch 7 and ends in epoch 8 leaves the marker alone, as it may belong to
  // a newer call.
  if (connectionEpoch_ == epoch) accessDeviceId_.reset();
  notify();
}

}  // namespace zelvan::ui
