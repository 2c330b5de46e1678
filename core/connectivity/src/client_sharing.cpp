#include "client_sharing.h"

#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include "account_sharing.h"
#include "platform/clock.h"

namespace quadrel::client_sharing {

asio::awaitable<void> run_sharing_operation(std::shared_ptr<ClientState> client,
                                            std::shared_ptr<SessionContext> context, std::uint64_t id,
                                            core::json::Value request) {
  core::Expected<core::json::Value, FailureKind> result = refuse(FailureKind::Authorization);
  if (context->account) {
    const account::AccountClient account = *context->account;
    result = co_await account_sharing::sharing_request(account, std::move(request));
  }
  if (result) {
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
  const std::lock_guard lock(client.main);
  const auto& state = client.state;
  const client::Preferences& preferences = state.preferences;
  return context.generation == client.generation.load() && state.session_active && preferences.foreground &&
         !preferences.capturing && !preferences.keep_on_device && preferences.sync_enabled;
}

namespace {

asio::awaitable<void> run_shared_sync(std::shared_ptr<SessionContext> context, SharedSyncRun run) {
  const std::int64_t delay_ms = co_await run();
  {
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
  if (context->shared_sync_running.exchange(true)) return false;
  asio::co_spawn(asio::make_strand(executor), run_shared_sync(context, std::move(run)), asio::detached);
  return true;
}

}  // namespace quadrel::client_sharing
