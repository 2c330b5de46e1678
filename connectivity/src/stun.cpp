/*
 * Resolves STUN server hosts, builds Binding requests, checks the replies and keeps the public
 * addresses they report. A host goes to the blocking system resolver on a worker thread, and DNS
 * over HTTPS follows only for configured hosts when the first gives nothing usable. A request's
 * transaction id must come back in its reply before the reported address is accepted. Observations
 * live in a StunProbeState behind its mutex, each tied to the local addresses and the two clock
 * readings it was made with. A caller takes local_addresses before a check and hands that same
 * list to record_probe after it; observed_addresses then returns what still holds.
 */
#include "stun.h"

#include <algorithm>
#include <cstdlib>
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
#include "platform/random.h"

namespace quadrel::stun {

namespace {

// Private and loopback servers pass here; what a loopback server may report is decided later, in
// check_binding_response.
bool probe_worthy(const asio::ip::address& address) { return !address.is_unspecified() && !address.is_multicast(); }

// The blocking lookups' workers, for the whole process; a lookup that
// outlives its deadline keeps its worker until it returns. Never joined: the
// process must not wait at exit for a lookup that hangs.
asio::thread_pool& lookup_workers() {
  // With four workers, a fifth lookup queues until one returns, and its deadline keeps running
  // meanwhile. The pool is allocated and never deleted because a thread_pool's destructor joins
  // its threads.
  static auto* pool = new asio::thread_pool(4);
  return *pool;
}

using Lookup = lib::OneShotSender<std::vector<asio::ip::udp::endpoint>>;

// Runs on a worker and may finish after the waiting coroutine has given up. The shared pointer
// keeps the sender alive until then, so a late reply still has somewhere to go.
void run_lookup(SystemResolver resolver, std::string host, std::uint16_t port, std::shared_ptr<Lookup> reply) {
  reply->send(resolver(host, port));
}

// Turns the blocking resolver into an awaitable with a deadline. The deadline is an absolute
// monotonic time, so time spent queued for a worker counts against it.
asio::awaitable<std::vector<asio::ip::udp::endpoint>> system_lookup(SystemResolver resolver, std::string host,
                                                                    std::uint16_t port, std::int64_t deadline_ms) {
  using namespace asio::experimental::awaitable_operators;
  auto channel = lib::one_shot<std::vector<asio::ip::udp::endpoint>>();
  lib::OneShotReceiver<std::vector<asio::ip::udp::endpoint>> receiver = std::move(channel.second);
  auto sender = std::make_shared<Lookup>(std::move(channel.first));
  asio::post(lookup_workers(), std::bind(run_lookup, std::move(resolver), std::move(host), port, std::move(sender)));
  // Which side won is ignored, because the receiver's own state decides below: a reply that lands
  // together with the timer is still used.
  static_cast<void>(co_await (receiver.wake() || lib::sleep_until_ms(deadline_ms)));
  if (!receiver.ready()) co_return std::vector<asio::ip::udp::endpoint>{};
  co_return receiver.take().value_or(std::vector<asio::ip::udp::endpoint>{});
}

// Races the DNS-over-HTTPS query against the deadline; whichever finishes first cancels the other.
// Null means that time ran out or that the query itself gave no answer.
asio::awaitable<std::optional<client_dns::Answer>> fallback_lookup(std::shared_ptr<http::Client> client,
                                                                   core::url::Url resolver, std::string name,
                                                                   std::int64_t deadline_ms) {
  using namespace asio::experimental::awaitable_operators;
  auto raced = co_await (client_dns::resolve(std::move(client), std::move(resolver), std::move(name)) ||
                         lib::sleep_until_ms(deadline_ms));
  // Index 0 is the query and index 1 the timer.
  if (raced.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(raced));
}

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::uint16_t kFingerprint = 0x8028;
constexpr std::uint32_t kFingerprintXor = 0x5354554E;

// Both readers assemble big-endian values byte by byte, so the data needs no alignment, but the
// caller must have checked that 2 or 4 bytes are there.
std::uint16_t read16(const std::uint8_t* at) { return static_cast<std::uint16_t>((at[0] << 8) | at[1]); }
std::uint32_t read32(const std::uint8_t* at) { return (std::uint32_t{read16(at)} << 16) | read16(at + 2); }

void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// An IPv4-mapped IPv6 address as the IPv4 address it maps.
asio::ip::address unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

bool usable_v4(const asio::ip::address_v4& address, bool loopback_server) {
  const std::uint32_t bits = address.to_uint();
  if ((bits >> 28) >= 0xF || (bits >> 16) == 0xA9FE || bits == 0 || (bits >> 28) == 0xE) return false;
  if ((bits >> 24) == 127) return loopback_server;
  return true;
}

bool usable_v6(const asio::ip::address_v6& address, bool loopback_server) {
  const auto bytes = address.to_bytes();
  if (address.is_loopback()) return loopback_server;
  if (address.is_unspecified() || bytes[0] == 0xFF) return false;
  // Accepts 2000::/3, fc00::/7 and fec0::/10. Link-local fe80::/10 fails: its second byte masked
  // with 0xC0 gives 0x80, not 0xC0.
  return (bytes[0] & 0xE0) == 0x20 || (bytes[0] & 0xFE) == 0xFC || (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0xC0);
}

// The XOR-MAPPED-ADDRESS value's address; false when malformed.
bool read_xor_mapped(const std::uint8_t* value, std::size_t size, const std::uint8_t* header,
                     asio::ip::udp::endpoint& out) {
  if (size < 4) return false;
  const auto port = static_cast<std::uint16_t>(read16(value + 2) ^ (kMagicCookie >> 16));
  if (value[1] == 0x01 && size == 8) {
    out = asio::ip::udp::endpoint(asio::ip::address_v4(read32(value + 4) ^ kMagicCookie), port);
    return true;
  }
  if (value[1] == 0x02 && size == 20) {
    asio::ip::address_v6::bytes_type bytes{};
    // The 16 bytes of key are header bytes 4 to 19: the cookie followed by the transaction id.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(value[4 + i] ^ header[4 + i]);
    out = asio::ip::udp::endpoint(asio::ip::address_v6(bytes), port);
    return true;
  }
  return false;
}

// A fixed total order over socket addresses: family, then the address,
// port, and for IPv6 flow information and scope, as the socket stores them.
std::string order_key(const asio::ip::udp::endpoint& address) {
  // The key is made of raw bytes in a fixed layout per family, so equal keys mean equal addresses.
  // It serves sorting and equality only and is not meant to be read back.
  std::string key(1, static_cast<char>(address.data()->sa_family));
  if (address.data()->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address.data());
    key.append(reinterpret_cast<const char*>(&v4->sin_addr), sizeof(v4->sin_addr));
    key.append(reinterpret_cast<const char*>(&v4->sin_port), sizeof(v4->sin_port));
  } else {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address.data());
    key.append(reinterpret_cast<const char*>(&v6->sin6_addr), sizeof(v6->sin6_addr));
    key.append(reinterpret_cast<const char*>(&v6->sin6_port), sizeof(v6->sin6_port));
    key.append(reinterpret_cast<const char*>(&v6->sin6_flowinfo), sizeof(v6->sin6_flowinfo));
    key.append(reinterpret_cast<const char*>(&v6->sin6_scope_id), sizeof(v6->sin6_scope_id));
  }
  return key;
}

