/*
 * Takes a lease from the account service, keeps extending it in the background, and puts questions
 * to the host only while it holds. acquire_transfer_lease asks once and checks the answer, then
 * spawns renew_lease. The run's context and that task share the expiry and the two ends of the
 * loss watch, so the run sees a renewal or a loss without being sent a message.
 * ask_host_under_lease races a question against that shared state, and read_cloud_answer turns
 * what the host said into a reply or a failure.
 */
#include "cloud_transfer/transfer_lease.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "account_cloud.h"
#include "lib/clock_wait.h"
#include "platform/clock.h"

namespace quadrel::cloud_transfer {

// Held by coroutine frames: a type of a named namespace.
namespace lease_renewal {

// What the renewal holds: the client only weakly, its own copies of the
// rest, and the sending end of the loss watch, which its end lets go.
struct Renewal {
  std::weak_ptr<client::ClientState> client;
  std::shared_ptr<client::SessionContext> session;
  account::AccountClient account;
  PeerScope peer;
  CloudIntegration integration;
  std::uint64_t generation = 0;
  std::shared_ptr<LeaseExpiry> expiry;
  std::unique_ptr<cloud_provider::CancelSender> loss;

  // Checks the expiry first, on the monotonic clock, then locks the client for the length of the
  // call alone, so a sleeping renewal does not keep the client alive. An expiry equal to now
  // already counts as run out.
  bool wanted() const {
    if (core::platform::monotonic_ns() >= expiry->get()) return false;
    const std::shared_ptr<client::ClientState> held = client.lock();
    return held && may_run(*held, *session, peer, generation);
  }
};

}  // namespace lease_renewal

using lease_renewal::Renewal;

namespace {

// The factor is nanoseconds per millisecond, 1,000,000: 5,000 ms becomes 5,000,000,000 ns, the
// unit that monotonic_ns() is compared in.
Instant instant_of_ms(std::int64_t ms) { return ms * (kNanosPerSecond / 1000); }

// wanted() is asked both before the request and after it, because the run may end or the lease run
// out while the service is answering. All the breaks lead to the cancel at the end, so a failed,
// unwanted or mismatched renewal marks the lease lost at once instead of at its expiry.
asio::awaitable<void> renew_lease(Renewal renewal) {
  while (true) {
    co_await lib::sleep_for_ms(kLeaseRenewalMs);
    if (!renewal.wanted()) break;
    auto renewed = co_await account_cloud::renew_cloud_lease(renewal.account, renewal.peer, renewal.integration);
    if (!renewed || !renewal.wanted()) break;
    if (!account_cloud::check_lease(*renewed, renewal.peer, renewal.integration)) break;
    renewal.expiry->set(instant_of_ms(renewed->expires_at_ms));
  }
  renewal.loss->cancel();
}

Renewal renewal_for(const std::shared_ptr<client::ClientState>& client,
                    const std::shared_ptr<client::SessionContext>& session, const PeerScope& peer,
                    const CloudIntegration& integration, std::uint64_t generation,
                    const std::shared_ptr<LeaseExpiry>& expiry) {
  // Dereferences the session's account, so the caller must have found it set;
  // acquire_transfer_lease does that before its first request.
  return Renewal{client,     session, *session->account, peer, integration, generation, expiry,
                 std::make_unique<cloud_provider::CancelSender>()};
}

TransferContext context_for(const Renewal& renewal, const std::shared_ptr<client::ClientState>& client) {
  return TransferContext{renewal.peer, client, renewal.session, renewal.expiry, renewal.loss->watch(),
                         renewal.generation};
}

cloud::TransferFailure not_wanted() { return cloud::failure(cloud::kind::kNotWanted); }

}  // namespace

asio::awaitable<LeaseResult> acquire_transfer_lease(std::shared_ptr<client::ClientState> client,
                                                    std::shared_ptr<client::SessionContext> session, PeerScope peer,
                                                    CloudIntegration integration, std::uint64_t generation) {
  if (!session->account || !may_run(*client, *session, peer, generation)) co_return not_wanted();
  const account::AccountClient account = *session->account;
  auto lease = co_await account_cloud::renew_cloud_lease(account, peer, integration);
  if (!lease) co_return cloud::account_failure(lease.error());
  const auto checked = account_cloud::check_lease(*lease, peer, integration);
  if (!checked) co_return cloud::account_failure(checked.error());
  const auto expiry = std::make_shared<LeaseExpiry>(instant_of_ms(lease->expires_at_ms));
  Renewal renewal = renewal_for(client, session, peer, integration, generation, expiry);
  // Has to come before the move into renew_lease: the context's watch is made from renewal.loss,
  // which goes away with the renewal.
  TransferContext context = context_for(renewal, client);
  // The renewal runs where its caller runs, on a strand of its own: the
  // session's account client works on that executor.
  const asio::any_io_executor current = co_await asio::this_coro::executor;
  TaskHandle handle = spawn_abortable(current, renew_lease(std::move(renewal)));
  co_return TransferLease(std::move(context), std::move(handle));
}

core::json::Value cloud_record_command(const core::cloud_sync::CloudCommand& command) {
  core::json::Value record = core::json::Value::object();
  record.append("action", core::json::Value("cloud"));
  record.append("command", core::cloud_sync::cloud_command_to_value(command));
  return record;
}

std::variant<core::cloud_sync::CloudReply, cloud::TransferFailure> read_cloud_answer(const client::HostAnswer& answer) {
  using Answer = client::HostAnswer::Kind;
  if (answer.kind != Answer::Answered) return cloud::host_failure(answer.kind == Answer::Rejected);
  const core::json::Value* result = answer.reply.find("result");
  const core::json::Value* inner = answer.reply.find("reply");
  if (result == nullptr || !result->is_string() || result->as_string() != "cloud" || inner == nullptr) {
    return cloud::failure(cloud::kind::kProtocol);
  }
  auto reply = core::cloud_sync::read_cloud_reply(*inner);
  if (!reply) return cloud::failure(cloud::kind::kProtocol);
  return std::move(*reply);
}

namespace {

// The question, its answer kept in `out`; raced against the lease watch.
asio::awaitable<void> ask_into(TransferContext context, core::json::Value command,
                               std::shared_ptr<client::HostAnswer> out) {
  *out = co_await client::ask_host_record(context.client, context.session->generation, context.peer,
                                          std::move(command));
}

// Returns at the first look that finds the context no longer current, about kLeaseLookMs after the
// loss at worst; that return is what wins the race below.
asio::awaitable<void> until_lease_lost(TransferContext context) {
  while (still_current(context)) co_await lib::sleep_one_slice(kLeaseLookMs);
}

}  // namespace

asio::awaitable<std::variant<core::cloud_sync::CloudReply, cloud::TransferFailure>> ask_host_under_lease(
    const TransferContext& context, core::cloud_sync::CloudCommand command) {
  using namespace asio::experimental::awaitable_operators;
  if (!still_current(context)) co_return not_wanted();
  core::json::Value record = cloud_record_command(command);
  auto answer = std::make_shared<client::HostAnswer>();
  // The || ends with the first side to finish and cancels the other; index 1 is until_lease_lost.
  // The check after it catches a lease lost between the answer's arrival and that line.
  const auto race = co_await (ask_into(context, std::move(record), answer) || until_lease_lost(context));
  if (race.index() == 1 || !still_current(context)) co_return not_wanted();
  co_return read_cloud_answer(*answer);
}

}  // namespace quadrel::cloud_transfer
