// Coroutine bodies here hold no lambda, no structured binding and no
// braced list, for GCC 12.
#include "shared_transport.h"

#include <optional>
#include <string>

#include <asio/experimental/awaitable_operators.hpp>

#include "lib/accept_loop.h"
#include "lib/account_introduction.h"
#include "lib/clock_wait.h"

namespace quadrel::shared_transport {

namespace {

using namespace asio::experimental::awaitable_operators;
using IdRead = core::Expected<std::string, FailureKind>;

// Both flags are read under one hold of the mutex, so they belong to the same moment. A stopped
// transport counts as closed even while sync is allowed.
bool peer_sync_open(lib::PeerTransport& transport) {
  const std::lock_guard lock(transport.authorization->mutex);
  const lib::NetworkFlags& flags = transport.authorization->flags;
  return !flags.stopped && flags.sync_allowed;
}

// The result goes through shared storage, which the caller keeps, so it can be looked at after the
// race. An empty optional means that the read did not finish.
asio::awaitable<void> store_id(std::shared_ptr<lib::quic::Connection> connection,
                               std::shared_ptr<std::optional<IdRead>> out) {
  *out = co_await lib::read_introduction_id(std::move(connection));
}

}  // namespace

asio::awaitable<core::Expected<lib::SessionGuard, FailureKind>> accept_connection(
    std::shared_ptr<lib::PeerTransport> transport, account::AccountClient account,
    std::shared_ptr<lib::quic::Connection> connection) {
  if (!peer_sync_open(*transport)) co_return refuse(FailureKind::Authorization);
  // One timer for the stream, its bytes and its end.
  auto read = std::make_shared<std::optional<IdRead>>();
  // The first to finish cancels the other. Index 1 is the timer, and a late or missing id is
  // reported as Unreachable; an id that arrived but was refused keeps its own kind.
  const auto race = co_await (store_id(connection, read) || lib::sleep_for_ms(lib::kFirstStepLimitMs));
  if (race.index() == 1 || !*read) co_return refuse(FailureKind::Unreachable);
  if (!**read) {
    const FailureKind kind = (*read)->error();
    co_return refuse(kind);
  }
  const std::string id = std::move(***read);
  auto introduction = co_await account::fetch_checked_introduction(account, id, true);
  if (!introduction) co_return refuse(introduction.error());
  // The peer id comes from the live connection, not from the introduction, so an introduction
  // naming some other endpoint is refused before the account introduction begins.
  const lib::EndpointId peer = connection->peer_id();
  if (Outcome allowed = lib::check_peer_authorization(*transport, account.endpoint_id, *introduction, peer);
      !allowed) {
    co_return refuse(allowed.error());
  }
  co_return co_await lib::introduce_account(std::move(*introduction), std::move(account), connection, transport);
}

}  // namespace quadrel::shared_transport
