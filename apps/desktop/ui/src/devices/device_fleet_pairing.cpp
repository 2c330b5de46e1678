/*
 * Runs passes that offer a new device to the user, send the engine's grants to the account service
 * and bring grants from its inbox into the engine. A pass starts from the timer or from a change
 * in the sync or the pairing, and polling_ keeps a second one out while the first waits. The
 * user's answer goes through choose(), from the proposal a pass left in proposal_ to an engine
 * command. What is remembered belongs to one pairing session: a changed key raises generation_,
 * and work begun under an older number stops at its next check.
 */
#include "devices/device_fleet_pairing.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "devices/device_sync_values.h"
#include "engine/waits.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

Value fleetCommand(std::string_view action, std::string_view key, Value value) {
  Value command = syncAction(action);
  command.set(key, std::move(value));
  return command;
}

Value fleetRequest(std::string_view op) {
  Value request = Value::object();
  request.set("op", op);
  return request;
}

const Value* fleetGrant(const Value& approval) { return recordMember(approval, "grant"); }

Value fleetList(const Value& map, std::string_view key) {
  const Value* list = recordMember(map, key);
  return list != nullptr && list->is_array() ? *list : Value::array();
}

}  // namespace

DeviceFleetPairing::DeviceFleetPairing(NotebookApi& backend, DeviceSync& sync, DevicePairing& pairing,
                                       channel::Clock& clock)
    : backend_(backend), sync_(sync), pairing_(pairing), clock_(clock) {
  const Lifetime life = life_.tie();
  const auto listener = [this, life]() {
    if (life) changed();
  };
  syncListener_ = sync_.addListener(listener);
  pairingListener_ = pairing_.addListener(listener);
  pollTimer_ = clock_.periodic(std::chrono::milliseconds(kPassMs), [this, life]() {
    if (life) runDetached(poll());
  });
}

// Ending the life first makes coroutines that still wait return without touching members. The
// exchange empties pollTimer_, so a timer that dispose() has stopped is not stopped again.
DeviceFleetPairing::~DeviceFleetPairing() {
  life_.end();
  if (pollTimer_) clock_.stop(*std::exchange(pollTimer_, std::nullopt));
}

bool DeviceFleetPairing::allowed() const {
  return !disposed_ && sync_.active() && sync_.foreground() && !sync_.capturing();
}

// sessionKey_ is empty until the first changedSession(), so nothing is current before that. The
// key is compared as well as the number because the session may change before generation_ has been
// raised for it.
bool DeviceFleetPairing::current(std::int64_t generation) const {
  return allowed() && generation == generation_ && sessionKey_ && *sessionKey_ == sync_.pairingSession();
}

std::function<bool()> DeviceFleetPairing::currentTest(std::int64_t generation) const {
  const Lifetime life = life_.tie();
  return [this, life, generation]() { return life && current(generation); };
}

// Account, device id and endpoint id must all agree: D3 with endpoint e8 is refused when the list
// holds D3 with e3. Without a known account of our own nothing is listed, so two absent account
// ids cannot pass as equal.
bool DeviceFleetPairing::listed(const Value& peer) const {
  if (!peer.is_object()) return false;
  const Value status = sync_.status();
  const Value* account = recordMember(status, "account_id");
  if (account == nullptr || account->is_null() || !syncSame(peer.find("account_id"), account)) return false;
  const Value devices = sync_.devices();
  for (const Value& entry : devices.as_array()) {
    if (syncSame(entry.find("id"), peer.find("device_id")) &&
        syncSame(entry.find("endpoint_id"), peer.find("endpoint_id")) && !syncIsTrue(entry.find("revoked"))) {
      return true;
    }
  }
  return false;
}

