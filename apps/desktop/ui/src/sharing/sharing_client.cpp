/*
 * Runs sharing requests through a SharingDevices object and mirrors their outcome into the local
 * engine as authorize, accept or revoke commands. A request notes the account, device and endpoint
 * before its first wait and tests them again after its waits, so a reply that comes after a change
 * is refused with kAccountChanged. Created and accepted shares are checked against the request, or
 * the share that was displayed, before the engine hears of them. Lists are published to listeners
 * through an object kept for each SharingDevices in a static table, whose entry the destructor of
 * SharingDevices removes.
 */
#include "sharing/sharing_client.h"

#include <functional>
#include <map>
#include <set>
#include <utility>

#include "engine/format_error.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

// What one connection keeps beyond a call.
struct SharingTables {
  // Shared ownership lets a listener keep the object after the table entry has gone.
  std::shared_ptr<SharingMetadata> metadata;
  // Ids of ended shares whose revoke command the engine has already completed.
  std::set<std::string> ended;
};

// Keyed by address, so an entry must not outlive its object. No lock guards the table, so its
// users have to stay on one thread.
std::map<const SharingDevices*, SharingTables>& sharingTables() {
  static std::map<const SharingDevices*, SharingTables> tables;
  return tables;
}

// Makes the entry and its metadata on first use, so a listener that subscribes before the first
// list gets the same object that the list is later published to.
SharingTables& tablesOf(const SharingDevices& devices) {
  SharingTables& tables = sharingTables()[&devices];
  if (!tables.metadata) tables.metadata = std::make_shared<SharingMetadata>();
  return tables;
}

// The account, device and endpoint a call belongs to.
struct SharingIdentity {
  Value account;
  Value device;
  QString endpoint;
  bool operator==(const SharingIdentity&) const = default;
};

// The result is a copy because the status it comes from is local. A missing field, or a status
// that is no object, gives null.
Value sharingStatusField(const SharingDevices& devices, std::string_view key) {
  const Value status = devices.status();
  const Value* found = status.is_object() ? status.find(key) : nullptr;
  return found != nullptr ? *found : Value();
}

SharingIdentity sharingIdentityOf(const SharingDevices& devices) {
  return SharingIdentity{sharingStatusField(devices, "account_id"), sharingStatusField(devices, "device_id"),
                         devices.endpointId()};
}

// The returned test can be called after any wait. It looks at life first, so the plain devices
// pointer is not followed once that is false. It also includes allowed(), so starting a capture or
// leaving the foreground during a call ends it with kAccountChanged just as another account does.
std::function<bool()> sharingCurrentTest(SharingDevices& devices, SharingIdentity identity) {
  return [devices = &devices, life = devices.sharingLife(), identity = std::move(identity)]() {
    return life && SharingClient::allowed(*devices) && sharingIdentityOf(*devices) == identity;
  };
}

// A field missing on both sides counts as the same; missing on one side only counts as different.
bool sameShareField(const Value& a, const Value& b, std::string_view key) {
  const Value* left = a.find(key);
  const Value* right = b.find(key);
  if (left == nullptr || right == nullptr) return left == right;
  return *left == *right;
}

// Stricter than sameShareField: both sides must be text. A null account id, as when the status has
// none, therefore matches no share.
bool shareTextEquals(const Value& share, std::string_view key, const Value& expected) {
  const Value* found = share.find(key);
  return found != nullptr && found->is_string() && expected.is_string() && found->as_string() == expected.as_string();
}

// A request without a text action gives an empty string. It then matches none of the special cases
// in sharingRequest and is passed on with no command to the engine.
std::string sharingActionOf(const Value& request) {
  const Value* action = request.is_object() ? request.find("action") : nullptr;
  return action != nullptr && action->is_string() ? action->as_string() : std::string();
}

// The result points into the reply, so the reply has to outlive it.
const Value& listedShares(const Value& reply) {
  const Value* shares = reply.is_object() ? reply.find("shares") : nullptr;
  if (shares == nullptr || !shares->is_array()) throw FormatError("The sharing list has no shares");
  return *shares;
}

