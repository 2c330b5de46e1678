#include "client_pairing.h"

#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include "account_pairing.h"

namespace quadrel::client {

asio::awaitable<void> run_pairing_step(std::shared_ptr<ClientState> client, std::shared_ptr<SessionContext> context,
                                       std::uint64_t id, core::json::Value request) {
  if (!context->account) {
    finish_pairing_operation(*client, *context, id, refuse(FailureKind::Authorization));
    co_return;
  }
  const account::AccountClient account = *context->account;
  auto result = co_await account::pairing_request(account, std::move(request));
  finish_pairing_operation(*client, *context, id, std::move(result));
}

void start_pairing_step(const std::shared_ptr<ClientState>& client, const std::shared_ptr<SessionContext>& context,
                        std::uint64_t id, const core::json::Value& request) {
  const auto executor = runtime_executor();
  if (!executor) return;
  asio::co_spawn(asio::make_strand(*executor), run_pairing_step(client, context, id, request), asio::detached);
}

}  // namespace quadrel::client
