#include "stun.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include <netdb.h>
#include <sys/socket.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "client_dns.h"
#include "lib/clock_wait.h"
#include "lib/one_shot.h"
#include "platform/clock.h"

namespace quadrel::stun {

namespace {

bool probe_worthy(const asio::ip::address& address) { return !address.is_unspecified() && !address.is_multicast(); }

// The blocking lookups' workers, for the whole process; a lookup that
// outlives its deadline keeps its worker until it returns.
asio::thread_pool& lookup_workers() {
  static asio::thread_pool pool(4);
  return pool;
}

using Lookup = lib::OneShotSender<std::vector<asio::ip::udp::endpoint>>;

void run_lookup(SystemResolver resolver, std::string host, std::uint16_t port, std::shared_ptr<Lookup> reply) {
  reply->send(resolver(host, port));
}

asio::awaitable<std::vector<asio::ip::udp::endpoint>> system_lookup(SystemResolver resolver, std::string host,
                                                                    std::uint16_t port, std::int64_t deadline_ms) {
  using namespace asio::experimental::awaitable_operators;
  auto channel = lib::one_shot<std::vector<asio::ip::udp::endpoint>>();
  lib::OneShotReceiver<std::vector<asio::ip::udp::endpoint>> receiver = std::move(channel.second);
  auto sender = std::make_shared<Lookup>(std::move(channel.first));
  asio::post(lookup_workers(), std::bind(run_lookup, std::move(resolver), std::move(host), port, std::move(sender)));
  static_cast<void>(co_await (receiver.wake() || lib::sleep_until_ms(deadline_ms)));
  if (!receiver.ready()) co_return std::vector<asio::ip::udp::endpoint>{};
  co_return receiver.take().value_or(std::vector<asio::ip::udp::endpoint>{});
}

asio::awaitable<std::optional<client_dns::Answer>> fallback_lookup(std::shared_ptr<http::Client> client,
                                                                   core::url::Url resolver, std::string name,
                                                                   std::int64_t deadline_ms) {
  using namespace asio::experimental::awaitable_operators;
  auto raced = co_await (client_dns::resolve(std::move(client), std::move(resolver), std::move(name)) ||
                         lib::sleep_until_ms(deadline_ms));
  if (raced.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(raced));
}

bool is_fallback_host(const std::vector<std::string>& hosts, const std::string& name) {
  for (const auto& host : hosts) {
    if (client_dns::normalize_name(host) == name) return true;
  }
  return false;
}

}  // namespace

std::vector<asio::ip::udp::endpoint> usable_server_addresses(const std::vector<asio::ip::udp::endpoint>& resolved) {
  std::vector<asio::ip::udp::endpoint> out;
  const std::size_t considered = std::min(resolved.size(), kMaxServerAddresses);
  for (std::size_t i = 0; i < considered; ++i) {
    if (probe_worthy(resolved[i].address())) out.push_back(resolved[i]);
  }
  return out;
}

std::vector<asio::ip::udp::endpoint> system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::vector<asio::ip::udp::endpoint> out;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return out;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    asio::ip::udp::endpoint address;
    std::memcpy(address.data(), entry->ai_addr, entry->ai_addrlen);
    address.resize(entry->ai_addrlen);
    out.push_back(address);
  }
  freeaddrinfo(list);
  return out;
}

HostResolution default_host_resolution(asio::any_io_executor executor) {
  HostResolution resolution;
  if (const core::url::Url* url = client_dns::resolver_url()) {
    resolution.doh_client = client_dns::resolver_client(std::move(executor));
    resolution.doh_resolver = *url;
  }
  return resolution;
}

asio::awaitable<std::vector<asio::ip::udp::endpoint>> resolve_server(HostResolution resolution, std::string host,
                                                                     std::uint16_t port,
                                                                     std::vector<std::string> fallback_hosts) {
  const std::int64_t system_deadline = core::platform::monotonic_ms() + kSystemLookupMs;
  auto found = usable_server_addresses(co_await system_lookup(resolution.system, host, port, system_deadline));
  if (!found.empty()) co_return found;

  const std::string name = client_dns::normalize_name(host);
  if (!is_fallback_host(fallback_hosts, name)) co_return found;
  std::optional<std::vector<asio::ip::address>> addresses = client_dns::cache_lookup(name, core::platform::monotonic_ms());
  if (!addresses && resolution.doh_client && resolution.doh_resolver) {
    const std::int64_t deadline = core::platform::monotonic_ms() + kFallbackLookupMs;
    auto answer = co_await fallback_lookup(resolution.doh_client, *resolution.doh_resolver, name, deadline);
    if (answer) {
      client_dns::cache_store(name, answer->addresses, answer->ttl_seconds, core::platform::monotonic_ms());
      addresses = std::move(answer->addresses);
    }
  }
  if (!addresses) co_return found;
  std::vector<asio::ip::udp::endpoint> paired;
  for (const auto& address : *addresses) paired.emplace_back(address, port);
  co_return usable_server_addresses(paired);
}

}  // namespace quadrel::stun