// Builds the outer command with an inner object that holds only the action. Callers add their
// fields through find("command"), which cannot be null since it was just set.
Value sharingEngineCommand(std::string_view action) {
  Value inner = Value::object();
  inner.set("action", Value(std::string(action)));
  Value command = Value::object();
  command.set("op", "sharing");
  command.set("command", std::move(inner));
  return command;
}

Value shareFieldOrNull(const Value& share, std::string_view key) {
  const Value* found = share.find(key);
  return found != nullptr ? *found : Value();
}

Value sharingAuthorizeCommand(const Value& shareId, const Value& kind, const Value& resource, const Value& recipient,
                       bool includeMedia) {
  Value command = sharingEngineCommand("authorize");
  Value& inner = *command.find("command");
  inner.set("share_id", shareId);
  inner.set("resource_kind", kind);
  inner.set("resource_id", resource);
  inner.set("recipient_email", recipient);
  inner.set("include_media", includeMedia);
  return command;
}

// A share without include_media is accepted without media, as the field becomes false; the other
// missing fields are sent as null.
Value sharingAcceptCommand(const Value& share) {
  Value command = sharingEngineCommand("accept");
  Value& inner = *command.find("command");
  inner.set("share_id", shareFieldOrNull(share, "id"));
  inner.set("owner_account", shareFieldOrNull(share, "owner_account"));
  inner.set("resource_kind", shareFieldOrNull(share, "resource_kind"));
  inner.set("resource_id", shareFieldOrNull(share, "resource_id"));
  inner.set("generation", shareFieldOrNull(share, "generation"));
  inner.set("include_media", sharingFieldTrue(share, "include_media"));
  return command;
}

Value sharingRevokeCommand(const Value& shareId) {
  Value command = sharingEngineCommand("revoke");
  command.find("command")->set("share_id", shareId);
  return command;
}

// One engine command admitted only while the call is current.
QCoro::Task<> mirrorIntoEngine(SharingDevices* devices, std::function<bool()> current, Value command) {
  // Tested before sending, so that a command prepared for one account is not sent under another.
  if (!current()) throw SharingStateError(SharingClient::kAccountChanged);
  co_await devices->sharingEngine().callWhile(std::move(command), current);
  // The command may have run by now. The exception keeps the caller from going on with the result
  // for a different account.
  if (!current()) throw SharingStateError(SharingClient::kAccountChanged);
}

// The listed shares newly seen in an ended state are revoked in the engine,
// once per run; then the list is published.
QCoro::Task<> mirrorEndedShares(SharingDevices* devices, std::function<bool()> current, Value account, Value shares) {
  for (const Value& share : shares.as_array()) {
    if (!share.is_object()) continue;
    const Value* id = share.find("id");
    if (id == nullptr || !id->is_string() || !sharingStateEnded(share)) continue;
    // Ended shares stay in later lists, and this keeps their revoke command from being sent again
    // with each one.
    if (tablesOf(*devices).ended.count(id->as_string()) != 0) continue;
    Value command = sharingRevokeCommand(*id);
    co_await mirrorIntoEngine(devices, current, std::move(command));
    // Noted only after the engine has finished. If the command throws, the id stays out, the list
    // is not published, and the next list tries again.
    tablesOf(*devices).ended.insert(id->as_string());
  }
  Value published = Value::object();
  published.set("account_id", std::move(account));
  published.set("shares", std::move(shares));
  // Published last, so listeners see the list when the engine has already been told about its
  // ended shares.
  tablesOf(*devices).metadata->publish(std::move(published));
}

Value sharingListRequest() {
  Value request = Value::object();
  request.set("action", "list");
  return request;
}

Value shareReply(const Value& share) {
  Value reply = Value::object();
  reply.set("share", share);
  return reply;
}

// Removes outer spaces and letter case, so an address that comes back in a tidier form than it was
// typed still matches.
QString normalizedRecipient(const Value& record, std::string_view key) {
  return sharingText(record, key).trimmed().toLower();
}

