/*
 * Borrows a CloudKit web-auth token from the host for one request and closes the loan afterwards.
 * reserve asks under a fresh request id, checks the answer and records the lease in the context;
 * settle and reject look that lease up again and send its recorded generation and version back.
 * The host's settlement replies update the context's credential version and availability, which
 * decide whether the next reserve asks at all. The context's mutex guards that shared state and is
 * held only for short sections, never while waiting for the host.
 */
#include "cloudkit_credentials.h"

#include <algorithm>

#include "cloud_client.h"
#include "cloud_provider/provider.h"
#include "cloud_sync/integration_requests.h"
#include "platform/clock.h"
#include "platform/random.h"

namespace quadrel::cloudkit_credentials {

namespace {

core::Unexpected<TransferFailure> fail_with(std::uint16_t kind) {
  return core::Unexpected<TransferFailure>{cloud::failure(kind)};
}
// The closing itself succeeded, yet the credential remains usable. The caller gets a busy failure
// with a one-second delay instead of success.
core::Unexpected<TransferFailure> still_available() {
  TransferFailure busy = cloud::failure(cloud::kind::kDriveBusy);
  busy.retry_after_s = 1;
  return core::Unexpected<TransferFailure>{busy};
}

// The version is left out of the comparison because settlements and lendings move it on while
// these three stay. They are read without the mutex, which does not guard them.
bool same_credential(const CloudKitContext& context, const std::string& container, const std::string& digest,
                     const std::string& environment) {
  return container == context.container && digest == context.api_token_sha256 && environment == context.environment;
}

// The recorded lease, when the reservation is of the context's credential.
Lent<OpenReservation> lease_of(CloudKitContext& context, const Reservation& reservation) {
  // A foreign credential and an unknown request id both end in kStop, so the caller cannot tell
  // the two apart.
  if (!same_credential(context, reservation.container, reservation.api_token_sha256, reservation.environment)) {
    return fail_with(cloud::kind::kStop);
  }
  return find_lease(context, reservation.request_id);
}

// A busy host's delay in whole seconds: 0 gives 1, at most 90.
TransferFailure busy_for(std::uint64_t retry_after_ms) {
  TransferFailure busy = cloud::failure(cloud::kind::kDriveBusy);
  // Rounds up by the remainder, so 1000 ms gives 1 and 1500 ms gives 2. Adding 999 before dividing
  // could overflow for a delay near the 64-bit limit.
  const std::uint64_t seconds = retry_after_ms / 1000 + (retry_after_ms % 1000 != 0 ? 1 : 0);
  // The clamp has to come before the cast: narrowing first could turn a huge delay into a small
  // one.
  busy.retry_after_s = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(seconds, 1, kMaxBusySeconds));
  return busy;
}

// Sets the version 4 and variant bits of a random UUID: a byte 6 of 0xff becomes 0x4f, a byte 8 of
// 0xff becomes 0xbf. These bits also mean the id can never be all zero, which make_lease refuses.
// No id is returned when the random source fails.
std::optional<Uuid> random_request_id() {
  Uuid id{};
  if (!core::platform::random_bytes(id)) return std::nullopt;
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
  return id;
}

// What the host's answer to a reservation gives: the lending when it fits
// the request, else the failure; a received token is wiped on every way.
Lent<CloudKitLease> judge_reservation(CloudKitContext& context, const core::json::Value& reply, const Uuid& request_id,
                                      std::uint64_t version, std::uint64_t now_ms) {
  const core::json::Value* result = reply.find("result");
  // A result that is absent or no string matches none of the three words and ends as malformed
  // below.
  const std::string_view word =
      result != nullptr && result->is_string() ? std::string_view(result->as_string()) : std::string_view();
  if (word == "cloudkit_busy") {
    const core::json::Value* delay = reply.find("retry_after_ms");
    const auto ms = delay != nullptr ? delay->to_u64() : std::nullopt;
    if (!ms) return fail_with(cloud::kind::kMalformed);
    return core::Unexpected<TransferFailure>{busy_for(*ms)};
  }
  if (word == "cloudkit_settled") {
    const core::json::Value* available = reply.find("available");
    // A settlement in answer to a reservation means that nothing was lent, so it has to say
    // available is false. One that says true contradicts itself and is not recorded.
    if (available == nullptr || !available->is_bool() || available->as_bool()) {
      return fail_with(cloud::kind::kMalformed);
    }
    auto applied = record_settlement(context, reply);
    if (!applied) return core::Unexpected<TransferFailure>{applied.error()};
    return fail_with(cloud::kind::kReauthorization);
  }
  if (word != "cloudkit_reserved") return fail_with(cloud::kind::kMalformed);
  auto reservation = core::cloud_sync::read_cloudkit_reservation(reply);
  // version is the one read before asking. A newer one is accepted, since the credential may have
  // been renewed meanwhile; an older one is not. A lease ending exactly at now_ms counts as over.
  if (!reservation || reservation->request_id != request_id || reservation->credential_version < version ||
      reservation->generation == 0 || reservation->lease_until_ms <= now_ms) {
    return fail_with(cloud::kind::kMalformed);
  }
  core::text::SecureString token(reservation->web_auth_token.begin(), reservation->web_auth_token.end());
  auto lease = make_lease(request_id, std::move(token));
  // Leaves before the context is touched, so a token that fails validation records neither a lease
  // nor a version.
  if (!lease) return lease;
  const std::lock_guard lock(context.mutex);
  // Another reservation or settlement may have raised the version while this one waited for the
  // host, hence the maximum instead of a plain assignment.
  context.credential_version = std::max(context.credential_version, reservation->credential_version);
  // At 32 open leases the 33rd pushes out the oldest. That one can no longer be settled or
  // rejected, because find_lease answers kStop for it.
  if (context.open.size() >= kMaxLeases) context.open.pop_front();
  context.open.push_back({request_id, reservation->generation, reservation->credential_version});
  return lease;
}

}  // namespace