// Compares position by position, so both lists must be in the same order; local_addresses provides
// that by sorting.
bool same_addresses(const std::vector<asio::ip::udp::endpoint>& a, const std::vector<asio::ip::udp::endpoint>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (order_key(a[i]) != order_key(b[i])) return false;
  }
  return true;
}

// An observation holds only while all three tests pass: age, local addresses and clock agreement.
// Exactly 20000 ms is already too old.
bool is_current(const StunObservation& observation, const std::vector<asio::ip::udp::endpoint>& present,
                std::int64_t now_ms, std::int64_t now_wall_ms) {
  const std::int64_t passed = now_ms - observation.observed_at_ms;
  if (passed >= kObservationLifetimeMs || !same_addresses(observation.local_addresses, present)) return false;
  if (now_wall_ms < observation.observed_wall_ms) return false;
  const std::int64_t wall_passed = now_wall_ms - observation.observed_wall_ms;
  // Both clocks should have moved by about the same amount. With 5000 ms monotonic, 5800 ms of
  // system time passes (800 apart) and 6500 ms does not (1500 apart). This catches a changed
  // system clock, and a sleep during which the monotonic clock stood still.
  return std::abs(wall_passed - passed) <= kMaxClockDriftMs;
}

// Only the configured hosts are normalized here; `name` must already be.
bool is_fallback_host(const std::vector<std::string>& hosts, const std::string& name) {
  for (const auto& host : hosts) {
    if (client_dns::normalize_name(host) == name) return true;
  }
  return false;
}

}  // namespace