// The share must carry include_media as a real boolean, while a request without it counts as
// false. A reply that leaves the field out is thus a mismatch even when no media was asked for.
bool invitationMatches(const Value& share, const Value& request, const SharingIdentity& identity) {
  const Value* media = share.find("include_media");
  return media != nullptr && media->is_bool() && media->as_bool() == sharingFieldTrue(request, "include_media") &&
         shareTextEquals(share, "owner_account", identity.account) &&
         shareTextEquals(share, "publisher_device", identity.device) && sameShareField(share, request, "resource_kind") &&
         sameShareField(share, request, "resource_id") && sharingText(share, "role") == QStringLiteral("viewer") &&
         normalizedRecipient(share, "recipient_email") == normalizedRecipient(request, "recipient_email");
}

bool acceptedByAccount(const Value& share, const SharingIdentity& identity) {
  return shareTextEquals(share, "recipient_account", identity.account) && sharingStateAccepted(share);
}

// Takes the share from a new list, not from what the caller holds. Asking for the list goes
// through sharingRequest again, so ended shares are revoked and the list is published on the way.
// After that the owner's publishing device authorizes, an accepted recipient accepts, and anyone
// else is refused.
QCoro::Task<Value> prepareSharedLocally(SharingDevices* devices, std::function<bool()> current, SharingIdentity identity,
                                Value request, std::optional<Value> expected) {
  const Value listed = co_await SharingClient(*devices).request(sharingListRequest());
  if (!current()) throw SharingStateError(SharingClient::kAccountChanged);
  const Value wanted = shareFieldOrNull(request, "id");
  std::optional<Value> found;
  int matches = 0;
  for (const Value& share : listedShares(listed).as_array()) {
    if (!share.is_object()) continue;
    const Value* id = share.find("id");
    if (id == nullptr || !(*id == wanted)) continue;
    ++matches;
    found = share;
  }
  // The id must occur exactly once. None and two are refused alike, since with two it would be
  // unclear which one is meant.
  if (matches != 1) throw SharingStateError(SharingClient::kNoLongerAvailable);
  const Value share = std::move(*found);
  // Nothing is being accepted here, so the generation must be the one that was displayed.
  if (expected) SharingClient::validateDisplayed(*expected, share, false);
  if (sharingStateEnded(share)) throw SharingStateError(SharingClient::kEnded);
  // The owner is handled before the recipient, and only the device that published the share may
  // authorize it.
  if (shareTextEquals(share, "owner_account", identity.account)) {
    if (!shareTextEquals(share, "publisher_device", identity.device)) {
      throw SharingStateError(SharingClient::kUsePublisher);
    }
    Value command =
        sharingAuthorizeCommand(shareFieldOrNull(share, "id"), shareFieldOrNull(share, "resource_kind"),
                         shareFieldOrNull(share, "resource_id"), shareFieldOrNull(share, "recipient_email"),
                         sharingFieldTrue(share, "include_media"));
    co_await mirrorIntoEngine(devices, current, std::move(command));
    co_return shareReply(share);
  }
  if (acceptedByAccount(share, identity)) {
    Value command = sharingAcceptCommand(share);
    co_await mirrorIntoEngine(devices, current, std::move(command));
    co_return shareReply(share);
  }
  throw SharingStateError(SharingClient::kAcceptanceRequired);
}