QString DeviceFleetPairing::deviceName(const Value& peer) const {
  const Value devices = sync_.devices();
  for (const Value& entry : devices.as_array()) {
    if (!syncSame(entry.find("id"), peer.find("device_id"))) continue;
    const Value* name = entry.find("name");
    return name != nullptr && name->is_string() ? QString::fromStdString(name->as_string()) : QString();
  }
  return {};
}

// The time selects which end of the account clock is sent as now_ms, the latest or the earliest;
// with none the command carries no now_ms.
QCoro::Task<Value> DeviceFleetPairing::local(Value command, PairingTime time, std::int64_t generation) {
  return pairingEngineCommand(backend_, sync_, "fleet_pairing", std::move(command), time, currentTest(generation));
}

// The session is tested on both sides of the wait: before, so that no request leaves under an old
// session, and after, so that a late reply is not used in a new one. The life is tested first
// because current() reads members.
QCoro::Task<Value> DeviceFleetPairing::service(Value request, std::int64_t generation) {
  if (!current(generation)) throw NativeStateError(DevicePairing::kPaused.toStdString());
  Value wrapped = fleetRequest("fleet");
  wrapped.set("request", std::move(request));
  const Lifetime life = life_.tie();
  Value reply = co_await sync_.requestPairing(std::move(wrapped));
  if (!life || !current(generation)) throw NativeStateError(DevicePairing::kPaused.toStdString());
  co_return reply;
}

void DeviceFleetPairing::notifyUnlessDisposed() {
  if (!disposed_) notifyListeners();
}

// Does nothing while the key is unchanged, so callers need not test it first. The remembered ids
// go with the proposal; if they stayed, a pairing with the same id in the new session would be
// skipped.
void DeviceFleetPairing::changedSession() {
  const ConnectionKey key = sync_.pairingSession();
  if (sessionKey_ && *sessionKey_ == key) return;
  generation_ += 1;
  sessionKey_ = key;
  proposal_.reset();
  handledPairingId_.reset();
  hastenedPairingId_.reset();
}

bool DeviceFleetPairing::awaitsProposal() const {
  const Value& invitation = pairing_.invitation();
  if (!syncTextIs(invitation.find("phase"), "paired")) return false;
  const Value id = syncCopy(invitation, "id");
  return !handledPairingId_ || !(*handledPairingId_ == id);
}

void DeviceFleetPairing::changed() {
  if (disposed_) return;
  if (!sessionKey_ || !(*sessionKey_ == sync_.pairingSession())) {
    changedSession();
    error_.reset();
  }
  notifyListeners();
  if (!allowed() || polling_ || choosing_ || pairing_.busy() || !awaitsProposal()) return;
  // Once per paired invitation: while its new device is not listed yet,
  // the timer's passes look again, not every change of the connection.
  const Value id = syncCopy(pairing_.invitation(), "id");
  if (hastenedPairingId_ && *hastenedPairingId_ == id) return;
  hastenedPairingId_ = id;
  runDetached(poll());
}

QCoro::Task<> DeviceFleetPairing::poll() {
  if (!allowed() || choosing_ || polling_ || pairing_.busy()) co_return;
  // Settles the session before generation_ is copied; in the first pass sessionKey_ is still empty
  // and the steps would be refused as not current.
  changedSession();
  polling_ = true;
  const std::int64_t generation = generation_;
  const Lifetime life = life_.tie();
  bool completed = false;
  std::exception_ptr failure;
  try {
    completed = co_await passSteps(generation);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!life) co_return;
  // A pass that ended quietly leaves an earlier error in place. A failure from an older session is
  // dropped, so a sign-out during a pass shows no message.
  if (completed) error_.reset();
  if (failure && current(generation)) error_ = pairingFailureText(failure, kPassFailed);
  polling_ = false;
  notifyUnlessDisposed();
}

