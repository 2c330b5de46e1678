/*
 * Runs the account-service sharing requests of a session and its periodic sync with devices of
 * other accounts. Control enters through three starters, each of which spawns a detached coroutine
 * on its own strand: one for a request, one for an incoming connection, one for a pass that is
 * due. A successful request makes sync due at once, so the two sides meet in the session's due
 * time, its "due again" mark (both under shared_sync_mutex) and the atomic running flag. Peer
 * cursor and recent successes live in the client's state under client.main, so they carry over
 * from pass to pass. Coroutines that outlive their caller hold shared pointers to client and
 * context.
 */
#include "client_sharing.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>

#include "account_sharing.h"
#include "client_session.h"
#include "cloud_transfer/maintenance_task.h"
#include "platform/clock.h"
#include "shared_records.h"

namespace quadrel::client_sharing {

asio::awaitable<core::Expected<core::json::Value, FailureKind>> sharing_outcome(
    std::shared_ptr<ClientState> client, std::shared_ptr<SessionContext> context, core::json::Value request) {
  using namespace asio::experimental::awaitable_operators;
  // Without an account client there is nobody to ask, which gives the same failure as a session
  // that has gone.
  if (!context->account) co_return refuse(FailureKind::Authorization);
  auto operation = account_sharing::sharing_request(*context->account, std::move(request));
  // Whichever side finishes first wins and the other is cancelled. Index 0 means the service's
  // answer came first, and index 1 means the session ended while the request was still out.
  auto raced = co_await (std::move(operation) || client::wait_session_gone(client, context));
  if (raced.index() != 0) co_return refuse(FailureKind::Authorization);
  co_return std::move(std::get<0>(raced));
}

asio::awaitable<void> run_sharing_operation(std::shared_ptr<ClientState> client,
                                            std::shared_ptr<SessionContext> context, std::uint64_t id,
                                            core::json::Value request) {
  core::Expected<core::json::Value, FailureKind> result = co_await sharing_outcome(client, context, std::move(request));
  // Sync is made due before the outcome is recorded, so whoever sees the operation finished also
  // finds the new due time in place. A failed request leaves the schedule alone.
  if (result) make_shared_sync_due(*context);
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

void make_shared_sync_due(SessionContext& context) {
  const std::lock_guard lock(context.shared_sync_mutex);
  context.shared_sync_due_ms = core::platform::monotonic_ms();
  // Setting the time is not enough while a run is going, because its end would overwrite it with
  // now plus its delay. This mark tells run_shared_sync to leave the time as set here.
  context.shared_sync_due_again = true;
}

bool shared_sync_allowed(ClientState& client, const SessionContext& context) {
  const std::lock_guard lock(client.main);
  const auto& state = client.state;
  const client::Preferences& preferences = state.preferences;
  // The generation comparison ties the answer to this session: once the client's generation has
  // moved on, an old context gets false even if the new session may sync.
  return context.generation == client.generation.load() && state.session_active && preferences.foreground &&
         !preferences.capturing && !preferences.keep_on_device && preferences.sync_enabled;
}

namespace {

// `run` is a parameter, so the callable and its captures stay in this coroutine's frame until the
// awaited run is over.
asio::awaitable<void> run_shared_sync(std::shared_ptr<SessionContext> context, SharedSyncRun run) {
  const std::int64_t delay_ms = co_await run();
  {
    const std::lock_guard lock(context->shared_sync_mutex);
    // The delay counts from the end of the run, not its start: a run ending at 1000000 with a
    // delay of 60000 is next due at 1060000.
    if (!context->shared_sync_due_again) context->shared_sync_due_ms = core::platform::monotonic_ms() + delay_ms;
    context->shared_sync_due_again = false;
  }
  // Cleared after the due time is written, so a caller that sees the flag down and then reads the
  // time gets this run's result.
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
  // The exchange is both test and claim: of several callers that get this far at once, one reads
  // false and starts the run.
  if (context->shared_sync_running.exchange(true)) return false;
  {
    const std::lock_guard lock(context->shared_sync_mutex);
    // A request made before this point is met by the run about to start. One made later sets the
    // mark again and so survives the run's end.
    context->shared_sync_due_again = false;
  }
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
  // Deferred, unlike Authorization, says that the session was allowed to sync but got no unit of
  // the permit. The claim stays in this frame, so a unit that was granted is held through the
  // closing step too.
  if (!claim.permit) {
    lib::end_session(*session, lib::kEndedUnauthorized);
    co_return refuse(FailureKind::Deferred);
  }
  const std::uint64_t generation = context->generation;
  // This stands as the result when the connection carries no shared scope, since the exchange
  // below is then skipped.
  Outcome result = refuse(FailureKind::Authorization);
  bool owner = false;
  if (const auto& scope = session->shared_scope()) {
    records::RecordHost host =
        client::peer_record_host(client, generation, shared_records::share_peer(*scope, context->account_id));
    result = co_await shared_records::run_shared_exchange(session, std::move(host), &owner);
  }
  // The generation was read before the exchange, so the bump names the session the exchange ran
  // under, even if another has replaced it since.
  if (result) client::bump_sync_revision(*client, generation);
  // The recipient closes once it has the acknowledgement.
  co_await shared_records::end_shared_session(session, result && owner);
  co_return result;
}

namespace {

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

// ---- Shared-sync passes ----------------------------------------------------------

namespace {

using account_sharing::SharedPeer;

// Where this pass starts in a list of `peers`; the cursor moves on by a
// pass's worth, to 0 for an empty list.
std::size_t take_pass_start(ClientState& client, std::size_t peers) {
  const std::lock_guard lock(client.main);
  std::uint64_t& cursor = client.state.shared_peer_cursor;
  if (peers == 0) {
    cursor = 0;
    return 0;
  }
  const std::uint64_t start = cursor % peers;
  // Taking the remainder first keeps the cursor in range after the list shrinks and keeps the
  // addition from overflowing. With 20 peers and the cursor at 16, the pass starts at 16 and the
  // next one at (16 + 8) % 20 = 4.
  cursor = (cursor % peers + kPeersPerPass) % peers;
  return static_cast<std::size_t>(start);
}

void forget_old_successes(ClientState& client, std::int64_t now_ms) {
  const std::lock_guard lock(client.main);
  // The exact counterpart of the test in recently_synced: an entry aged 299999 ms still counts
  // there and stays, and at 300000 ms it does neither.
  std::erase_if(client.state.shared_successes,
                [now_ms](const auto& entry) { return now_ms - entry.second.at_ms >= kRecentSuccessMs; });
}

bool recently_synced(ClientState& client, const std::string& key, const std::string& token, std::int64_t now_ms) {
  const std::lock_guard lock(client.main);
  const auto found = client.state.shared_successes.find(key);
  return found != client.state.shared_successes.end() && found->second.sync_token == token &&
         now_ms - found->second.at_ms < kRecentSuccessMs;
}

void record_success(ClientState& client, const std::string& key, const std::string& token) {
  const std::lock_guard lock(client.main);
  // Stamped when the session has ended. A newer token replaces the older one under the same share
  // and device.
  client.state.shared_successes.insert_or_assign(key, client::SharedSuccess{token, core::platform::monotonic_ms()});
}

// The session's endpoint is bound and not shutting down.
bool ready_for_connections(const SessionContext& context) {
  return context.transport && context.transport->endpoint && !context.transport->endpoint->is_closed();
}

// One peer of the pass: passed over, or connected to and synced.
asio::awaitable<void> sync_shared_peer(std::shared_ptr<ClientState> client, std::shared_ptr<SessionContext> context,
                                       const SharedPassSteps& steps, SharedPeer peer) {
  using namespace asio::experimental::awaitable_operators;
  if (peer.owner_account == context->account_id) co_return;
  const std::string key = peer.share_id + ":" + peer.device_id;
  if (peer.sync_token && recently_synced(*client, key, *peer.sync_token, core::platform::monotonic_ms())) co_return;
  if (!ready_for_connections(*context)) co_return;
  auto connect = steps.connect(*context->account, context->transport, peer.share_id, peer.device_id);
  auto raced = co_await (std::move(connect) || client::wait_session_gone(client, context));
  if (raced.index() != 0 || !std::get<0>(raced)) co_return;
  lib::SessionGuard connection = std::move(*std::get<0>(raced));
  const Outcome synced = co_await steps.session(client, context, std::move(connection));
  // The token is the one the list gave before the session. If it changes meanwhile, the next list
  // differs from the record and the peer is tried again. A peer without a token leaves no record
  // and is tried each time its turn comes.
  if (synced && peer.sync_token) record_success(*client, key, *peer.sync_token);
}

}  // namespace

asio::awaitable<std::int64_t> run_shared_pass(std::shared_ptr<ClientState> client,
                                              std::shared_ptr<SessionContext> context, SharedPassSteps steps) {
  if (!context->account) co_return kIdlePassDelayMs;
  auto fetched = co_await account_sharing::fetch_shared_peers(*context->account);
  // Returning before take_pass_start leaves the cursor alone, so a failed fetch costs no peer its
  // turn.
  if (!fetched) co_return kIdlePassDelayMs;
  std::vector<SharedPeer> peers = std::move(*fetched);
  const std::size_t start = take_pass_start(*client, peers.size());
  if (peers.empty()) co_return kIdlePassDelayMs;
  std::rotate(peers.begin(), peers.begin() + static_cast<std::ptrdiff_t>(start), peers.end());
  // Rotating first puts the pass's share at the front: from start 16 of 20, the eight kept are 16
  // to 19 and then 0 to 3.
  peers.resize(std::min(peers.size(), kPeersPerPass));
  forget_old_successes(*client, core::platform::monotonic_ms());
  for (SharedPeer& peer : peers) {
    // Asked again before each peer, since a sync can take long enough for the app or session to
    // change. The cursor has already moved, so peers cut off here wait until it comes round.
    if (!shared_sync_allowed(*client, *context)) break;
    co_await sync_shared_peer(client, context, steps, std::move(peer));
  }
  co_return kBusyPassDelayMs;
}

void start_shared_pass_if_due(const std::shared_ptr<ClientState>& client,
                              const std::shared_ptr<SessionContext>& context, SharedPassSteps steps) {
  const auto executor = client::runtime_executor();
  if (!executor) return;
  // The closure owns its copies, and run_shared_pass takes its arguments by value, so nothing
  // refers back to this call's frame.
  SharedSyncRun run = [client, context, steps = std::move(steps)]() { return run_shared_pass(client, context, steps); };
  start_shared_sync_if_due(*client, context, *executor, std::move(run));
}

}  // namespace quadrel::client_sharing