QCoro::Task<Value> sharingRequest(SharingDevices* devices, Value request, std::optional<Value> expected) {
  if (!SharingClient::allowed(*devices)) throw SharingStateError(SharingClient::kUnavailable);
  // Taken before the first wait, so it describes the state in which the call was made.
  const SharingIdentity identity = sharingIdentityOf(*devices);
  const std::function<bool()> current = sharingCurrentTest(*devices, identity);
  const std::string action = sharingActionOf(request);
  // This action is not sent on as it stands; the only request it causes is the one for the list.
  if (action == "prepare_local") {
    co_return co_await prepareSharedLocally(devices, current, identity, std::move(request), std::move(expected));
  }
  // The engine is told first, so access through it ends even if the request that follows fails.
  if (action == "revoke") {
    Value command = sharingRevokeCommand(shareFieldOrNull(request, "id"));
    co_await mirrorIntoEngine(devices, current, std::move(command));
  }
  // The request is not moved, because a create compares the reply with it further down.
  Value reply = co_await devices->requestSharing(request);
  if (!current()) throw SharingStateError(SharingClient::kAccountChanged);
  // Only a literal true confirms the block. The reply is then replaced by a new list with the flag
  // added, so that the step for lists below handles it like any other list.
  if (action == "block") {
    const Value* blocked = reply.is_object() ? reply.find("blocked") : nullptr;
    if (blocked == nullptr || !blocked->is_bool() || !blocked->as_bool()) {
      throw SharingStateError(SharingClient::kBlockNotConfirmed);
    }
    Value fresh = co_await devices->requestSharing(sharingListRequest());
    if (!fresh.is_object()) throw FormatError("The sharing list has no shares");
    fresh.set("blocked", true);
    reply = std::move(fresh);
    // The second request was another wait, so the identity is tested again.
    if (!current()) throw SharingStateError(SharingClient::kAccountChanged);
  }
  if (action == "report") {
    const Value* report = reply.is_object() ? reply.find("report_id") : nullptr;
    if (report == nullptr || !report->is_string() || report->as_string().empty()) {
      throw SharingStateError(SharingClient::kReportNotConfirmed);
    }
  }
  if (action == "list" || action == "block") {
    // A copy, since the reply itself is still returned to the caller.
    Value shares = listedShares(reply);
    co_await mirrorEndedShares(devices, current, identity.account, std::move(shares));
  }
  if (action == "create") {
    const Value* share = reply.is_object() ? reply.find("share") : nullptr;
    if (share == nullptr || !share->is_object()) throw FormatError("The invitation reply has no share");
    // On a mismatch the invitation has already been made by the request; what stops here is the
    // engine's authorization.
    if (!invitationMatches(*share, request, identity)) throw SharingStateError(SharingClient::kInvitationMismatch);
    Value command = sharingAuthorizeCommand(shareFieldOrNull(*share, "id"), shareFieldOrNull(request, "resource_kind"),
                                     shareFieldOrNull(request, "resource_id"), shareFieldOrNull(request, "recipient_email"),
                                     sharingFieldTrue(request, "include_media"));
    co_await mirrorIntoEngine(devices, current, std::move(command));
  }
  if (action == "accept" || action == "accept_id") {
    // The share as displayed is compared only when the caller gave one, but the reply must always
    // name this account as recipient in an accepted state.
    const Value share = sharingReplyShare(reply);
    if (expected) SharingClient::validateDisplayed(*expected, share, true);
    if (!acceptedByAccount(share, identity)) throw SharingStateError(SharingClient::kAcceptanceMismatch);
    Value command = sharingAcceptCommand(share);
    co_await mirrorIntoEngine(devices, current, std::move(command));
  }
  co_return Value(std::move(reply));
}

// Checks for a missing value, a wrong type and the range at once, so validateDisplayed can read
// both numbers without further tests.
bool isShareGeneration(const Value* value) {
  if (value == nullptr || !value->is_integer()) return false;
  const std::optional<std::int64_t> number = value->to_i64();
  return number && *number >= 1;
}

}  // namespace

// Without this a later object at the same address would take over the old list and the old set of
// ended ids.
SharingDevices::~SharingDevices() { sharingTables().erase(this); }

// The value is stored before listeners are told, so one that reads it at once gets the new one.
void SharingMetadata::publish(Value value) {
  value_ = std::move(value);
  notifyListeners();
}

// An unknown or missing state is not ended, and sharingStateAccepted does not count it as accepted
// either. A pending share is also in neither group.
bool sharingStateEnded(const Value& share) {
  const QString state = sharingText(share, "state");
  return state == QLatin1String("declined") || state == QLatin1String("revoked") || state == QLatin1String("expired");
}

bool sharingStateAccepted(const Value& share) {
  const QString state = sharingText(share, "state");
  return state == QLatin1String("accepted_waiting_owner") || state == QLatin1String("active");
}

// A missing field, a value that is no boolean and a share that is no object all count as false.
bool sharingFieldTrue(const Value& share, std::string_view key) {
  const Value* found = share.is_object() ? share.find(key) : nullptr;
  return found != nullptr && found->is_bool() && found->as_bool();
}