// Hands back a copy, so the caller can go on using it after the lock is released and even if the
// entry is later dropped.
Lent<OpenReservation> find_lease(CloudKitContext& context, const Uuid& request_id) {
  const std::lock_guard lock(context.mutex);
  for (const OpenReservation& open : context.open) {
    if (open.request_id == request_id) return open;
  }
  return fail_with(cloud::kind::kStop);
}

Lent<CloudKitLease> make_lease(const Uuid& request_id, core::text::SecureString token) {
  if (request_id == Uuid{}) {
    // This way never reaches validate_token, so the token is wiped here.
    core::text::wipe(token.data(), token.size());
    return fail_with(cloud::kind::kReauthorization);
  }
  auto checked = cloud_provider::validate_token(std::move(token));
  if (!checked) return fail_with(cloud::kind::kReauthorization);
  return CloudKitLease{std::move(*checked), request_id};
}

// The context is taken as a shared pointer by value, which keeps it alive while the coroutine is
// suspended. The checks that need no host come first, so a foreign scope or an unavailable
// credential costs no request.
asio::awaitable<Lent<CloudKitLease>> reserve(std::shared_ptr<CloudKitContext> context, CredentialScope scope) {
  if (!same_credential(*context, scope.container, scope.api_token_sha256, scope.environment)) {
    co_return fail_with(cloud::kind::kStop);
  }
  std::uint64_t version = 0;
  {
    // The inner block releases the mutex before the co_await below. Held across it, the lock would
    // block other users of the context for the length of the ask, and the coroutine might resume
    // on another thread than the one that locked it.
    const std::lock_guard lock(context->mutex);
    if (!context->available) co_return fail_with(cloud::kind::kReauthorization);
    version = context->credential_version;
  }
  const std::int64_t now = core::platform::now_unix_ms();
  // Must precede the cast, which would turn a negative time into an enormous one and make any
  // lease look expired.
  if (now < 0) co_return fail_with(cloud::kind::kMalformed);
  const auto now_ms = static_cast<std::uint64_t>(now);
  const std::optional<Uuid> request_id = random_request_id();
  if (!request_id) co_return fail_with(cloud::kind::kMalformed);
  core::cloud_sync::CloudIntegrationCommand command = core::cloud_sync::CloudKitReserve{
      cloud_client::session_scope(*context->session), context->integration_id, context->grant_id, version,
      *request_id, context->container, context->environment, context->api_token_sha256, now_ms};
  auto reply = co_await cloud_client::ask_host(context->client, context->session, std::move(command), false,
                                               cloud_client::Asker::CloudKit);
  if (!reply) co_return core::Unexpected<TransferFailure>{reply.error()};
  auto lease = judge_reservation(*context, *reply, *request_id, version, now_ms);
  // Comes after the judgement, which still reads the token from the reply, and before the return,
  // so that refused replies are wiped as well.
  core::json::wipe_strings(*reply);
  co_return lease;
}

