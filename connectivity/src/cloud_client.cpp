#include "cloud_client.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include <limits>

#include "account_cloud.h"
#include "host_reply_wait.h"
#include "json/record.h"
#include "lib/clock_wait.h"
#include "lib/one_shot.h"
#include "platform/clock.h"

namespace quadrel::cloud_client {

namespace actions = core::cloud_sync::integration_actions;
using cloud::AccountCloudKind;
using cloud::failure;
using client::HostAnswer;
using core::account_trust::PeerScope;
using core::cloud_sync::CloudIntegration;

namespace {

core::Unexpected<TransferFailure> fail_with(TransferFailure failure) {
  return core::Unexpected<TransferFailure>{failure};
}
core::Unexpected<TransferFailure> fail_with(std::uint16_t kind) { return fail_with(failure(kind)); }
core::Unexpected<TransferFailure> fail_account(cloud::AccountCloudError error) {
  return fail_with(cloud::account_failure(error));
}
core::Unexpected<TransferFailure> fail_account(AccountCloudKind kind) { return fail_account(cloud::account_error(kind)); }

bool is_closing(const CloudIntegrationCommand& command) {
  return std::holds_alternative<core::cloud_sync::CloudKitSettle>(command) ||
         std::holds_alternative<core::cloud_sync::CloudKitReject>(command);
}

// The CloudKit steps see their own kinds.
TransferFailure for_asker(TransferFailure failure, Asker asker) {
  if (asker != Asker::CloudKit) return failure;
  switch (failure.kind) {
    case cloud::kind::kNotWanted: return cloud::failure(cloud::kind::kCancelled);
    case cloud::kind::kHostAnswered: {
      if (!failure.flag) return cloud::failure(cloud::kind::kCancelled);
      TransferFailure busy = cloud::failure(cloud::kind::kDriveBusy);
      busy.retry_after_s = 1;
      return busy;
    }
    case cloud::kind::kProtocol: return cloud::failure(cloud::kind::kMalformed);
    default: return failure;
  }
}

std::string_view reply_result(const Value& reply) {
  const Value* result = reply.find("result");
  return result != nullptr && result->is_string() ? std::string_view(result->as_string()) : std::string_view();
}

}  // namespace

// ---- Checks -------------------------------------------------------------------

bool operation_allowed(ClientState& client, const SessionContext& session, bool strict) {
  if (client.generation.load() != session.generation) return false;
  const std::lock_guard lock(client.main);
  const auto& state = client.state;
  if (!state.session || state.session->generation != session.generation) return false;
  if (!state.preferences.foreground &&
      (!state.background_until_ms || core::platform::monotonic_ms() >= *state.background_until_ms)) {
    return false;
  }
  if (state.preferences.capturing) return false;
  if (!strict) return true;
  return state.session_active && !state.preferences.keep_on_device;
}

bool session_current(ClientState& client, const SessionContext& session) {
  if (client.generation.load() != session.generation) return false;
  const std::lock_guard lock(client.main);
  const auto& state = client.state;
  if (!state.session || state.session->generation != session.generation) return false;
  const Value* phase = state.status.find("phase");
  return !(phase != nullptr && phase->is_string() && phase->as_string() == "signed_out");
}

PeerScope session_scope(const SessionContext& session) {
  return PeerScope{session.account_id, session.device_id, session.endpoint_id};
}

// ---- Asking the host ------------------------------------------------------------

// Named: the ask's frame holds them.
namespace ask_parts {

// Whether an ask is still wanted: the CloudKit closing steps only while
// the session lasts, every other ask while its work is allowed and the
// cloud generation has not moved on.
struct AskChecks {
  ClientState& client;
  const SessionContext& session;
  bool strict = false;
  bool closing = false;
  std::uint64_t seen_generation = 0;
  bool allowed() const { return closing ? session_current(client, session) : operation_allowed(client, session, strict); }
  bool still_wanted() const { return (closing || client.cloud_generation.load() == seen_generation) && allowed(); }
};

// Takes the request out of the queue and the reply table on every way out
// of the ask.
struct Withdrawal {
  std::shared_ptr<ClientState> client;
  std::uint64_t id = 0;
  ~Withdrawal() {
    client::ReplySlot<HostAnswer> slot;
    {
      const std::lock_guard lock(client->cloud_requests.mutex);
      auto& queue = client->cloud_requests.queue;
      std::erase_if(queue, [this](const client::CloudHostRequest& request) { return request.id == id; });
      auto& pending = client->cloud_requests.pending;
      if (const auto found = pending.find(id); found != pending.end()) {
        slot = std::move(found->second.slot);
        pending.erase(found);
      }
    }
    if (slot) slot(std::nullopt);
  }
};

// Where the host's answer to one ask goes in: given once, from whichever
// thread answers, a later answer dropped; when the slot goes unanswered
// the channel reads closed. The channel's value is shared, for a watch
// copies what it holds.
using SharedAnswer = std::shared_ptr<std::optional<HostAnswer>>;
using ReplyChannel = lib::OneShotReceiver<SharedAnswer>;
struct ReplyInlet {
  std::mutex mutex;
  std::optional<lib::OneShotSender<SharedAnswer>> sender;
};

inline ReplyChannel open_reply(ReplyInlet& inlet) {
  auto channel = lib::one_shot<SharedAnswer>();
  inlet.sender.emplace(std::move(channel.first));
  return std::move(channel.second);
}

inline client::ReplySlot<HostAnswer> reply_slot(std::shared_ptr<ReplyInlet> inlet) {
  return [inlet](std::optional<HostAnswer> answer) {
    std::optional<lib::OneShotSender<SharedAnswer>> sender;
    {
      const std::lock_guard lock(inlet->mutex);
      sender.swap(inlet->sender);
    }
    if (sender) sender->send(std::make_shared<std::optional<HostAnswer>>(std::move(answer)));
  };
}

}  // namespace ask_parts

asio::awaitable<Result<Value>> ask_host(std::shared_ptr<ClientState> client, std::shared_ptr<SessionContext> session,
                                        CloudIntegrationCommand command, bool strict, Asker asker) {
  ask_parts::AskChecks checks{*client, *session, strict, is_closing(command), 0};
  if (!checks.allowed()) co_return fail_with(for_asker(failure(cloud::kind::kNotWanted), asker));
  checks.seen_generation = client->cloud_generation.load();
  auto inlet = std::make_shared<ask_parts::ReplyInlet>();
  ask_parts::ReplyChannel reply = ask_parts::open_reply(*inlet);
  std::uint64_t id = 0;
  {
    Value written = core::cloud_sync::integration_command_to_value(command);
    // The command may hold a secret (a credential, the successor token of a
    // settle): it goes now, wiped, so that the queued request is the one
    // copy left while the host is awaited.
    command = CloudIntegrationCommand{};
    const std::lock_guard lock(client->cloud_requests.mutex);
    auto& requests = client->cloud_requests;
    if (requests.pending.size() >= kMaxWaitingAsks) {
      core::json::wipe_strings(written);
      co_return fail_with(for_asker(failure(cloud::kind::kNotWanted), asker));
    }
    if (requests.last_id == std::numeric_limits<std::uint64_t>::max()) {
      core::json::wipe_strings(written);
      co_return fail_with(for_asker(failure(cloud::kind::kProtocol), asker));
    }
    id = ++requests.last_id;
    requests.pending[id] = client::PendingReply<HostAnswer>{session_scope(*session), ask_parts::reply_slot(inlet)};
    requests.queue.push_back(client::CloudHostRequest{id, std::move(written)});
  }
  const ask_parts::Withdrawal withdrawal{client, id};
  // Woken by the answer itself; the tick re-checks that the ask is still
  // wanted.
  const lib::DeadlineWait deadline(core::platform::monotonic_ms() + kAskWaitMs);
  using Outcome = HostReplyOutcome<ask_parts::SharedAnswer>;
  while (true) {
    Outcome outcome = co_await wait_host_reply(deadline, reply);
    if (outcome.kind == Outcome::Kind::Exhausted) co_return fail_with(for_asker(failure(cloud::kind::kProtocol), asker));
    if (outcome.kind != Outcome::Kind::Reply && outcome.kind != Outcome::Kind::Tick) {
      co_return fail_with(for_asker(failure(cloud::kind::kNotWanted), asker));
    }
    if (!checks.still_wanted()) co_return fail_with(for_asker(failure(cloud::kind::kNotWanted), asker));
    if (outcome.kind == Outcome::Kind::Tick) continue;
    const ask_parts::SharedAnswer& given = *outcome.reply;
    if (!given || !*given) co_return fail_with(for_asker(failure(cloud::kind::kNotWanted), asker));
    HostAnswer& answer = **given;
    switch (answer.kind) {
      case HostAnswer::Kind::Rejected: co_return fail_with(for_asker(cloud::host_failure(true), asker));
      case HostAnswer::Kind::Deferred: co_return fail_with(for_asker(cloud::host_failure(false), asker));
      case HostAnswer::Kind::Answered: co_return std::move(answer.reply);
    }
  }
}

// ---- The request worker ----------------------------------------------------------

namespace {

using SessionPtr = std::shared_ptr<SessionContext>;
using ClientPtr = std::shared_ptr<ClientState>;

Result<Value> not_wanted() { return fail_with(cloud::kind::kNotWanted); }

asio::awaitable<Result<Value>> run_providers(ClientPtr client, SessionPtr session) {
  const account::AccountClient& account = *session->account;
  auto providers = co_await account_cloud::fetch_providers(account);
  if (!providers) co_return fail_account(providers.error());
  if (!operation_allowed(*client, *session, true)) co_return not_wanted();
  Value list = Value::array();
  for (const auto& entry : *providers) list.push(account_cloud::provider_value(entry));
  Value out = Value::object();
  out.append("providers", std::move(list));
  co_return out;
}

asio::awaitable<Result<Value>> run_list(ClientPtr client, SessionPtr session) {
  CloudIntegrationCommand cleanup = actions::CleanupRevoked{session_scope(*session)};
  auto cleaned = co_await ask_host(client, session, std::move(cleanup), false);
  if (!cleaned) co_return fail_with(cleaned.error());
  CloudIntegrationCommand list = actions::List{session_scope(*session)};
  auto listed = co_await ask_host(client, session, std::move(list), false);
  if (!listed) co_return fail_with(listed.error());
  if (reply_result(*listed) != "integrations") co_return fail_with(cloud::kind::kProtocol);
  Value out = Value::object();
  out.append("integrations", std::move(*listed->find("integrations")));
  co_return out;
}

asio::awaitable<Result<Value>> run_disable(ClientPtr client, SessionPtr session, core::domain::Uuid integration_id) {
  client->cloud_generation.fetch_add(1);
  client::request_maintenance_run(*client);
  {
    const std::lock_guard lock(client->cloud_state.lock);
    cloud_transfer::forget_integration(client->cloud_state.state, core::domain::format_uuid(integration_id));
  }
  CloudIntegrationCommand disable = actions::Disable{session_scope(*session), integration_id};
  auto disabled = co_await ask_host(client, session, std::move(disable), false);
  if (!disabled) co_return fail_with(disabled.error());
  if (reply_result(*disabled) != "ack") co_return fail_with(cloud::kind::kProtocol);
  CloudIntegrationCommand cleanup = actions::CleanupRevoked{session_scope(*session)};
  auto cleaned = co_await ask_host(client, session, std::move(cleanup), false);
  if (!cleaned) co_return fail_with(cleaned.error());
  Value out = Value::object();
  out.append("disabled", Value(true));
  out.append("provider_revoked", Value(false));
  co_return out;
}

// A new integration may serve at once: the periodic check, every peer and
// every pair stop waiting; the failure counts stay.
void clear_cloud_waits(cloud_transfer::CloudTransferState& state) {
  state.check_not_before.reset();
  for (auto& peer : state.sync_peers) peer.second.not_before.reset();
  for (auto& pair : state.sync_backoff) pair.second.not_before.reset();
}

bool link_expired(const std::pair<const std::string, PendingLink>& entry, std::int64_t now) {
  return entry.second.deadline_ms <= now;
}

// Purges the expired links, then keeps the new one unless four remain.
bool store_link(PendingLinks& table, PendingLink link) {
  const std::lock_guard lock(table.mutex);
  const std::int64_t now = core::platform::monotonic_ms();
  for (auto it = table.links.begin(); it != table.links.end();) {
    it = link_expired(*it, now) ? table.links.erase(it) : std::next(it);
  }
  if (table.links.size() >= kMaxPendingLinks) return false;
  table.links.insert_or_assign(link.link_id, std::move(link));
  return true;
}

asio::awaitable<Result<Value>> run_begin(ClientPtr client, SessionPtr session,
                                         core::cloud_sync::CloudProvider provider) {
  const account::AccountClient& account = *session->account;
  if (auto own = account_cloud::own_peer_reference(account); !own) co_return fail_account(own.error());
  auto providers = co_await account_cloud::fetch_providers(account);
  if (!providers) co_return fail_account(providers.error());
  std::string registration_id;
  bool offered = false;
  for (const auto& entry : *providers) {
    if (entry.provider == provider && entry.available) {
      registration_id = entry.registration_id.value_or("");
      offered = true;
      break;
    }
  }
  if (!offered) co_return fail_account(AccountCloudKind::ProviderNotConfigured);
  auto body = account_cloud::begin_request_body(provider);
  if (!body) co_return fail_account(body.error());
  account_cloud::CloudServiceRequest begin{http::Method::Post, "v1/cloud/oauth/begin", std::move(*body), false};
  auto answer = co_await account_cloud::send_cloud_request(account, std::move(begin));
  if (!answer) co_return fail_account(answer.error());
  auto begun = account_cloud::read_begun(answer->body);
  core::wipe_text(answer->body);
  if (!begun) co_return fail_account(begun.error());
  if (!account_cloud::is_lowercase_uuid(begun->link_id) || begun->expires_in_ms < 1 ||
      begun->expires_in_ms > kMaxLinkLifetimeMs) {
    co_return fail_account(AccountCloudKind::Invalid);
  }
  if (auto checked = account_cloud::check_authorization_url(account.url, provider, begun->authorization_url);
      !checked) {
    co_return fail_account(checked.error());
  }
  const std::int64_t deadline = answer->sent_at_ms + static_cast<std::int64_t>(begun->expires_in_ms);
  if (deadline <= core::platform::monotonic_ms()) co_return fail_account(AccountCloudKind::LinkExpired);
  auto own = account_cloud::own_peer_reference(account);
  if (!own) co_return fail_account(own.error());
  PendingLink link{begun->link_id, *own,     account.url_text(), account.certificate,
                   provider,       std::move(registration_id), deadline};
  if (!operation_allowed(*client, *session, true)) co_return not_wanted();
  Value out = Value::object();
  out.append("link_id", Value(begun->link_id));
  out.append("authorization_url", Value(begun->authorization_url));
  out.append("service_origin", Value(account_cloud::service_origin(account.url)));
  out.append("provider", Value(core::cloud_sync::kCloudProviderWords[static_cast<std::size_t>(provider)]));
  if (!store_link(*client->pending_links, std::move(link))) co_return not_wanted();
  co_return out;
}

// Holds a link taken out for a claim; gives it back unless it was used up
// or dropped, while the session and the link's time last.
class PendingLinkGuard {
 public:
  PendingLinkGuard(ClientPtr client, std::uint64_t generation, PendingLink link)
      : client_(std::move(client)), generation_(generation), link_(std::move(link)) {}
  PendingLinkGuard(const PendingLinkGuard&) = delete;
  PendingLinkGuard& operator=(const PendingLinkGuard&) = delete;
  ~PendingLinkGuard() {
    if (!link_ || client_->generation.load() != generation_) return;
    PendingLinks& table = *client_->pending_links;
    const std::lock_guard lock(table.mutex);
    if (link_->deadline_ms <= core::platform::monotonic_ms()) return;
    table.links.insert_or_assign(link_->link_id, std::move(*link_));
  }
  const PendingLink& link() const { return *link_; }
  void drop() { link_.reset(); }

