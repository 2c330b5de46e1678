#include "lib/accept_loop.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "lib/account_introduction.h"
#include "lib/clock_wait.h"
#include "lib/watch.h"
#include "rendezvous.h"
#include "shared_transport.h"
#include "text/utf8.h"

namespace quadrel::lib {

namespace {

using namespace asio::experimental::awaitable_operators;
using Guarded = core::Expected<SessionGuard, FailureKind>;
using IdRead = core::Expected<std::string, FailureKind>;

asio::awaitable<void> store_handshake(std::shared_ptr<quic::Connection> connection, std::shared_ptr<Outcome> out) {
  *out = co_await connection->handshake();
}

asio::awaitable<void> store_id(std::shared_ptr<quic::Connection> connection, std::shared_ptr<std::optional<IdRead>> out) {
  *out = co_await read_introduction_id(std::move(connection));
}

// The first steps of a direct connection, up to the proven session.
asio::awaitable<Guarded> direct_path(std::shared_ptr<PeerTransport> transport, account::AccountClient account,
                                     std::shared_ptr<quic::Connection> connection) {
  const EndpointId peer = connection->peer_id();
  {
    const std::lock_guard lock(transport->authorization->mutex);
    if (transport->authorization->peers.count(peer) == 0) co_return refuse(FailureKind::Authorization);
  }
  auto read = std::make_shared<std::optional<IdRead>>();
  const auto race = co_await (store_id(connection, read) || sleep_for_ms(kFirstStepLimitMs));
  if (race.index() == 1 || !*read) co_return refuse(FailureKind::Unreachable);
  if (!**read) {
    const FailureKind kind = (*read)->error();
    co_return refuse(kind);
  }
  const std::string id = ***read;
  auto introduction = co_await account::fetch_checked_introduction(account, id, false);
  if (!introduction) co_return refuse(introduction.error());
  if (auto allowed = check_peer_authorization(*transport, account.endpoint_id, *introduction, peer); !allowed) {
    co_return refuse(allowed.error());
  }
  co_return co_await introduce_account(std::move(*introduction), std::move(account), connection, transport,
                                       kReadyWaitLimitMs);
}

asio::awaitable<void> store_shared(std::shared_ptr<PeerTransport> transport, account::AccountClient account,
                                  std::shared_ptr<quic::Connection> connection, std::shared_ptr<Guarded> out) {
  *out = co_await shared_transport::accept_connection(std::move(transport), std::move(account), std::move(connection));
}

// The shared first steps, dropped as soon as the access state changes;
// a change is looked at before their result.
asio::awaitable<Guarded> shared_path(std::shared_ptr<PeerTransport> transport, account::AccountClient account,
                                     std::shared_ptr<quic::Connection> connection) {
  const std::uint64_t seen = transport->access_watch.version();
  auto accepted = std::make_shared<Guarded>(refuse(FailureKind::Authorization));
  const auto race = co_await (transport->access_watch.changed(seen) ||
                              store_shared(transport, std::move(account), connection, accepted));
  if (race.index() == 0 || transport->access_watch.version() != seen) co_return refuse(FailureKind::Authorization);
  co_return std::move(*accepted);
}

// The shared connections of one accept task, each served by a task of its
// own so that a peer that stalls holds up no other connection. The accept
// task ends only after the last of them, so none hands a session to a
// route that has gone.
struct ConnectionTasks {
  explicit ConnectionTasks(std::function<void(SessionGuard)> to) : route(std::move(to)) {}
  std::function<void(SessionGuard)> route;
  Watch<std::size_t> live{0};
};

// A connection task's place in the count, given back however its frame ends.
class LiveTask {
 public:
  explicit LiveTask(std::shared_ptr<ConnectionTasks> tasks) : tasks_(std::move(tasks)) {
    tasks_->live.update([](std::size_t& count) { ++count; });
  }
  ~LiveTask() {
    tasks_->live.update([](std::size_t& count) { --count; });
  }
  LiveTask(const LiveTask&) = delete;
  LiveTask& operator=(const LiveTask&) = delete;
  ConnectionTasks& tasks() const { return *tasks_; }

 private:
  std::shared_ptr<ConnectionTasks> tasks_;
};

asio::awaitable<void> serve_shared(std::shared_ptr<PeerTransport> transport, account::AccountClient account,
                                   std::shared_ptr<quic::Connection> connection, std::shared_ptr<LiveTask> live) {
  auto proven = co_await shared_path(std::move(transport), std::move(account), connection);
  if (!proven) {
    connection->close(0, kScopedAuthorizationRequiredReason);
    co_return;
  }
  live->tasks().route(std::move(*proven));
}

asio::awaitable<void> wait_for_connection_tasks(ConnectionTasks& tasks) {
  for (auto seen = tasks.live.read(); seen.value != 0; seen = tasks.live.read()) {
    co_await tasks.live.changed(seen.version);
  }
}

// One step: the next connection that is not answered at once (a
// rendezvous or an unknown protocol) or handed to a task of its own (a
// shared one), up to a proven direct peer session.
asio::awaitable<Guarded> accept_next(std::shared_ptr<PeerTransport> transport, account::AccountClient account,
                                     std::shared_ptr<ConnectionTasks> tasks) {
  for (;;) {
    auto accepted = co_await transport->endpoint->accept();
    if (!accepted) co_return refuse(FailureKind::Closed);
    std::shared_ptr<quic::Connection> connection = std::move(*accepted);
    auto shaken = std::make_shared<Outcome>(refuse(FailureKind::Unreachable));
    const auto race = co_await (store_handshake(connection, shaken) || sleep_for_ms(kHandshakeLimitMs));
    if (race.index() == 1 || !*shaken) {
      connection->abandon();
      co_return refuse(FailureKind::Unreachable);
    }
    if (rendezvous::finish_rendezvous(*transport, account.account_id, account.endpoint_id, *connection)) continue;
    const std::string protocol = connection->protocol();
    if (protocol == kSharedProtocol) {
      auto live = std::make_shared<LiveTask>(tasks);
      asio::co_spawn(asio::make_strand(co_await asio::this_coro::executor),
                     serve_shared(transport, account, std::move(connection), std::move(live)), asio::detached);
      continue;
    }
    if (protocol != kDirectProtocol) {
      connection->close(0, kUnknownProtocolReason);
      continue;
    }
    auto proven = co_await direct_path(transport, std::move(account), connection);
    if (!proven) connection->close(0, kAuthorizationRequiredReason);
    co_return proven;
  }
}

}  // namespace

asio::awaitable<core::Expected<std::string, FailureKind>> read_introduction_id(std::shared_ptr<quic::Connection> connection) {
  auto stream = co_await connection->accept_uni();
  if (!stream) co_return refuse(FailureKind::Closed);
  auto bytes = co_await connection->read_to_end(*stream, kIntroductionIdBytes);
  if (!bytes) co_return refuse(FailureKind::Protocol);
  std::string text(bytes->begin(), bytes->end());
  if (!core::text::is_valid_utf8(text)) co_return refuse(FailureKind::Protocol);
  co_return text;
}

asio::awaitable<void> accept_incoming(AcceptContext context) {
  auto tasks = std::make_shared<ConnectionTasks>(context.route);
  while (context.current()) {
    auto proven = co_await accept_next(context.transport, context.account, tasks);
    if (proven) {
      context.route(std::move(*proven));
      continue;
    }
    co_await sleep_for_ms(kAcceptPauseMs);
  }
  co_await wait_for_connection_tasks(*tasks);
}

}  // namespace quadrel::lib