namespace {

// Reads the flag under its own lock after the reply was recorded, so it may already reflect a
// settlement that another request received in between.
bool recorded_available(CloudKitContext& context) {
  const std::lock_guard lock(context.mutex);
  return context.available;
}

// Asks the host to close the reservation and records its answer.
asio::awaitable<Closed> close_with(std::shared_ptr<CloudKitContext> context, core::cloud_sync::CloudIntegrationCommand command) {
  auto reply = co_await cloud_client::ask_host(context->client, context->session, std::move(command), false,
                                               cloud_client::Asker::CloudKit);
  if (!reply) co_return core::Unexpected<TransferFailure>{reply.error()};
  co_return record_settlement(*context, *reply);
}

}  // namespace

// The reply is checked in full before the lock is taken, so a malformed one changes nothing.
Closed record_settlement(CloudKitContext& context, const core::json::Value& reply) {
  const core::json::Value* result = reply.find("result");
  const core::json::Value* version = reply.find("credential_version");
  const core::json::Value* available = reply.find("available");
  if (result == nullptr || !result->is_string() || result->as_string() != "cloudkit_settled" || version == nullptr ||
      available == nullptr || !available->is_bool()) {
    return fail_with(cloud::kind::kMalformed);
  }
  const auto number = version->to_u64();
  if (!number || *number == 0) return fail_with(cloud::kind::kMalformed);
  const std::lock_guard lock(context.mutex);
  // With version 5 recorded, a reply of 4 is ignored but still counts as success, 5 may change the
  // availability, and 7 replaces both. Replies arriving out of order therefore cannot bring back
  // an older state.
  if (*number >= context.credential_version) {
    context.credential_version = *number;
    context.available = available->as_bool();
  }
  return {};
}

asio::awaitable<Closed> settle(std::shared_ptr<CloudKitContext> context, Reservation reservation,
                               CloudKitOutcome outcome) {
  const auto lease = lease_of(*context, reservation);
  if (!lease) co_return core::Unexpected<TransferFailure>{lease.error()};
  // Has to be read before outcome is moved into the command.
  const bool rejected = outcome.kind == core::cloud_sync::OutcomeKind::AuthenticationRejected;
  core::cloud_sync::CloudIntegrationCommand command = core::cloud_sync::CloudKitSettle{
      cloud_client::session_scope(*context->session), lease->generation, context->integration_id,
      reservation.request_id, context->grant_id, lease->credential_version, std::move(outcome)};
  auto closed = co_await close_with(context, std::move(command));
  if (!closed) co_return closed;
  // Matters only after a rejected token: if the host still calls the credential available, the
  // caller is told to come back instead of seeing a plain success.
  if (rejected && recorded_available(*context)) co_return still_available();
  co_return Closed{};
}

asio::awaitable<Closed> reject(std::shared_ptr<CloudKitContext> context, Reservation reservation) {
  const auto lease = lease_of(*context, reservation);
  if (!lease) co_return core::Unexpected<TransferFailure>{lease.error()};
  core::cloud_sync::CloudIntegrationCommand command = core::cloud_sync::CloudKitReject{
      cloud_client::session_scope(*context->session), lease->generation, context->integration_id,
      reservation.request_id, context->grant_id, lease->credential_version};
  // The lease stays recorded whatever comes of this ask, so the same reservation can be closed
  // again after a failure.
  auto closed = co_await close_with(context, std::move(command));
  if (!closed) co_return closed;
  // Unlike in settle, no outcome is consulted here: a credential still available after a rejection
  // always gives the busy failure.
  if (recorded_available(*context)) co_return still_available();
  co_return Closed{};
}

}  // namespace quadrel::cloudkit_credentials