// The returned host is a view into `url`, so the caller must keep that text alive as long as the
// result. "stun:stun.example.org:3479" gives host "stun.example.org" and port 3479.
std::optional<ServerAddress> parse_server_url(std::string_view url) {
  constexpr std::string_view kScheme = "stun:";
  if (url.size() < 5 || url.size() > 270 || !url.starts_with(kScheme)) return std::nullopt;
  const std::string_view authority = url.substr(kScheme.size());
  ServerAddress out;
  std::string_view host = authority;
  if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    const std::string_view port = authority.substr(colon + 1);
    // Refusing a leading zero also rules out port 0, and the limit of five digits keeps the value
    // at 99999 or less, so the sum below can't overflow.
    if (port.empty() || port.size() > 5 || port[0] == '0') return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(value);
  }
  if (host.empty() || host.size() > 253) return std::nullopt;
  std::size_t labels = 0;
  std::string_view last;
  // Walks the labels between dots. A leading, doubled or trailing dot yields an empty label and
  // fails the whole URL.
  for (std::size_t start = 0;;) {
    const auto dot = host.find('.', start);
    const std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return std::nullopt;
    for (const char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return std::nullopt;
    }
    ++labels;
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels < 2 || last.size() < 2) return std::nullopt;
  for (const char c : last) {
    if (c < 'a' || c > 'z') return std::nullopt;
  }
  out.host = host;
  return out;
}

std::optional<BindingRequest> binding_request() {
  std::array<std::uint8_t, 16> uuid{};
  if (!core::platform::random_bytes(uuid)) return std::nullopt;
  // Sets the version 4 and variant bits. Both bytes lie within the 12 that are copied, so 90 of
  // the transaction id's 96 bits are random.
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
  BindingRequest request;
  std::copy_n(uuid.begin(), request.transaction.size(), request.transaction.begin());
  put16(request.bytes, kBindingRequest);
  // The length field counts the bytes after the header, and there are none.
  put16(request.bytes, 0);
  put16(request.bytes, static_cast<std::uint16_t>(kMagicCookie >> 16));
  put16(request.bytes, static_cast<std::uint16_t>(kMagicCookie));
  request.bytes.insert(request.bytes.end(), request.transaction.begin(), request.transaction.end());
  if (request.bytes.size() != kHeaderBytes) return std::nullopt;
  return request;
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0xFFFFFFFFU;
  for (const std::uint8_t byte : bytes) {
    crc ^= byte;
    // Bitwise reflected CRC-32. The expression 0 - (crc & 1) is all ones when the low bit is set
    // and zero otherwise, which applies the polynomial without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
  }
  return ~crc;
}

