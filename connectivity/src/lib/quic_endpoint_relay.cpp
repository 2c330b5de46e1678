// The endpoint's relay set: each relay's registration at its relay server,
// kept on the strand, and the peers reached through the relays under
// stand-in addresses.
#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "lib/clock_wait.h"
#include "lib/quic_endpoint_core.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "url/url.h"

namespace quadrel::lib::quic {

namespace {

// A relay of the relay set says hello every second until the relay server
// confirms the registration, then renews it every 5 s; it counts as
// connected until 15 s pass without a confirmation (a relay server keeps a
// registration longer than that).
constexpr std::int64_t kRelayRetryMs = 1000;
constexpr std::int64_t kRelayRenewMs = 5000;
constexpr std::int64_t kRelayLapseMs = 15000;
// Peers reached through a relay are known to the QUIC library under
// stand-in addresses that no socket sends from: 240.0.0.0/4 on an IPv4
// socket, 100::/64 (discard only) on an IPv6 one.
constexpr std::size_t kMaxRelayedPeers = 4096;

asio::ip::udp::endpoint stand_in(bool v4, std::uint32_t index) {
  if (v4) return {asio::ip::address_v4(0xF0000000U | index), 1};
  asio::ip::address_v6::bytes_type bytes{};
  bytes[0] = 0x01;
  for (int i = 0; i < 4; ++i) bytes[15 - i] = static_cast<std::uint8_t>(index >> (8 * i));
  return {asio::ip::address_v6(bytes), 1};
}

}  // namespace

bool is_stand_in(const asio::ip::udp::endpoint& address) {
  if (address.address().is_v4()) return (address.address().to_v4().to_uint() >> 28) == 0xF;
  const auto bytes = address.address().to_v6().to_bytes();
  return bytes[0] == 0x01 && std::all_of(bytes.begin() + 1, bytes.begin() + 8, [](std::uint8_t b) { return b == 0; });
}

void EndpointCore::add_relay(std::shared_ptr<const std::string> url) {
  std::uint64_t serial = 0;
  {
    const std::lock_guard lock(mutex);
    if (closed || relay_links_.count(*url) != 0) return;
    serial = ++relay_serial_;
    RelayLink link;
    link.url = url;
    link.serial = serial;
    relay_links_.emplace(*url, std::move(link));
    relays.update([&](std::vector<RelayEntry>& entries) { entries.push_back(RelayEntry{RelayState::Disconnected, url}); });
  }
  asio::co_spawn(strand_, run_relay_link(shared_from_this(), std::move(url), serial), asio::detached);
}

void EndpointCore::remove_relay(const std::string& url) {
  const std::lock_guard lock(mutex);
  relay_links_.erase(url);
  relays.update([&](std::vector<RelayEntry>& entries) {
    std::erase_if(entries, [&](const RelayEntry& e) { return *e.url == url; });
  });
}

std::optional<asio::ip::udp::endpoint> EndpointCore::relayed_path(const std::string& relay, const EndpointId& peer) {
  const std::lock_guard lock(mutex);
  if (relay_links_.count(relay) == 0) return std::nullopt;
  return relayed_address(relay, peer);
}

EndpointCore::RelayLink* EndpointCore::link_of(const std::string& url, std::uint64_t serial) {
  const auto found = relay_links_.find(url);
  return found == relay_links_.end() || found->second.serial != serial ? nullptr : &found->second;
}

void EndpointCore::show_relay_state(const RelayLink& link) {
  const RelayState state = link.connected ? RelayState::Connected : RelayState::Disconnected;
  relays.update([&](std::vector<RelayEntry>& entries) {
    for (auto& entry : entries) {
      if (*entry.url == *link.url) entry.state = state;
    }
  });
}

std::optional<asio::ip::udp::endpoint> EndpointCore::relayed_address(const std::string& relay, const EndpointId& peer) {
  auto key = std::make_pair(relay, peer);
  if (const auto found = relayed_addresses_.find(key); found != relayed_addresses_.end()) return found->second;
  if (relayed_addresses_.size() >= kMaxRelayedPeers) return std::nullopt;
  const auto address = stand_in(local_.address().is_v4(), static_cast<std::uint32_t>(relayed_addresses_.size() + 1));
  relayed_addresses_.emplace(std::move(key), address);
  relayed_peers_.emplace(address, RelayedPeer{relay, peer});
  return address;
}

bool EndpointCore::take_relayed(const std::uint8_t*& data, std::size_t& size, asio::ip::udp::endpoint& from) {
  RelayLink* link = nullptr;
  for (auto& [url, candidate] : relay_links_) {
    if (candidate.server && same_socket_address(*candidate.server, from)) link = &candidate;
  }
  if (link == nullptr) return true;
  const auto message = relay_wire::parse(std::span(data, size));
  if (!message) return false;
  switch (message->kind) {
    case relay_wire::Kind::Challenge: {
      if (link->transaction != message->transaction) return false;
      link->signed_nonce = message->nonce;
      const auto text = relay_wire::registration_text(id_, message->nonce);
      relay_wire::Signature signature{};
      crypto_sign_detached(signature.data(), nullptr, text.data(), text.size(), signing_key_.data());
      const auto answer = relay_wire::register_message(id_, message->nonce, signature);
      send_datagram(answer.data(), answer.size(), *link->server);
      return false;
    }
    case relay_wire::Kind::Registered:
      if (message->id != id_ || link->transaction != message->transaction || link->signed_nonce != message->nonce) {
        return false;
      }
      link->confirmed_ms = core::platform::monotonic_ms();
      if (!link->connected) {
        link->connected = true;
        show_relay_state(*link);
      }
      return false;
    case relay_wire::Kind::Deliver: {
      const auto address = relayed_address(*link->url, message->id);
      if (!address) return false;
      data = message->payload.data();
      size = message->payload.size();
      from = *address;
      return true;
    }
    default:
      return false;
  }
}

void EndpointCore::tend_relay(RelayLink& link, std::int64_t now_ms) {
  if (link.connected && now_ms - link.confirmed_ms >= kRelayLapseMs) {
    link.connected = false;
    show_relay_state(link);
  }
  const std::int64_t every = link.connected ? kRelayRenewMs : kRelayRetryMs;
  if (link.hello_sent && now_ms - link.hello_ms < every) return;
  relay_wire::Transaction transaction{};
  if (!core::platform::random_bytes(transaction)) return;
  link.transaction = transaction;
  link.signed_nonce.reset();
  const auto message = relay_wire::hello(id_, transaction);
  send_datagram(message.data(), message.size(), *link.server);
  link.hello_ms = now_ms;
  link.hello_sent = true;
}

asio::awaitable<std::optional<asio::ip::udp::endpoint>> EndpointCore::find_relay_server(std::string url, bool v4) {
  const auto parsed = core::url::parse(url);
  if (!parsed || parsed->scheme != core::url::Scheme::Https) co_return std::nullopt;
  const std::uint16_t port = parsed->effective_port();
  asio::error_code failed;
  const auto literal = asio::ip::make_address(parsed->host, failed);
  if (!failed) {
    if (literal.is_v4() != v4) co_return std::nullopt;
    co_return asio::ip::udp::endpoint(literal, port);
  }
  asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
  const auto found = co_await resolver.async_resolve(v4 ? asio::ip::udp::v4() : asio::ip::udp::v6(), parsed->host,
                                                     std::to_string(port),
                                                     asio::redirect_error(asio::use_awaitable, failed));
  if (failed || found.empty()) co_return std::nullopt;
  co_return found.begin()->endpoint();
}

asio::awaitable<void> EndpointCore::run_relay_link(std::shared_ptr<EndpointCore> self,
                                                   std::shared_ptr<const std::string> url, std::uint64_t serial) {
  const bool v4 = self->local_.address().is_v4();
  for (;;) {
    bool look_up = false;
    {
      const std::lock_guard lock(self->mutex);
      RelayLink* link = self->link_of(*url, serial);
      if (self->closed || link == nullptr) co_return;
      const std::int64_t now_ms = core::platform::monotonic_ms();
      if (link->server) {
        self->tend_relay(*link, now_ms);
      } else if (!link->hello_sent || now_ms - link->hello_ms >= kRelayRetryMs) {
        link->hello_ms = now_ms;
        link->hello_sent = true;
        look_up = true;
      }
    }
    if (look_up) {
      const auto server = co_await find_relay_server(*url, v4);
      const std::lock_guard lock(self->mutex);
      RelayLink* link = self->link_of(*url, serial);
      if (link != nullptr && server) {
        link->server = server;
        link->hello_sent = false;
        continue;
      }
    }
    co_await sleep_one_slice();
  }
}

}  // namespace quadrel::lib::quic
