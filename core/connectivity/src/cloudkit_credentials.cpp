/*
 * Closes reservations by asking the host and judging its answer. Both ways of closing take the
 * same path: the reservation must match the context's credential and still be open, a command
 * carrying its generation goes to the host, and the reply is recorded in the context before
 * availability is read back. The context's mutex is taken for short stretches only and is not held
 * while the host is being asked, so another settlement may be recorded in between.
 */
#include "cloudkit_credentials.h"

#include "cloud_client.h"

namespace quadrel::cloudkit_credentials {

namespace {

core::Unexpected<TransferFailure> fail_with(std::uint16_t kind) {
  return core::Unexpected<TransferFailure>{cloud::failure(kind)};
}
// A busy failure with a retry time of one second: the close itself was recorded, but the
// credential still counts as available.
core::Unexpected<TransferFailure> still_available() {
  TransferFailure busy = cloud::failure(cloud::kind::kDriveBusy);
  busy.retry_after_s = 1;
  return core::Unexpected<TransferFailure>{busy};
}

// The open reservation's generation, when the reservation is of the
// context's credential and still open.
std::optional<std::uint64_t> open_generation(CloudKitContext& context, const Reservation& reservation) {
  // All three must agree before the open list is searched, so a reservation made under version 3
  // is refused once the context holds version 4, even if its request id is still listed.
  if (reservation.container != context.container || reservation.api_token_sha256 != context.api_token_sha256 ||
      reservation.credential_version != context.credential_version) {
    return std::nullopt;
  }
  const std::lock_guard lock(context.mutex);
  for (const OpenReservation& open : context.open) {
    if (open.request_id == reservation.request_id) return open.generation;
  }
  return std::nullopt;
}

// Reads what the newest recorded settlement said, which need not be the reply just received.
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

Closed record_settlement(CloudKitContext& context, const core::json::Value& reply) {
  const core::json::Value* result = reply.find("result");
  const core::json::Value* version = reply.find("credential_version");
  const core::json::Value* available = reply.find("available");
  if (result == nullptr || !result->is_string() || result->as_string() != "cloudkit_settled" || version == nullptr ||
      available == nullptr || !available->is_bool()) {
    return fail_with(cloud::kind::kMalformed);
  }
  // The whole reply is checked before the lock is taken, so a malformed one leaves the recorded
  // state as it was.
  const auto number = version->to_u64();
  if (!number || *number == 0) return fail_with(cloud::kind::kMalformed);
  const std::lock_guard lock(context.mutex);
  // With version 5 recorded, a late reply of version 4 changes nothing yet still counts as
  // success, while one of version 5 or 6 replaces both fields.
  if (*number >= context.settled_version) {
    context.settled_version = *number;
    context.available = available->as_bool();
  }
  return {};
}

asio::awaitable<Closed> settle(std::shared_ptr<CloudKitContext> context, Reservation reservation,
                               CloudKitOutcome outcome) {
  const auto generation = open_generation(*context, reservation);
  if (!generation) co_return fail_with(cloud::kind::kStop);
  // Has to be read before `outcome` is moved into the command below.
  const bool rejected = outcome.kind == core::cloud_sync::OutcomeKind::AuthenticationRejected;
  core::cloud_sync::CloudIntegrationCommand command = core::cloud_sync::CloudKitSettle{
      cloud_client::session_scope(*context->session), *generation, context->integration_id, reservation.request_id,
      context->grant_id, reservation.credential_version, std::move(outcome)};
  auto closed = co_await close_with(context, std::move(command));
  if (!closed) co_return closed;
  // Only a rejected token makes availability matter here. If version 6 was recorded as unavailable
  // meanwhile, a version 5 reply saying available does not lead to a retry.
  if (rejected && recorded_available(*context)) co_return still_available();
  co_return Closed{};
}

asio::awaitable<Closed> reject(std::shared_ptr<CloudKitContext> context, Reservation reservation) {
  const auto generation = open_generation(*context, reservation);
  if (!generation) co_return fail_with(cloud::kind::kStop);
  core::cloud_sync::CloudIntegrationCommand command = core::cloud_sync::CloudKitReject{
      cloud_client::session_scope(*context->session), *generation, context->integration_id, reservation.request_id,
      context->grant_id, reservation.credential_version};
  auto closed = co_await close_with(context, std::move(command));
  if (!closed) co_return closed;
  // With no outcome to look at, availability alone decides.
  if (recorded_available(*context)) co_return still_available();
  co_return Closed{};
}

}  // namespace quadrel::cloudkit_credentials