 private:
  ClientPtr client_;
  std::uint64_t generation_;
  std::optional<PendingLink> link_;
};

// Steps 2 to 7 of a claim: the service's answer, or the failure.
asio::awaitable<account_cloud::Checked<std::optional<account_cloud::AcceptedGrant>>> claim_at_service(
    const account::AccountClient& account, const PendingLink& link) {
  using Failed = core::Unexpected<cloud::AccountCloudError>;
  auto own = account_cloud::own_peer_reference(account);
  if (!own) co_return Failed{own.error()};
  if (*own != link.peer || account.url_text() != link.service_address ||
      account.certificate != link.service_certificate) {
    co_return Failed{cloud::account_error(AccountCloudKind::PeerOrProviderUnavailable)};
  }
  if (core::platform::monotonic_ms() >= link.deadline_ms) {
    co_return Failed{cloud::account_error(AccountCloudKind::LinkExpired)};
  }
  if (!account_cloud::is_lowercase_uuid(link.link_id)) co_return Failed{cloud::account_error(AccountCloudKind::Invalid)};
  account_cloud::CloudServiceRequest claim{http::Method::Post, "v1/cloud/oauth/" + link.link_id + "/claim",
                                           std::nullopt, false};
  auto answer = co_await account_cloud::send_cloud_request(account, std::move(claim));
  if (!answer) co_return Failed{answer.error()};
  co_return account_cloud::read_claim_answer(*answer, link.provider, link.registration_id);
}

asio::awaitable<Result<Value>> run_claim(ClientPtr client, SessionPtr session, std::string link_id) {
  std::optional<PendingLink> taken;
  {
    PendingLinks& table = *client->pending_links;
    const std::lock_guard lock(table.mutex);
    if (const auto found = table.links.find(link_id); found != table.links.end()) {
      taken = std::move(found->second);
      table.links.erase(found);
    }
  }
  if (!taken) co_return fail_with(cloud::kind::kLinkUnknown);
  PendingLinkGuard guard(client, client->generation.load(), std::move(*taken));
  auto claimed = co_await claim_at_service(*session->account, guard.link());
  if (!operation_allowed(*client, *session, true)) co_return not_wanted();
  if (!claimed) {
    const AccountCloudKind kind = claimed.error().kind;
    if (kind == AccountCloudKind::LinkExpired || kind == AccountCloudKind::ConsentNotCompleted) guard.drop();
    co_return fail_account(claimed.error());
  }
  if (!*claimed) {
    Value out = Value::object();
    out.append("pending", Value(true));
    co_return out;
  }
  core::cloud_sync::CloudCredential credential = std::move((*claimed)->credential);
  const auto grant_uuid = core::domain::parse_uuid(credential.grant_id);
  if (!grant_uuid) co_return fail_with(cloud::kind::kProtocol);
  CloudIntegration integration{core::domain::format_uuid(*grant_uuid), credential.provider, credential.grant_id, true};
  CloudIntegrationCommand configure = actions::Configure{session_scope(*session), integration, std::move(credential)};
  auto stored = co_await ask_host(client, session, std::move(configure), true);
  if (!stored) co_return fail_with(stored.error());
  if (reply_result(*stored) != "ack") co_return fail_with(cloud::kind::kProtocol);
  guard.drop();
  {
    const std::lock_guard lock(client->cloud_state.lock);
    clear_cloud_waits(client->cloud_state.state);
  }
  Value out = Value::object();
  out.append("integration", core::cloud_sync::integration_to_value(integration));
  out.append("pending", Value(false));
  co_return out;
}

asio::awaitable<void> run_operation(ffi::CloudRequest request, ClientPtr client, SessionPtr session,
                                    std::uint64_t id) {
  Result<Value> result = co_await run_request(std::move(request), client, session);
  if (client->generation.load() != session->generation) co_return;
  const std::lock_guard lock(client->cloud_operation_mutex);
  auto& slot = client->cloud_operation;
  if (!slot) co_return;
  const Value* held = slot->find("id");
  if (held == nullptr || held->to_u64() != id) co_return;
  Value finished = Value::object();
  finished.append("id", Value(id));
  if (result) {
    finished.append("phase", Value("done"));
    finished.append("value", std::move(*result));
  } else {
    finished.append("phase", Value("failed"));
    finished.append("error", Value(cloud::error_code(result.error())));
  }
  slot = std::move(finished);
}

}  // namespace

asio::awaitable<Result<Value>> run_request(ffi::CloudRequest request, ClientPtr client, SessionPtr session) {
  if (!session->account) co_return not_wanted();
  switch (request.action) {
    case ffi::CloudRequest::Action::Providers: co_return co_await run_providers(client, session);
    case ffi::CloudRequest::Action::List: co_return co_await run_list(client, session);
    case ffi::CloudRequest::Action::Begin: co_return co_await run_begin(client, session, request.provider);
    case ffi::CloudRequest::Action::Claim: co_return co_await run_claim(client, session, request.link_id);
    case ffi::CloudRequest::Action::Disable:
      co_return co_await run_disable(client, session, request.integration_id);
  }
  co_return fail_with(cloud::kind::kProtocol);
}

Outcome handle_cloud(ClientState& client, std::uint64_t id, const ffi::CloudRequest& request) {
  std::shared_ptr<SessionContext> session;
  {
    const std::lock_guard lock(client.main);
    if (!client.state.preferences.foreground) return refuse(FailureKind::Deferred);
    session = client.state.session;
  }
  if (!session) return refuse(FailureKind::Authorization);
  const bool strict = request.action == ffi::CloudRequest::Action::Providers ||
                      request.action == ffi::CloudRequest::Action::Begin ||
                      request.action == ffi::CloudRequest::Action::Claim;
  if (!operation_allowed(client, *session, strict)) return refuse(FailureKind::Authorization);
  {
    const std::lock_guard lock(client.cloud_operation_mutex);
    if (client.cloud_operation) return refuse(FailureKind::Deferred);
    client.cloud_operation = client::pending_operation(id);
  }
  if (const auto executor = client::runtime_executor()) {
    asio::co_spawn(asio::make_strand(*executor), run_operation(request, client.shared_from_this(), session, id),
                   asio::detached);
  }
  return {};
}

void drop_pending_links(ClientState& client) {
  std::map<std::string, PendingLink> dropped;
  const std::lock_guard lock(client.pending_links->mutex);
  dropped = std::move(client.pending_links->links);
  client.pending_links->links.clear();
}

}  // namespace quadrel::cloud_client
