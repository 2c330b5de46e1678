// The work the connection asks of this notebook in a poll document, done
// in a fixed order: the account session to store, the account trust
// snapshot, the paired devices' processing requests, the record-exchange
// requests and the cloud-integration requests. Each request is answered by
// its id while the polled transport is still held, or left for the
// connection to offer again.
#include <utility>

#include "devices/device_sync.h"
#include "devices/device_sync_values.h"
#include "engine/waits.h"

namespace zelvan::ui {

using core::json::Value;

// A request's answer member: the engine's "reply", or an "error". Outside
// the anonymous namespace: coroutine frames of the service hold it.
struct DutyAnswer {
  std::string member;
  Value value;
};

namespace {

DutyAnswer dutyError(std::string_view code) { return {"error", Value(code)}; }

DutyAnswer dutyAnswered(Value reply) { return {"reply", std::move(reply)}; }

// Work refused by the scheduler (a capture took priority, the gate closed)
// is asked for again later; every other failure ends the request.
DutyAnswer dutyFailure(std::exception_ptr failure) {
  // An exception_ptr does not reveal its type, so it is thrown again to sort it by catch clause. A
  // capture_priority failure becomes deferred, for example, while any other storage code becomes
  // rejected.
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const StorageFailure& storage) {
    const bool refused = storage.code() == QStringLiteral("capture_priority") || storage.code() == QStringLiteral("cancelled");
    return dutyError(refused ? "deferred" : "rejected");
  } catch (...) {
    return dutyError("rejected");
  }
}

// The answer to a gated engine command: deferred when the gate is closed
// before, or (with `gateAfter`) after the work.
QCoro::Task<DutyAnswer> dutyEngineAnswer(NotebookApi& backend, Value command, std::function<bool()> gate,
                                         bool gateAfter) {
  if (!gate()) co_return dutyError("deferred");
  std::optional<Value> reply;
  std::exception_ptr failure;
  try {
    // The gate is passed by copy because it may be asked once more after the reply.
    reply = co_await backend.callWhile(std::move(command), gate);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return dutyFailure(failure);
  // With gateAfter, a reply obtained under conditions that have since ended is dropped and
  // reported as deferred, even though the engine has finished the call.
  if (gateAfter && !gate()) co_return dutyError("deferred");
  co_return dutyAnswered(std::move(*reply));
}

// The answer's member name becomes the key, so a reply holds either reply or error next to the id
// copied from the request. The connection uses that id to match the two.
Value dutyReply(std::string_view action, const Value& request, const DutyAnswer& answer) {
  Value reply = syncAction(action);
  reply.set("id", syncCopy(request, "id"));
  reply.set(answer.member, answer.value);
  return reply;
}

// The entries of an optional list member; anything but a list is empty.
const Value& dutyList(const Value* owner, std::string_view key) {
  // The empty list is static because a reference to it is returned and must stay valid after the
  // call.
  static const Value none = Value::array();
  const Value* list = syncIsMap(owner) ? owner->find(key) : nullptr;
  return list != nullptr && list->is_array() ? *list : none;
}

Value dutyRejectedJob(const QString& code) {
  Value reply = Value::object();
  reply.set("result", "rejected");
  reply.set("code", code.toStdString());
  return reply;
}

}  // namespace

// The transport and the document are taken by value, so they live in this coroutine's frame across
// the waits. Requests run one after another, and an exception ends the pass: duties already
// answered stay answered and the later ones are not reached.
QCoro::Task<> DeviceSync::hostDuties(std::shared_ptr<DeviceTransport> polled, Value document) {
  const Lifetime life = life_.tie();
  const Value* session = recordMember(document, "session");
  // A null session means there is nothing to store. The transport is checked again before the
  // trust step because it may have been replaced while the session was being written.
  if (session != nullptr && !session->is_null() && holds(polled)) {
    Value given = *session;
    co_await life(storeSession(polled, std::move(given)));
  }
  const Value* trust = recordMember(document, "trust");
  if (syncIsMap(trust) && holds(polled)) {
    Value given = *trust;
    co_await life(reconcileTrust(polled, std::move(given)));
  }
  // The document stays in this frame: its lists are read in place.
  for (const Value& request : dutyList(recordMember(document, "jobs"), "requests").as_array()) {
    if (!request.is_object()) throw NativeStateError("Processing request is malformed");
    Value given = request;
    co_await life(answerProcessing(polled, std::move(given)));
  }
  const Value* requests = recordMember(document, "requests");
  // This list is required, unlike jobs and cloud, where a missing list counts as empty. Without it
  // the pass fails here and the cloud requests are not looked at.
  if (requests == nullptr || !requests->is_array()) throw NativeStateError("Device connection requests are malformed");
  for (const Value& request : requests->as_array()) {
    if (!request.is_object()) throw NativeStateError("Record request is malformed");
    Value given = request;
    co_await life(answerRecord(polled, std::move(given)));
  }
  for (const Value& request : dutyList(recordMember(document, "cloud"), "requests").as_array()) {
    // answerCloud dereferences the command member without a check of its own, so it must be known
    // to be a map before the call.
    if (!request.is_object() || !syncIsMap(request.find("command"))) {
      throw NativeStateError("Cloud request is malformed");
    }
    Value given = request;
    co_await life(answerCloud(polled, std::move(given)));
  }
}

// A failed write fails the pass and sends no "session_saved": the
// connection hands the session over again.
QCoro::Task<> DeviceSync::storeSession(std::shared_ptr<DeviceTransport> polled, Value session) {
  const Lifetime life = life_.tie();
  Value save = syncAction("save");
  save.set("session", syncCopy(session, "value"));
  Value command = syncEngineCommand("account_session", std::move(save));
  co_await life(sessionStorage(sessionWrite(polled, std::move(command))));
  // The session is stored by now, but if the transport was replaced during the write, the
  // confirmation is not sent.
  if (!holds(polled)) co_return;
  Value saved = syncAction("session_saved");
  saved.set("id", syncCopy(session, "id"));
  send(*polled, saved);
}

// The returned gate is asked repeatedly while the engine works, so it compares the snapshot with
// the current status each time. The lifetime is tested first: the other checks read members
// through this, which must not happen once the object is gone.
std::function<bool()> DeviceSync::trustGate(std::shared_ptr<DeviceTransport> polled, Value snapshot) {
  const Lifetime life = life_.tie();
  return [this, life, polled, snapshot = std::move(snapshot)]() {
    if (!life || !holds(polled) || capturing_) return false;
    const Value* own = snapshot.find("own");
    const Value endpoint(endpointId_.toStdString());
    return syncSame(snapshot.find("account_id"), recordMember(status_, "account_id")) && syncIsMap(own) &&
           syncSame(own->find("device_id"), recordMember(status_, "device_id")) &&
           syncSame(own->find("endpoint_id"), &endpoint);
  };
}

// A snapshot ends in one of two answers: the engine's reply, or deferred when the gate was closed
// or something failed on the way. A malformed snapshot gets no answer and fails the pass.
QCoro::Task<> DeviceSync::reconcileTrust(std::shared_ptr<DeviceTransport> polled, Value trust) {
  const Value* given = trust.find("snapshot");
  if (!syncIsMap(given)) throw NativeStateError("Account trust snapshot is malformed");
  const Value snapshot = *given;
  const std::function<bool()> gate = trustGate(polled, snapshot);
  const Lifetime life = life_.tie();
  std::optional<Value> reply;
  if (gate()) {
    try {
      Value reconcile = Value::object();
      reconcile.set("op", "reconcile");
      reconcile.set("snapshot", snapshot);
      Value command = syncEngineCommand("peers", std::move(reconcile));
      Value answer = co_await life(backend_.callWhile(std::move(command), gate));
      // The account or connection may have changed while the engine worked. The reply is kept only
      // if the gate still holds and the approvals have been reloaded, so a successful answer is
      // never sent ahead of the approvals it led to.
      if (gate()) {
        co_await life(loadApprovals());
        reply = std::move(answer);
      }
    } catch (...) {
      // Answered as deferred below.
      logCaught();
    }
    // The catch above takes every exception, so the lifetime has to be tested here before holds
    // reads a member.
    if (!life) co_return;
  }
  if (!holds(polled)) co_return;
  const DutyAnswer deferred = dutyError("deferred");
  if (reply) {
    const DutyAnswer answered = dutyAnswered(std::move(*reply));
    try {
      send(*polled, dutyReply("trust_reply", trust, answered));
    } catch (...) {
      // The connection still waits for an answer: it asks again later.
      send(*polled, dutyReply("trust_reply", trust, deferred));
      throw;
    }
    co_return;
  }
  send(*polled, dutyReply("trust_reply", trust, deferred));
}

std::function<bool()> DeviceSync::processingGate(std::shared_ptr<DeviceTransport> polled, Value request) {
  const Lifetime life = life_.tie();
  // The channel is read once when the gate is made. If it is missing or not an integer, the gate
  // stays closed and the request is rejected as unavailable.
  const std::optional<std::int64_t> channel = syncInteger(request.find("channel"));
  return [this, life, polled, channel]() {
    return life && holds(polled) && shareModels() && channel && processingAllowed(*channel, true);
  };
}

QCoro::Task<> DeviceSync::answerProcessing(std::shared_ptr<DeviceTransport> polled, Value request) {
  const std::function<bool()> gate = processingGate(polled, request);
  const Lifetime life = life_.tie();
  Value reply;
  if (!gate() || incomingProcessing == nullptr) {
    reply = dutyRejectedJob(QStringLiteral("unavailable"));
  } else {
    IncomingProcessing* handler = incomingProcessing;
    // Failures are noted as a code and turned into a reply after the try block, so a failed job
    // still gets an answer. A StorageFailure keeps its own code, and anything else becomes
    // generation_failed.
    std::optional<QString> code;
    try {
      reply = co_await handler->answer(request, gate);
    } catch (const StorageFailure& failure) {
      code = failure.code();
    } catch (...) {
      code = QStringLiteral("generation_failed");
    }
    // The object may have gone away during the wait, so this comes before the transport check,
    // which reads members.
    if (!life) co_return;
    if (code) reply = dutyRejectedJob(*code);
  }
  if (!holds(polled)) co_return;
  Value answer = syncAction("processing_reply");
  answer.set("id", syncCopy(request, "id"));
  // A rejected job also travels under reply, with result and code inside it, and not under error
  // as in the other duties.
  answer.set("reply", std::move(reply));
  send(*polled, answer);
}

std::function<bool()> DeviceSync::recordGate(std::shared_ptr<DeviceTransport> polled, Value request) {
  const Lifetime life = life_.tie();
  // The epoch and account are fixed when the request arrives. A shared record is later checked
  // against both, so a reconnect or a change of account closes the gate for it.
  const std::int64_t epoch = connectionEpoch_;
  const Value account = syncCopy(status_, "account_id");
  return [this, life, polled, request = std::move(request), epoch, account]() {
    if (!life || !holds(polled) || !canTransfer()) return false;
    const Value* peer = request.find("peer");
    const Value* command = request.find("command");
    if (!syncIsMap(peer) || !syncIsMap(command)) return false;
    // Commands other than shared stay within one account: the peer must belong to the signed-in
    // account and be an allowed device. A shared command may come from another account, so its
    // scope is checked instead.
    if (!syncTextIs(command->find("action"), "shared")) {
      return syncSame(peer->find("account_id"), recordMember(status_, "account_id")) && peerAllowed(*peer);
    }
    const Value* scope = command->find("scope");
    return syncIsMap(scope) && sharedScopeHolds(*peer, *scope, epoch, account);
  };
}

// A record shared between two accounts: this device must be one named side
// of the share and the peer the other, under the connection the request
// came in on, while the app is in front.
bool DeviceSync::sharedScopeHolds(const Value& peer, const Value& scope, std::int64_t epoch,
                                  const Value& account) const {
  const Value* owner = scope.find("owner_account");
  const Value* recipient = scope.find("recipient_account");
  if (!account.is_string() || owner == nullptr || !owner->is_string() || recipient == nullptr ||
      !recipient->is_string()) {
    return false;
  }
  if (!foreground_ || capturing_) return false;
  if (connectionEpoch_ != epoch || !syncSame(recordMember(status_, "account_id"), &account)) return false;
  // With two different accounts, at most one side can be this account, which makes the choice of
  // local side below unambiguous.
  if (*owner == *recipient) return false;
  const std::optional<std::int64_t> generation = syncInteger(scope.find("generation"));
  const Value* kind = scope.find("resource_kind");
  if (!syncFilledText(scope.find("share_id")) || !generation || *generation <= 0 ||
      !(syncTextIs(kind, "note") || syncTextIs(kind, "notebook")) || !syncFilledText(scope.find("resource_id"))) {
    return false;
  }
  // If this account is A, the owner A and the recipient B, then local is owner: the owner members
  // must name this device and the recipient members the peer. If this account is neither, local
  // falls to recipient and the first comparison below fails.
  const std::string local = *owner == account ? "owner" : "recipient";
  const std::string remote = local == "owner" ? "recipient" : "owner";
  const Value endpoint(endpointId_.toStdString());
  return syncSame(scope.find(local + "_account"), &account) &&
         syncSame(scope.find(local + "_device"), recordMember(status_, "device_id")) &&
         syncSame(scope.find(local + "_endpoint"), &endpoint) &&
         syncSame(scope.find(remote + "_account"), peer.find("account_id")) &&
         syncSame(scope.find(remote + "_device"), peer.find("device_id")) &&
         syncSame(scope.find(remote + "_endpoint"), peer.find("endpoint_id"));
}

QCoro::Task<> DeviceSync::answerRecord(std::shared_ptr<DeviceTransport> polled, Value request) {
  const Lifetime life = life_.tie();
  Value command = Value::object();
  command.set("op", "direct");
  command.set("peer", syncCopy(request, "peer"));
  command.set("command", syncCopy(request, "command"));
  std::function<bool()> gate = recordGate(polled, request);
  // The last argument is false, so a finished reply is sent even if the gate closes just
  // afterwards. Only the loss of the polled transport holds it back.
  const DutyAnswer answer = co_await life(dutyEngineAnswer(backend_, std::move(command), std::move(gate), false));
  if (!holds(polled)) co_return;
  send(*polled, dutyReply("reply", request, answer));
}

// The gate has three levels. Each command needs the same epoch and a scope naming this account,
// device and endpoint; what else it needs depends on the action.
std::function<bool()> DeviceSync::cloudGate(std::shared_ptr<DeviceTransport> polled, Value command) {
  const Lifetime life = life_.tie();
  const std::int64_t epoch = connectionEpoch_;
  return [this, life, polled, command = std::move(command), epoch]() {
    if (!life || closed_ || connectionEpoch_ != epoch || !holds(polled) || !signedIn()) return false;
    const Value* scope = command.find("scope");
    const Value endpoint(endpointId_.toStdString());
    if (!syncIsMap(scope) || !syncSame(scope->find("account_id"), recordMember(status_, "account_id")) ||
        !syncSame(scope->find("device_id"), recordMember(status_, "device_id")) ||
        !syncSame(scope->find("endpoint_id"), &endpoint)) {
      return false;
    }
    const Value* action = command.find("action");
    // These two pass before the capture and execution checks, so they can go through while a
    // recording is running.
    if (syncTextIs(action, "cloudkit_settle") || syncTextIs(action, "cloudkit_reject")) return true;
    if (!syncExecution() || capturing_) return false;
    if (syncTextIs(action, "list") || syncTextIs(action, "disable") || syncTextIs(action, "cleanup_revoked")) {
      return true;
    }
    // Anything not named above needs an active connection with sync enabled, and is refused while
    // data is to stay on this device.
    return active() && syncEnabled() && !keepOnDevice();
  };
}

QCoro::Task<> DeviceSync::answerCloud(std::shared_ptr<DeviceTransport> polled, Value request) {
  const Lifetime life = life_.tie();
  const Value command = *request.find("command");
  Value call = syncEngineCommand("cloud_integrations", command);
  std::function<bool()> gate = cloudGate(polled, command);
  // The last argument is true, so the gate is asked again after the work. A result that arrives
  // after signing out, for example, is answered as deferred if the transport is still held.
  const DutyAnswer answer = co_await life(dutyEngineAnswer(backend_, std::move(call), std::move(gate), true));
  if (!holds(polled)) co_return;
  send(*polled, dutyReply("cloud_reply", request, answer));
}

}  // namespace zelvan::ui