std::optional<asio::ip::udp::endpoint> check_binding_response(std::span<const std::uint8_t> reply,
                                                              const TransactionId& transaction,
                                                              const asio::ip::udp::endpoint& server) {
  const std::size_t size = reply.size();
  const std::uint8_t* data = reply.data();
  // The size test comes first because the reads after it need a full header. The length field must
  // match the datagram exactly, so neither truncated messages nor trailing bytes pass.
  if (size < kHeaderBytes || size > kMaxMessageBytes || (data[0] & 0xC0) != 0 || read16(data + 2) != size - kHeaderBytes ||
      size % 4 != 0 || read32(data + 4) != kMagicCookie) {
    return std::nullopt;
  }
  if (read16(data) != kBindingSuccess || !std::equal(transaction.begin(), transaction.end(), data + 8)) {
    return std::nullopt;
  }
  std::size_t mapped_at = 0;  // the first XOR-MAPPED-ADDRESS, 0 for none
  std::size_t mapped_length = 0;
  for (std::size_t at = kHeaderBytes; at < size;) {
    if (size - at < 4) return std::nullopt;
    const std::uint16_t type = read16(data + at);
    const std::size_t length = read16(data + at + 2);
    // Values are padded to 4 bytes: length 5 occupies 8, length 4 stays 4. The check below uses
    // the padded size, so `at` never passes `size` and the subtractions can't wrap.
    const std::size_t padded = (length + 3) / 4 * 4;
    if (size - at - 4 < padded) return std::nullopt;
    if (type == kFingerprint) {
      // The last attribute, over everything before it.
      if (length != 4 || at + 8 != size) return std::nullopt;
      if ((crc32(reply.first(at)) ^ kFingerprintXor) != read32(data + at + 4)) return std::nullopt;
    } else if (type == kXorMappedAddress && mapped_at == 0) {
      mapped_at = at + 4;
      mapped_length = length;
    }
    at += 4 + padded;
  }
  asio::ip::udp::endpoint mapped;
  if (mapped_at == 0 || !read_xor_mapped(data + mapped_at, mapped_length, data, mapped) || mapped.port() == 0) {
    return std::nullopt;
  }
  // Both addresses are reduced before their families are compared, so an IPv4 server reached
  // through a mapped address can still report an IPv4 result.
  const asio::ip::address result = unmapped(mapped.address());
  const asio::ip::address from = unmapped(server.address());
  const bool loopback_server = from.is_loopback();
  if (result.is_v4()) {
    if (!from.is_v4() || !usable_v4(result.to_v4(), loopback_server)) return std::nullopt;
  } else if (!from.is_v6() || !usable_v6(result.to_v6(), loopback_server)) {
    return std::nullopt;
  }
  return asio::ip::udp::endpoint(result, mapped.port());
}

std::vector<asio::ip::udp::endpoint> usable_server_addresses(const std::vector<asio::ip::udp::endpoint>& resolved) {
  std::vector<asio::ip::udp::endpoint> out;
  // The cap applies before the filter: if two of the first 16 are multicast, 14 remain and the
  // seventeenth isn't drawn in.
  const std::size_t considered = std::min(resolved.size(), kMaxServerAddresses);
  for (std::size_t i = 0; i < considered; ++i) {
    if (probe_worthy(resolved[i].address())) out.push_back(resolved[i]);
  }
  return out;
}

// Blocks for as long as the system resolver takes, so it belongs on a worker. A failed lookup
// gives an empty list, the same as a host without addresses.
std::vector<asio::ip::udp::endpoint> system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::vector<asio::ip::udp::endpoint> out;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return out;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    // order_key reads every family other than AF_INET as IPv6, so no other family may get into the
    // list.
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    asio::ip::udp::endpoint address;
    std::memcpy(address.data(), entry->ai_addr, entry->ai_addrlen);
    address.resize(entry->ai_addrlen);
    out.push_back(address);
  }
  freeaddrinfo(list);
  return out;
}

namespace {

std::mutex& resolver_seam_mutex() {
  static std::mutex mutex;
  return mutex;
}
SystemResolver& resolver_seam() {
  static auto* resolver = new SystemResolver();  // lives until the process ends
  return *resolver;
}

}  // namespace

ScopedSystemResolver::ScopedSystemResolver(SystemResolver resolver) {
  const std::lock_guard lock(resolver_seam_mutex());
  resolver_seam() = std::move(resolver);
}

// Empties the slot rather than restoring an earlier resolver, so with nested scopes the end of the
// inner one also ends the outer one's replacement.
ScopedSystemResolver::~ScopedSystemResolver() {
  const std::lock_guard lock(resolver_seam_mutex());
  resolver_seam() = nullptr;
}

HostResolution default_host_resolution(asio::any_io_executor executor) {
  HostResolution resolution;
  {
    const std::lock_guard lock(resolver_seam_mutex());
    // The resolver is copied under the lock, so a resolution already handed out keeps it after the
    // scope ends. An empty slot leaves the default system_resolve in place.
    if (resolver_seam()) resolution.system = resolver_seam();
  }
  if (const core::url::Url* url = client_dns::resolver_url()) {
    resolution.doh_client = client_dns::resolver_client(std::move(executor));
    resolution.doh_resolver = *url;
  }
  return resolution;
}

