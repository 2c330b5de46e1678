#include "lib/account_introduction.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "lib/clock_wait.h"
#include "lib/lease_keeper.h"
#include "platform/clock.h"
#include "text/digest.h"
#include "text/secure.h"

namespace quadrel::lib {

namespace {

using namespace asio::experimental::awaitable_operators;
using account_rendezvous::Introduction;
using core::json::Value;

// The keeper's renewals of one session, with the token that renews it.
struct AccountLeaseRenewal {
  account::AccountClient client;
  std::string introduction_id;
  std::optional<core::sharing::SharedScope> shared_scope;
  std::string lease_token;

  AccountLeaseRenewal(account::AccountClient c, std::string id, std::optional<core::sharing::SharedScope> scope,
                      std::string token)
      : client(std::move(c)), introduction_id(std::move(id)), shared_scope(std::move(scope)),
        lease_token(std::move(token)) {}
  AccountLeaseRenewal(const AccountLeaseRenewal&) = default;
  AccountLeaseRenewal(AccountLeaseRenewal&&) noexcept = default;
  ~AccountLeaseRenewal() { core::wipe_text(lease_token); }

  asio::awaitable<core::Expected<Lease, FailureKind>> operator()() const {
    return account::renew_lease(client, introduction_id, shared_scope, lease_token);
  }
};

std::string introduction_base(const Introduction& introduction) {
  const char* prefix = introduction.purpose == Purpose::SharedSync ? "v1/shared-introductions/" : "v1/introductions/";
  return prefix + introduction.id;
}

// Waits for the first ready lease: 1 succeeds, 2 is "authorization", 3 or
// more "closed".
asio::awaitable<Outcome> wait_ready(std::shared_ptr<PeerSession> session) {
  for (;;) {
    const auto seen = session->readiness.read();
    if (seen.value == kReady) co_return Outcome{};
    if (seen.value == kEndedUnauthorized) co_return refuse(FailureKind::Authorization);
    if (seen.value > kEndedUnauthorized) co_return refuse(FailureKind::Closed);
    co_await session->readiness.changed(seen.version);
  }
}

asio::awaitable<void> store_ready(std::shared_ptr<PeerSession> session, std::shared_ptr<Outcome> out) {
  *out = co_await wait_ready(std::move(session));
}

// The wait for the first ready lease, given up once `limit_ms` has passed.
asio::awaitable<Outcome> wait_ready_within(std::shared_ptr<PeerSession> session, std::int64_t limit_ms) {
  auto ready = std::make_shared<Outcome>(refuse(FailureKind::Closed));
  const auto race = co_await (store_ready(std::move(session), ready) || sleep_for_ms(limit_ms));
  if (race.index() == 1) co_return refuse(FailureKind::Closed);
  co_return *ready;
}

}  // namespace

std::string claim_path(const Introduction& introduction) { return introduction_base(introduction) + "/claim"; }

asio::awaitable<core::Expected<SessionGuard, FailureKind>> introduce_account(Introduction introduction,
                                                                            account::AccountClient client,
                                                                            std::shared_ptr<quic::Connection> connection,
                                                                            std::shared_ptr<PeerTransport> transport,
                                                                            std::optional<std::int64_t> ready_within_ms) {
  const std::span<const std::uint8_t> context(reinterpret_cast<const std::uint8_t*>(introduction.id.data()),
                                              introduction.id.size());
  auto binding = connection->export_keying_material(kIntroductionLabel, context, kChannelBindingBytes);
  if (!binding) co_return refuse(FailureKind::Protocol);
  const std::int64_t started_ms = core::platform::monotonic_ms();
  const bool shared = introduction.purpose == Purpose::SharedSync;

  Value body = Value::object();
  body.set("peer_endpoint_id", Value(endpoint_id_text(connection->peer_id())));
  body.set("channel_binding", Value(core::text::to_hex(*binding)));
  core::text::wipe(binding->data(), binding->size());
  auto answer = co_await account::send_peer_request(client, claim_path(introduction), std::move(body));
  if (!answer) co_return refuse(answer.error());
  auto grant = account_rendezvous::read_lease_grant(*answer);
  std::optional<core::sharing::SharedScope> answered_scope;
  if (shared && grant) {
    auto scoped = account_rendezvous::read_shared_lease(*answer);
    if (scoped) answered_scope = std::move(scoped->shared_scope);
  }
  core::json::wipe_strings(*answer);
  if (!grant || (shared && !answered_scope)) co_return refuse(FailureKind::Protocol);
  if (shared && (!introduction.shared_scope || *introduction.shared_scope != *answered_scope)) {
    co_return refuse(FailureKind::Identity);
  }

  LeaseTracker tracker(LeaseIdentity{client.account_id, introduction.id, client.device_id,
                                     introduction.peer.device_id, introduction.purpose});
  const std::int64_t elapsed = core::platform::monotonic_ms() - started_ms;
  if (!tracker.accept(grant->lease, 0, elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0)) {
    co_return refuse(FailureKind::Authorization);
  }
  const EndpointId peer = connection->peer_id();
  auto session = std::make_shared<PeerSession>(peer, connection, introduction.shared_scope, started_ms,
                                               transport->authorization, std::move(tracker));
  register_session(*transport, session);
  LeaseRenewal renewal = AccountLeaseRenewal(client, introduction.id, introduction.shared_scope, grant->lease_token);
  asio::co_spawn(co_await asio::this_coro::executor, keep_lease(session, std::move(renewal)), asio::detached);
  auto guard = std::make_shared<SessionHold>(session);

  // Without a limit the keeper alone ends the wait, when the lease is no
  // longer renewed in time.
  Outcome ready = refuse(FailureKind::Closed);
  if (ready_within_ms) {
    ready = co_await wait_ready_within(session, *ready_within_ms);
  } else {
    ready = co_await wait_ready(session);
  }
  if (!ready) co_return refuse(ready.error());
  co_return guard;
}

}  // namespace quadrel::lib
