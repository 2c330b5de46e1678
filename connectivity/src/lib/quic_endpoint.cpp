/*
 * Binds an endpoint, accepts and dials connections on it, and lists the addresses peers could
 * reach. The endpoint is a thin handle over a shared core, to which dials, network changes and
 * shutdown are passed as scheduled work. A connect starts one detached dial per address and lets
 * them race; they report through a shared record, and the first completed handshake wins. Waiting
 * calls note a watch's version before they check or schedule anything, so a change in between
 * still wakes them.
 */
#include "lib/quic_endpoint.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <ifaddrs.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "lib/quic_endpoint_core.h"
#include "text/secure.h"

namespace quadrel::lib::quic {

namespace {

bool reaches_peers(const asio::ip::address& address) {
  if (address.is_loopback() || address.is_unspecified() || address.is_multicast()) return false;
  if (address.is_v6()) return !address.to_v6().is_link_local();
  return (address.to_v4().to_uint() >> 16) != 0xA9FE;  // 169.254.0.0/16
}

}  // namespace

Endpoint::Endpoint(std::shared_ptr<EndpointCore> core) : core_(std::move(core)) {}

// A destructor cannot wait, so the shutdown gets a watch that nobody awaits and goes on without
// this object.
Endpoint::~Endpoint() {
  if (!is_closed()) core_->schedule_shutdown(std::make_shared<Watch<bool>>(false));
}

core::Expected<std::shared_ptr<Endpoint>, FailureKind> Endpoint::bind(asio::any_io_executor executor,
                                                                      EndpointConfig config) {
  auto core = std::make_shared<EndpointCore>(std::move(executor), config);
  core::text::wipe(config.secret_key.data(), config.secret_key.size());
  if (auto started = core->start(); !started) return refuse(started.error());
  return std::shared_ptr<Endpoint>(new Endpoint(std::move(core)));
}

const EndpointId& Endpoint::id() const { return core_->id(); }
asio::ip::udp::endpoint Endpoint::local_address() const { return core_->local(); }

bool Endpoint::is_closed() const {
  const std::lock_guard lock(core_->mutex);
  return core_->closed;
}

asio::awaitable<core::Expected<std::shared_ptr<Connection>, FailureKind>> Endpoint::accept() {
  // Its own hold on the core: the endpoint may go once it is closed, while
  // the accept still wakes to hear of the close.
  const std::shared_ptr<EndpointCore> core = core_;
  for (;;) {
    const std::uint64_t seen = core->accepts.version();
    {
      const std::lock_guard lock(core->mutex);
      if (core->closed) co_return refuse(FailureKind::Closed);
      if (!core->accepted.empty()) {
        auto state = std::move(core->accepted.front());
        core->accepted.pop_front();
        co_return std::make_shared<Connection>(core, std::move(state));
      }
    }
    co_await core->accepts.changed(seen);
  }
}

// The dials of one connect, one per path, racing for the first completed
// handshake. (Outside the anonymous namespace: the dials' frames hold it.)
struct DialRace {
  // Only the version matters here; the value set is always 0.
  Watch<std::uint64_t> changes{0};
  std::mutex mutex;  // the fields below
  std::vector<std::shared_ptr<Connection>> dialling;
  std::shared_ptr<Connection> winner;
  // Dials that have not yet reported.
  std::size_t running = 0;
  bool identity_refused = false;
  bool abandoned = false;  // the connect ended; a later winner is closed
};

namespace {

// Runs one path of the race: has the core start the connection, waits for its handshake, then
// reports the outcome. It owns its arguments and shares the race record, since it may outlive the
// connect that started it.
asio::awaitable<void> dial_path(std::shared_ptr<EndpointCore> core, EndpointId peer, asio::ip::udp::endpoint address,
                                std::string protocol, std::optional<TransportSettings> transport,
                                std::shared_ptr<DialRace> race) {
  using Slot = Watch<std::optional<std::shared_ptr<ConnectionState>>>;
  auto slot = std::make_shared<Slot>();
  const std::uint64_t seen = slot->version();
  core->schedule_dial(peer, address, std::move(protocol), transport, slot);
  co_await slot->changed(seen);
  auto state = slot->value();
  std::shared_ptr<Connection> connection;
  Outcome shaken = refuse(FailureKind::Unreachable);
  // Both levels are checked: the slot may hold no value, or a null state. Either leaves the
  // outcome at unreachable.
  if (state && *state) {
    connection = std::make_shared<Connection>(core, std::move(*state));
    {
      const std::lock_guard lock(race->mutex);
      race->dialling.push_back(connection);
    }
    shaken = co_await connection->handshake();
  }
  bool won = false;
  {
    const std::lock_guard lock(race->mutex);
    // The winner is recorded in the same locked section that lowers the running count, so the
    // connect can never see zero dials left and miss a success.
    if (shaken && !race->winner && !race->abandoned) {
      race->winner = connection;
      won = true;
    } else if (!shaken && shaken.error() == FailureKind::Identity) {
      race->identity_refused = true;
    }
    --race->running;
  }
  // Covers a handshake that finishes second and one that finishes after the connect has ended. The
  // latter may have joined the list too late for RaceCloser to see it.
  if (connection && !won) connection->close(0, "");
  race->changes.set(0);
}

// Closes every dial but the one taken, also when the connect ends early.
struct RaceCloser {
  std::shared_ptr<DialRace> race;
  std::shared_ptr<Connection> taken;
  ~RaceCloser() {
    std::vector<std::shared_ptr<Connection>> others;
    {
      const std::lock_guard lock(race->mutex);
      // Set under the lock that guards the list copy, so no dial can win from here on. The closes
      // then run without the lock.
      race->abandoned = true;
      others = race->dialling;
    }
    for (const auto& connection : others) {
      if (connection != taken) connection->close(0, "");
    }
  }
};

}  // namespace

asio::awaitable<core::Expected<std::shared_ptr<Connection>, FailureKind>> Endpoint::connect(
    EndpointId peer, std::vector<asio::ip::udp::endpoint> addresses, std::string protocol,
    std::optional<TransportSettings> transport, std::optional<std::string> relay) {
  if (relay) {
    if (auto through = core_->relayed_path(*relay, peer)) addresses.push_back(*through);
  }
  auto race = std::make_shared<DialRace>();
  // The full count is set before any dial starts; counting up one by one could let an early
  // failure bring it to zero while others were still to come. With no addresses it is zero at once
  // and the connect answers unreachable.
  race->running = addresses.size();
  RaceCloser closer{race, nullptr};
  const auto executor = co_await asio::this_coro::executor;
  for (const auto& address : addresses) {
    asio::co_spawn(executor, dial_path(core_, peer, address, protocol, transport, race), asio::detached);
  }
  for (;;) {
    const std::uint64_t seen = race->changes.version();
    {
      const std::lock_guard lock(race->mutex);
      if (race->winner) {
        // Tells the closer which connection to spare; otherwise its destructor would close the one
        // being returned.
        closer.taken = race->winner;
        co_return race->winner;
      }
      // One identity refusal outweighs the other failures: with one path refused and two
      // unreachable, the answer is identity.
      if (race->running == 0) co_return refuse(race->identity_refused ? FailureKind::Identity : FailureKind::Unreachable);
    }
    co_await race->changes.changed(seen);
  }
}

std::vector<asio::ip::udp::endpoint> Endpoint::bound_addresses() const { return {core_->local()}; }

// A socket bound to one address has just that one. A wildcard socket is expanded into the
// addresses of the machine's interfaces, without duplicates; a failed query gives an empty list.
std::vector<asio::ip::udp::endpoint> Endpoint::direct_addresses() const {
  const asio::ip::udp::endpoint local = core_->local();
  if (!local.address().is_unspecified()) return {local};
  std::vector<asio::ip::udp::endpoint> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  const int family = local.data()->sa_family;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface entry may have no address at all, so null is tested before the family is read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != family) continue;
    asio::ip::udp::endpoint address;
    const std::size_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    std::memcpy(address.data(), entry->ifa_addr, size);
    address.resize(size);
    address.port(local.port());
    if (!reaches_peers(address.address())) continue;
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  // The entries belong to this list, so it is freed only after the loop has copied what it needs.
  freeifaddrs(list);
  return out;
}

asio::awaitable<void> Endpoint::add_relay(std::shared_ptr<const std::string> url) {
  if (url && !is_closed()) core_->add_relay(std::move(url));
  co_return;
}

asio::awaitable<void> Endpoint::remove_relay(std::shared_ptr<const std::string> url) {
  if (url) core_->remove_relay(*url);
  co_return;
}

Watch<std::vector<RelayEntry>>& Endpoint::relays() { return core_->relays; }

void Endpoint::notify_network_change() { core_->schedule_network_change(); }

// The version is noted before the shutdown is scheduled, so one that completes at once is still
// noticed.
asio::awaitable<void> Endpoint::close() {
  auto done = std::make_shared<Watch<bool>>(false);
  const std::uint64_t seen = done->version();
  core_->schedule_shutdown(done);
  co_await done->changed(seen);
}

}  // namespace quadrel::lib::quic
