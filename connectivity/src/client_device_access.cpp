#include "client_device_access.h"

#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include "client_session.h"
#include "lib/clock_wait.h"

namespace quadrel::client {

namespace {

bool session_is_current(const ClientState& client, const SessionContext& context) {
  return client.generation.load() == context.generation;
}

}  // namespace

asio::awaitable<void> run_device_access(std::shared_ptr<ClientState> client, std::shared_ptr<SessionContext> context,
                                        PeerScope peer, bool revoked) {
  std::optional<PermitHold> permit = context->round_permit.try_take();
  while (!permit) {
    if (!session_is_current(*client, *context)) co_return;
    co_await lib::sleep_one_slice();
    permit = context->round_permit.try_take();
  }
  if (!session_is_current(*client, *context) || !context->account) co_return;
  const account::AccountClient account = *context->account;
  const Outcome outcome = co_await account::change_device_access(account, peer.device_id, revoked);
  finish_device_access(*client, *context, peer, revoked, outcome);
  permit->release();
  co_await session_round(client, context);
}

void start_device_access(const std::shared_ptr<ClientState>& client, const std::shared_ptr<SessionContext>& context,
                         const PeerScope& peer, bool revoked) {
  const auto executor = runtime_executor();
  if (!executor) return;
  asio::co_spawn(asio::make_strand(*executor), run_device_access(client, context, peer, revoked), asio::detached);
}

}  // namespace quadrel::client