QCoro::Task<bool> DeviceFleetPairing::passSteps(std::int64_t generation) {
  const Lifetime life = life_.tie();
  Value pendingCommand = syncAction("pending");
  const Value pending = co_await local(std::move(pendingCommand), PairingTime::latest, generation);
  // An empty invitation is restored once per session. The key is stored only after restore()
  // returns, so a restore that throws is tried again in a later pass.
  if (pairing_.invitation().as_object().empty() && !(restoredSessionKey_ == sessionKey_)) {
    co_await pairing_.restore();
    if (!life || !current(generation)) co_return false;
    restoredSessionKey_ = sessionKey_;
  }
  Value invitation = pairing_.invitation();
  co_await propose(std::move(invitation), generation);
  Value approvals = fleetList(pending, "approvals");
  co_await publish(std::move(approvals), generation);
  co_await receive(generation);
  co_return true;
}

QCoro::Task<> DeviceFleetPairing::propose(Value invitation, std::int64_t generation) {
  const Value id = syncCopy(invitation, "id");
  const Value peer = syncCopy(invitation, "peer");
  if (!syncTextIs(invitation.find("phase"), "paired") || (handledPairingId_ && *handledPairingId_ == id) ||
      !peer.is_object()) {
    co_return;
  }
  Value choiceCommand = fleetCommand("choice", "pairing_id", id);
  const Value choice = co_await local(std::move(choiceCommand), PairingTime::none, generation);
  // An empty choice means that no answer is recorded for this pairing. The engine then picks the
  // devices to offer from the account's list; an empty offer makes no proposal, yet the pairing
  // still counts as handled below.
  if (choice.as_object().empty() && listed(peer)) {
    Value options = fleetCommand("options", "new_peer", peer);
    options.set("devices", sync_.devices());
    const Value offered = co_await local(std::move(options), PairingTime::none, generation);
    Value devices = fleetList(offered, "devices");
    if (!devices.as_array().empty()) {
      Value proposal = Value::object();
      proposal.set("id", id);
      proposal.set("peer", peer);
      proposal.set("devices", std::move(devices));
      proposal_ = std::move(proposal);
    }
  }
  // A new device that the account's list does not show yet is looked at
  // again in the next pass.
  if (listed(peer)) handledPairingId_ = id;
}

QCoro::Task<> DeviceFleetPairing::publish(Value approvals, std::int64_t generation) {
  const std::size_t count = std::min(approvals.as_array().size(), kPublishedPerPass);
  // Skipped approvals use up a place too: of five approvals with the second skipped, the first,
  // third and fourth are sent and the fifth waits for a later pass.
  for (std::size_t index = 0; index < count; ++index) {
    const Value approval = approvals.as_array()[index];
    const Value* grant = fleetGrant(approval);
    if (!syncIsMap(grant) || !listed(syncCopy(*grant, "left")) || !listed(syncCopy(*grant, "right"))) continue;
    const Value grantId = syncCopy(*grant, "id");
    Value request = fleetRequest("publish");
    request.set("approval", approval);
    const Value reply = co_await service(std::move(request), generation);
    // Either answer settles the approval, which is then marked as sent in the engine. Otherwise
    // the exception ends the whole pass, and the inbox is not read.
    if (!syncIsTrue(recordMember(reply, "queued")) && !syncIsTrue(recordMember(reply, "unavailable"))) {
      throw NativeStateError(kNotQueued.toStdString());
    }
    Value sent = fleetCommand("sent", "id", grantId);
    co_await local(std::move(sent), PairingTime::none, generation);
  }
}