QString sharingText(const Value& share, std::string_view key) {
  const Value* found = share.is_object() ? share.find(key) : nullptr;
  return found != nullptr && found->is_string() ? QString::fromStdString(found->as_string()) : QString();
}

QString shareOwnerText(const Value& share) {
  const QString email = sharingText(share, "owner_email");
  return email.isEmpty() ? QStringLiteral("Another Quadrel account") : email;
}

// Accepts both forms of reply: a share under its own key, or the share's fields directly in the
// reply.
Value sharingReplyShare(const Value& reply) {
  const Value* share = reply.is_object() ? reply.find("share") : nullptr;
  return share != nullptr && share->is_object() ? *share : reply;
}

bool SharingClient::allowed() const { return allowed(*devices_); }

// Also used by the test that is repeated after waits, so a new condition here would end calls in
// progress as well as refuse new ones.
bool SharingClient::allowed(const SharingDevices& devices) {
  return devices.signedIn() && devices.foreground() && !devices.capturing() && !devices.keepOnDevice();
}

// Hands the work to a free coroutine that holds the devices pointer and not this object. The
// client may therefore be a temporary, as in prepareSharedLocally, but the devices must live on.
QCoro::Task<Value> SharingClient::request(Value request, std::optional<Value> expectedShare) const {
  return sharingRequest(devices_, std::move(request), std::move(expectedShare));
}

std::shared_ptr<SharingMetadata> SharingClient::channel(SharingDevices& devices) { return tablesOf(devices).metadata; }

// Compares the share the user saw with the one that came back and throws if they differ in a way
// the step does not explain. Accepting a pending share is the one case in which generation, state
// and recipient account may move.
void SharingClient::validateDisplayed(const Value& expected, const Value& returned, bool accepting) {
  static constexpr std::string_view kFixed[] = {"id",          "owner_account", "publisher_device", "resource_kind",
                                                "resource_id", "role",          "recipient_email"};
  for (std::string_view key : kFixed) {
    if (!sameShareField(expected, returned, key)) throw SharingStateError(kSharingChanged);
  }
  const bool acceptingPending = accepting && sharingText(expected, "state") == QLatin1String("pending");
  const Value* expectedGeneration = expected.find("generation");
  const Value* returnedGeneration = returned.find("generation");
  if (!isShareGeneration(expectedGeneration) || !isShareGeneration(returnedGeneration)) {
    throw SharingStateError(kSharingChanged);
  }
  const std::int64_t before = *expectedGeneration->to_i64();
  const std::int64_t after = *returnedGeneration->to_i64();
  // A pending share displayed with generation 3 must come back as 4 when it is accepted; in the
  // other cases 3 must stay 3. A larger step means that something else changed in between.
  if (after != (acceptingPending ? before + 1 : before)) throw SharingStateError(kSharingChanged);
  if (acceptingPending) {
    // A freshly accepted share still waits for its owner, so even "active" is refused here.
    if (sharingText(returned, "state") != QLatin1String("accepted_waiting_owner")) {
      throw SharingStateError(kSharingChanged);
    }
  } else if (accepting && !sharingStateAccepted(expected)) {
    // Accepting again is allowed for a share displayed as accepted, but not for one displayed as
    // ended or in an unknown state.
    throw SharingStateError(kSharingChanged);
  }
  const Value* expectedRecipient = expected.find("recipient_account");
  // A pending invitation may have no recipient account yet, and accepting it fills that in. If one
  // was displayed, it has to stay the same.
  const bool anyRecipient = acceptingPending && (expectedRecipient == nullptr || expectedRecipient->is_null());
  if (!anyRecipient && !sameShareField(expected, returned, "recipient_account")) throw SharingStateError(kSharingChanged);
  // Compared as booleans, so a missing field equals false. The error is a separate one, which lets
  // the caller tell a change of media from the other changes.
  if (sharingFieldTrue(returned, "include_media") != sharingFieldTrue(expected, "include_media")) {
    throw SharingStateError(kMediaChanged);
  }
}

}  // namespace zelvan::ui