// The two stages run one after the other with separate time limits, 1200 and 3000 ms, so the worst
// case is about 4.2 seconds.
asio::awaitable<std::vector<asio::ip::udp::endpoint>> resolve_server(HostResolution resolution, std::string host,
                                                                     std::uint16_t port,
                                                                     std::vector<std::string> fallback_hosts) {
  const std::int64_t system_deadline = core::platform::monotonic_ms() + kSystemLookupMs;
  auto found = usable_server_addresses(co_await system_lookup(resolution.system, host, port, system_deadline));
  if (!found.empty()) co_return found;

  const std::string name = client_dns::normalize_name(host);
  if (!is_fallback_host(fallback_hosts, name)) co_return found;
  // A cached empty list counts as an answer: it prevents a new query and yields an empty result.
  // Only a missing entry leads to the query below.
  std::optional<std::vector<asio::ip::address>> addresses = client_dns::cache_lookup(name, core::platform::monotonic_ms());
  if (!addresses && resolution.doh_client && resolution.doh_resolver) {
    const std::int64_t deadline = core::platform::monotonic_ms() + kFallbackLookupMs;
    auto answer = co_await fallback_lookup(resolution.doh_client, *resolution.doh_resolver, name, deadline);
    if (answer) {
      // Stored before the addresses are moved out on the next line; an answer without addresses is
      // stored too.
      client_dns::cache_store(name, answer->addresses, answer->ttl_seconds, core::platform::monotonic_ms());
      addresses = std::move(answer->addresses);
    }
  }
  if (!addresses) co_return found;
  std::vector<asio::ip::udp::endpoint> paired;
  for (const auto& address : *addresses) paired.emplace_back(address, port);
  co_return usable_server_addresses(paired);
}

std::vector<asio::ip::udp::endpoint> local_addresses(StunProbeState& store) {
  std::vector<asio::ip::udp::endpoint> out = store.endpoint->bound_addresses();
  const auto direct = store.endpoint->direct_addresses();
  out.insert(out.end(), direct.begin(), direct.end());
  // Sorting brings duplicates together, which std::unique needs, and makes lists from different
  // moments comparable by position.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return order_key(a) < order_key(b); });
  out.erase(std::unique(out.begin(), out.end(), [](const auto& a, const auto& b) { return order_key(a) == order_key(b); }),
            out.end());
  return out;
}

void record_probe(StunProbeState& store, const std::vector<asio::ip::udp::endpoint>& observed,
                  const std::vector<asio::ip::udp::endpoint>& start_local_addresses) {
  // This runs before the lock below because reset_probe takes the same non-recursive mutex.
  if (!same_addresses(local_addresses(store), start_local_addresses)) {
    reset_probe(store);
    return;
  }
  const std::int64_t now_ms = core::platform::monotonic_ms();
  const std::int64_t now_wall_ms = core::platform::now_unix_ms();
  std::vector<StunObservation> kept;
  for (std::size_t i = 0; i < observed.size() && i < kMaxObservations; ++i) {
    // The kept entries share one pair of clock readings, so they expire together. An empty
    // `observed` replaces the old entries with nothing.
    kept.push_back(StunObservation{start_local_addresses, now_ms, observed[i], now_wall_ms});
  }
  const std::lock_guard lock(store.mutex);
  store.observations = std::move(kept);
}

void reset_probe(StunProbeState& store) {
  const std::lock_guard lock(store.mutex);
  store.observations.clear();
}

std::vector<asio::ip::udp::endpoint> observed_addresses(StunProbeState& store) {
  // The endpoint and the clocks are read before locking, so the mutex is held only for the work on
  // the list.
  const auto present = local_addresses(store);
  const std::int64_t now_ms = core::platform::monotonic_ms();
  const std::int64_t now_wall_ms = core::platform::now_unix_ms();
  const std::lock_guard lock(store.mutex);
  // Erasing makes expiry final: an observation dropped because the local addresses changed doesn't
  // come back when they change back.
  std::erase_if(store.observations,
                [&](const StunObservation& o) { return !is_current(o, present, now_ms, now_wall_ms); });
  std::vector<asio::ip::udp::endpoint> out;
  for (const auto& observation : store.observations) out.push_back(observation.address);
  return out;
}

}  // namespace quadrel::stun