QCoro::Task<> DeviceFleetPairing::receive(std::int64_t generation) {
  Value inboxRequest = fleetRequest("inbox");
  const Value inbox = co_await service(std::move(inboxRequest), generation);
  const Value received = fleetList(inbox, "approvals");
  const Lifetime life = life_.tie();
  bool applied = false;
  for (const Value& approval : received.as_array()) {
    const Value* grant = fleetGrant(approval);
    if (!syncIsMap(grant)) continue;
    const Value left = syncCopy(*grant, "left");
    const Value own = syncCopy(sync_.status(), "device_id");
    // This device can be on either side of a grant. When it is on the left, the right side is the
    // other device; otherwise the left side is taken and must be listed.
    const bool leftIsOwn = syncSame(recordMember(left, "device_id"), &own);
    const Value other = syncCopy(*grant, leftIsOwn ? "right" : "left");
    if (!listed(other) || !listed(syncCopy(*grant, "issuer"))) continue;
    const Value grantId = syncCopy(*grant, "id");
    Value apply = fleetCommand("apply", "approval", approval);
    apply.set("peer_name", deviceName(other).toStdString());
    // Applied before it is acknowledged: if the engine command fails, the exception skips the
    // acknowledgement.
    co_await local(std::move(apply), PairingTime::latest, generation);
    applied = true;
    Value acknowledge = fleetRequest("acknowledge");
    acknowledge.set("id", grantId);
    co_await service(std::move(acknowledge), generation);
  }
  if (applied && life) co_await sync_.reloadPairingApprovals();
}

QCoro::Task<bool> DeviceFleetPairing::choose(bool all, Value peers) {
  if (!allowed() || choosing_ || !proposal_) co_return false;
  const std::int64_t generation = generation_;
  const Value proposal = *proposal_;
  const Value options = fleetList(proposal, "devices");
  Value chosen = Value::array();
  bool anyEligible = false;
  for (const Value& entry : options.as_array()) {
    if (!syncIsTrue(recordMember(entry, "eligible"))) continue;
    anyEligible = true;
    if (all) chosen.push(syncCopy(entry, "peer"));
  }
  if (!all) chosen = peers.is_array() ? peers : Value::array();
  // An empty selection means dismiss below, so without this test an answer of all devices with
  // none eligible would be saved as none.
  if (all && !anyEligible) co_return false;
  if (!listed(syncCopy(proposal, "peer"))) co_return false;
  // Eligibility comes from the options as they were proposed, listed() from the device list as it
  // is now, so a device revoked in between is refused. One bad peer refuses the whole selection.
  for (const Value& peer : chosen.as_array()) {
    bool eligible = false;
    for (const Value& entry : options.as_array()) {
      if (syncIsTrue(recordMember(entry, "eligible")) && samePeer(syncCopy(entry, "peer"), peer)) eligible = true;
    }
    if (!eligible || !listed(peer)) co_return false;
  }
  // Keeps new passes and a second choice out until the engine has answered; both exits below clear
  // it.
  choosing_ = true;
  error_.reset();
  notifyListeners();
  const Lifetime life = life_.tie();
  std::exception_ptr failure;
  try {
    if (chosen.as_array().empty()) {
      Value dismiss = fleetCommand("dismiss", "pairing_id", syncCopy(proposal, "id"));
      co_await local(std::move(dismiss), PairingTime::none, generation);
    } else {
      Value create = fleetCommand("create", "pairing_id", syncCopy(proposal, "id"));
      create.set("new_peer", syncCopy(proposal, "peer"));
      create.set("peers", chosen);
      co_await local(std::move(create), PairingTime::earliest, generation);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!life) co_return false;
  if (!failure) {
    proposal_.reset();
    choosing_ = false;
    notifyUnlessDisposed();
    co_return true;
  }
  if (current(generation)) error_ = pairingFailureText(failure, kChoiceFailed);
  choosing_ = false;
  notifyUnlessDisposed();
  co_return false;
}

// A second call returns at once. The listeners are removed through sync_ and pairing_, so both
// must still exist when this runs.
void DeviceFleetPairing::dispose() {
  if (disposed_) return;
  disposed_ = true;
  generation_ += 1;
  if (pollTimer_) clock_.stop(*std::exchange(pollTimer_, std::nullopt));
  sync_.removeListener(syncListener_);
  pairing_.removeListener(pairingListener_);
  removeListeners();
}

}  // namespace zelvan::ui
