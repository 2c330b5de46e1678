/*
 * Carries out a session's sharing requests and its record exchanges with other accounts' devices,
 * as coroutines spawned on strands of their own. A request that succeeds makes shared sync due
 * now; the starter compares the due time with the monotonic clock, takes the running flag and
 * spawns the run, which sets the next due time as it ends. The due time is kept under the
 * context's own mutex, while the flag is atomic. An exchange on an open connection asks for
 * permission again and also needs a sync permit.
 */
#include "client_sharing.h"

#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include "account_sharing.h"
#include "client_session.h"
#include "cloud_transfer/maintenance_task.h"
#include "platform/clock.h"
#include "shared_records.h"

namespace quadrel::client_sharing {

asio::awaitable<void> run_sharing_operation(std::shared_ptr<ClientState> client,
                                            std::shared_ptr<SessionContext> context, std::uint64_t id,
                                            core::json::Value request) {
  // Stays the result when the session has no account, so that such a request is still recorded as
  // finished, with a failure.
  core::Expected<core::json::Value, FailureKind> result = refuse(FailureKind::Authorization);
  if (context->account) {
    // A copy, which stays valid while the coroutine is suspended, whatever happens to the
    // context's account.
    const account::AccountClient account = *context->account;
    result = co_await account_sharing::sharing_request(account, std::move(request));
  }
  if (result) {
    // Done before the outcome is recorded, so whoever sees the finished operation finds the sync
    // already due.
    const std::lock_guard lock(context->shared_sync_mutex);
    context->shared_sync_due_ms = core::platform::monotonic_ms();
  }
  client::finish_sharing_operation(*client, *context, id, std::move(result));
}

void start_sharing_operation(const std::shared_ptr<ClientState>& client,
                             const std::shared_ptr<SessionContext>& context, std::uint64_t id,
                             core::json::Value request) {
  const auto executor = client::runtime_executor();
  if (!executor) return;
  asio::co_spawn(asio::make_strand(*executor), run_sharing_operation(client, context, id, std::move(request)),
                 asio::detached);
}

bool shared_sync_allowed(ClientState& client, const SessionContext& context) {
  // The answer holds only for the moment of the call, as the lock is gone on return; each start
  // and each session therefore asks anew.
  const std::lock_guard lock(client.main);
  const auto& state = client.state;
  const client::Preferences& preferences = state.preferences;
  return context.generation == client.generation.load() && state.session_active && preferences.foreground &&
         !preferences.capturing && !preferences.keep_on_device && preferences.sync_enabled;
}

namespace {

// `run` is taken by value because a lambda coroutine reads its captures from the closure, which
// has to outlive the run.
asio::awaitable<void> run_shared_sync(std::shared_ptr<SessionContext> context, SharedSyncRun run) {
  const std::int64_t delay_ms = co_await run();
  {
    // Set before the flag is cleared, so that a cleared flag means the new delay is in place. The
    // delay counts from the end of the run: 60000 answered at 1000000 gives 1060000.
    const std::lock_guard lock(context->shared_sync_mutex);
    context->shared_sync_due_ms = core::platform::monotonic_ms() + delay_ms;
  }
  context->shared_sync_running.store(false);
}

}  // namespace

bool start_shared_sync_if_due(ClientState& client, const std::shared_ptr<SessionContext>& context,
                              const asio::any_io_executor& executor, SharedSyncRun run) {
  if (!shared_sync_allowed(client, *context)) return false;
  const std::int64_t now = core::platform::monotonic_ms();
  {
    const std::lock_guard lock(context->shared_sync_mutex);
    if (now < context->shared_sync_due_ms) return false;
  }
  // exchange() tests and sets in one step, so only one of two simultaneous callers goes on. It
  // comes last because a return after it would leave the flag set with no run to clear it.
  if (context->shared_sync_running.exchange(true)) return false;
  asio::co_spawn(asio::make_strand(executor), run_shared_sync(context, std::move(run)), asio::detached);
  return true;
}

asio::awaitable<Outcome> run_shared_session(std::shared_ptr<ClientState> client,
                                            std::shared_ptr<SessionContext> context, lib::SessionGuard connection) {
  const std::shared_ptr<lib::PeerSession> session = connection->session();
  if (!shared_sync_allowed(*client, *context)) {
    lib::end_session(*session, lib::kEndedUnauthorized);
    co_return refuse(FailureKind::Authorization);
  }
  std::shared_ptr<cloud_transfer::CloudTaskSlot> slot = client->cloud_tasks;
  cloud_maintenance::SyncClaim claim =
      co_await cloud_maintenance::claim_sync_permit(std::move(slot), context->sync_permit, true);
  if (!claim.permit) {
    lib::end_session(*session, lib::kEndedUnauthorized);
    co_return refuse(FailureKind::Deferred);
  }
  // The context's generation, not the client's current one, so that the calls below name the
  // session this exchange began in.
  const std::uint64_t generation = context->generation;
  Outcome result = refuse(FailureKind::Authorization);
  // Filled in by the exchange; without a shared scope it stays false and the refusal above stands,
  // but the session is still ended below.
  bool owner = false;
  if (const auto& scope = session->shared_scope()) {
    records::RecordHost host =
        client::peer_record_host(client, generation, shared_records::share_peer(*scope, context->account_id));
    result = co_await shared_records::run_shared_exchange(session, std::move(host), &owner);
  }
  if (result) client::bump_sync_revision(*client, generation);
  // The recipient closes once it has the acknowledgement.
  co_await shared_records::end_shared_session(session, result && owner);
  co_return result;
}

namespace {

// Arguments are taken by value, since the coroutine runs on after its starter has returned.
asio::awaitable<void> serve_connection(std::shared_ptr<ClientState> client, std::shared_ptr<SessionContext> context,
                                       lib::SessionGuard connection) {
  static_cast<void>(co_await run_shared_session(std::move(client), std::move(context), std::move(connection)));
}

}  // namespace

void serve_shared_connection(const std::shared_ptr<ClientState>& client,
                             const std::shared_ptr<SessionContext>& context, lib::SessionGuard connection) {
  const auto executor = client::runtime_executor();
  if (!executor) return;
  asio::co_spawn(asio::make_strand(*executor), serve_connection(client, context, std::move(connection)),
                 asio::detached);
}

}  // namespace quadrel::client_sharing
