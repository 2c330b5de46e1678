/*
 * Keeps a copy of the account's share list and answers lookups from it without a request. The list
 * arrives by two paths: the object's own request in refresh(), and lists published on the metadata
 * channel, which are taken when their account matches the signed-in one. Device changes empty the
 * list when the account differs and start a new load when the sharing revision moved or sharing
 * became available again. A generation number, raised by a load, an account change and dispose(),
 * marks answers that arrive too late.
 */
#include "sharing/sharing_memberships.h"

#include <utility>

#include "engine/waits.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

std::vector<Value> copiedMemberships(const Value& shares) {
  std::vector<Value> out;
  for (const Value& share : shares.as_array()) out.push_back(share);
  return out;
}

Value membershipListAction() {
  Value request = Value::object();
  request.set("action", "list");
  return request;
}

}  // namespace

// The account, revision and availability are stored before the listeners are added, so the first
// notification is compared with the real starting state. A revision that already stood at 5 would
// otherwise look like a move from 0 and load the list twice.
SharingMemberships::SharingMemberships(SharingDevices& devices)
    : devices_(devices), connection_(devices.sharingLife()), channel_(SharingClient::channel(devices)) {
  accountId_ = statusAccount();
  seenRevision_ = devices_.sharingRevision();
  wasAvailable_ = available();
  devicesListener_ = devices_.sharingChanges().addListener([this]() { devicesChanged(); });
  channelListener_ = channel_->addListener([this]() { metadataChanged(); });
  runDetached(refresh());
}

SharingMemberships::~SharingMemberships() { dispose(); }

Value SharingMemberships::statusAccount() const {
  const Value status = devices_.status();
  const Value* account = status.is_object() ? status.find("account_id") : nullptr;
  return account != nullptr ? *account : Value();
}

bool SharingMemberships::available() const { return SharingClient::allowed(devices_); }

void SharingMemberships::notify() {
  if (!disposed_) notifyListeners();
}

QCoro::Task<> SharingMemberships::refresh() {
  // A call during a running load returns at once and is not queued.
  if (disposed_ || !available() || loading_) co_return;
  // The object and the connection can both go away while the request is awaited, so each has its
  // own token, taken before the first suspension.
  const Lifetime life = life_.tie();
  const Lifetime connection = connection_;
  const std::int64_t generation = ++generation_;
  const Value account = accountId_;
  loading_ = true;
  notify();
  std::optional<Value> reply;
  try {
    reply = co_await SharingClient(devices_).request(membershipListAction());
  } catch (...) {
    // The previous list stays.
    logCaught();
  }
  // The life token is tested first because the other operands are members. An outdated answer
  // leaves loading_ alone: the account change already cleared it, and a newer load may have set it
  // again.
  if (!life || !connection || disposed_ || generation != generation_) co_return;
  // The account is read afresh from the status, so a reply for an earlier account is dropped while
  // loading still ends below.
  if (reply && statusAccount() == account && available()) {
    const Value* shares = reply->is_object() ? reply->find("shares") : nullptr;
    if (shares != nullptr && shares->is_array()) {
      shares_ = copiedMemberships(*shares);
      loaded_ = true;
    }
  }
  loading_ = false;
  notify();
}

void SharingMemberships::metadataChanged() {
  const Value& value = channel_->value();
  if (disposed_ || value.is_null() || !value.is_object()) return;
  const Value* account = value.find("account_id");
  const Value* shares = value.find("shares");
  if (account == nullptr || !(*account == statusAccount()) || shares == nullptr || !shares->is_array()) return;
  // A load in progress is not cancelled by this; loading_ stays set and its answer replaces this
  // list later.
  shares_ = copiedMemberships(*shares);
  loaded_ = true;
  notify();
}

void SharingMemberships::devicesChanged() {
  if (disposed_) return;
  const Value account = statusAccount();
  if (!(account == accountId_)) {
    ++generation_;
    accountId_ = account;
    shares_.clear();
    loaded_ = false;
    loading_ = false;
    notify();
  }
  const std::int64_t revision = devices_.sharingRevision();
  const bool moved = revision != seenRevision_;
  seenRevision_ = revision;
  const bool nowAvailable = available();
  const bool cameBack = nowAvailable && !wasAvailable_;
  wasAvailable_ = nowAvailable;
  // An account change by itself empties the list without loading. If the revision moves while
  // sharing is unavailable, refresh() returns at once, and the load follows when sharing comes
  // back.
  if (moved || cameBack) runDetached(refresh());
}

QString SharingMemberships::label(const QString& kind, const QString& id, const std::optional<QString>& notebookId) const {
  if (!loaded_) return loading_ ? kChecking : kUnknown;
  bool shared = false;
  bool pending = false;
  const std::string account = accountId_.is_string() ? accountId_.as_string() : std::string();
  for (const Value& share : shares_) {
    const Value* owner = share.is_object() ? share.find("owner_account") : nullptr;
    if (owner == nullptr || !owner->is_string() || !accountId_.is_string() || owner->as_string() != account) continue;
    if (sharingStateEnded(share)) continue;
    const QString shareKind = sharingText(share, "resource_kind");
    const QString resource = sharingText(share, "resource_id");
    const bool itself = shareKind == kind && resource == id;
    const bool throughNotebook = kind == QLatin1String("note") && notebookId &&
                                 shareKind == QLatin1String("notebook") && resource == *notebookId;
    if (!itself && !throughNotebook) continue;
    shared = true;
    // One pending share outweighs active ones: a note with its own pending invitation inside an
    // actively shared notebook reads as pending.
    if (sharingText(share, "state") == QLatin1String("pending")) pending = true;
  }
  if (!shared) return kPrivate;
  return pending ? kPending : kShared;
}

std::optional<Value> SharingMemberships::membership(const QString& shareId) const {
  for (const Value& share : shares_) {
    const Value* id = share.is_object() ? share.find("id") : nullptr;
    if (id != nullptr && id->is_string() && QString::fromStdString(id->as_string()) == shareId) return share;
  }
  return std::nullopt;
}

bool SharingMemberships::ended(const QString& shareId) const {
  const std::optional<Value> share = membership(shareId);
  return share && sharingStateEnded(*share);
}

QString SharingMemberships::ownerLabel(const QString& shareId) const {
  const std::optional<Value> share = membership(shareId);
  return share ? shareOwnerText(*share) : kAnotherAccount;
}

void SharingMemberships::dispose() {
  if (disposed_) return;
  disposed_ = true;
  ++generation_;
  // The devices may already be gone, so they are reached through the connection token; the channel
  // is held by a shared pointer and needs no such test.
  if (connection_) devices_.sharingChanges().removeListener(devicesListener_);
  channel_->removeListener(channelListener_);
  removeListeners();
}

}  // namespace zelvan::ui
