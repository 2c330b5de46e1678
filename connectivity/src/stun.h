// Learning the device's public address from STUN servers: which resolved
// server addresses are worth a probe, and the resolution of a server's host
// (the operating system's resolver first, then, for the configured STUN
// hosts only, DNS over HTTPS).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "http/http_client.h"
#include "lib/quic_endpoint.h"
#include "url/url.h"

namespace quadrel::stun {

inline constexpr std::size_t kMaxServerAddresses = 16;
inline constexpr std::size_t kHeaderBytes = 20;
inline constexpr std::size_t kMaxMessageBytes = 2048;
inline constexpr std::uint32_t kMagicCookie = 0x2112A442;

using TransactionId = std::array<std::uint8_t, 12>;

// A Binding request without attributes: 20 bytes, a transaction id from
// the first 12 bytes of a random version-4 UUID. None when no random bytes
// can be drawn or the message is not exactly 20 bytes.
struct BindingRequest {
  std::vector<std::uint8_t> bytes;
  TransactionId transaction{};
};
std::optional<BindingRequest> binding_request();

// The CRC-32 of the FINGERPRINT attribute (before its XOR).
std::uint32_t crc32(std::span<const std::uint8_t> bytes);

// The public address a Binding success response reports: at most 2048
// bytes, a well-formed message whose FINGERPRINT, when present, is right,
// the transaction id sent, and its first XOR-MAPPED-ADDRESS of a usable
// class for that server (IPv4 results from IPv4 servers, IPv6 ones from
// IPv6 servers; loopback only from a loopback server). None otherwise.
std::optional<asio::ip::udp::endpoint> check_binding_response(std::span<const std::uint8_t> reply,
                                                              const TransactionId& transaction,
                                                              const asio::ip::udp::endpoint& server);
inline constexpr std::int64_t kSystemLookupMs = 1200;
inline constexpr std::int64_t kFallbackLookupMs = 3000;

// A STUN server's "stun:host[:port]" URL: a lower-case DNS name of at least
// two labels ending in a letters-only label, the port 1 to 65535 without a
// leading zero, 3478 when none is written.
struct ServerAddress {
  std::string_view host;
  std::uint16_t port = 3478;
};
std::optional<ServerAddress> parse_server_url(std::string_view url);

// At most the first 16, without unspecified and multicast addresses, in
// the resolver's order.
std::vector<asio::ip::udp::endpoint> usable_server_addresses(const std::vector<asio::ip::udp::endpoint>& resolved);

// The operating system's resolver: blocking, run on a worker of its own.
using SystemResolver = std::function<std::vector<asio::ip::udp::endpoint>(const std::string& host, std::uint16_t port)>;
std::vector<asio::ip::udp::endpoint> system_resolve(const std::string& host, std::uint16_t port);

// What a server's resolution uses; tests put their own resolvers in.
struct HostResolution {
  SystemResolver system = system_resolve;
  // The DNS-over-HTTPS client and resolver; no fallback without them.
  std::shared_ptr<http::Client> doh_client;
  std::optional<core::url::Url> doh_resolver;
};
// The process-wide resolver client and the build's resolver, with the
// operating system's resolver (or the one a test put in).
HostResolution default_host_resolution(asio::any_io_executor executor);

// For tests: replaces the system resolver that `default_host_resolution`
// hands out, process-wide, until released.
class ScopedSystemResolver {
 public:
  explicit ScopedSystemResolver(SystemResolver resolver);
  ~ScopedSystemResolver();
  ScopedSystemResolver(const ScopedSystemResolver&) = delete;
  ScopedSystemResolver& operator=(const ScopedSystemResolver&) = delete;
};

// The usable socket addresses of one STUN server: the system resolver's
// within 1.2 s; when it gives none and the host is one of `fallback_hosts`
// (compared without trailing dots and ASCII case), the cached or resolved
// DNS-over-HTTPS addresses, within 3 s, with the server's port. Never fails:
// nothing usable is an empty list.
asio::awaitable<std::vector<asio::ip::udp::endpoint>> resolve_server(HostResolution resolution, std::string host,
                                                                     std::uint16_t port,
                                                                     std::vector<std::string> fallback_hosts);

// One observed public address, with the local situation it was seen in.
struct StunObservation {
  std::vector<asio::ip::udp::endpoint> local_addresses;  // at the start of the check
  std::int64_t observed_at_ms = 0;                      // monotonic
  asio::ip::udp::endpoint address;
  std::int64_t observed_wall_ms = 0;  // the system clock, Unix milliseconds
};

inline constexpr std::size_t kMaxObservations = 2;
inline constexpr std::int64_t kObservationLifetimeMs = 20000;
inline constexpr std::int64_t kMaxClockDriftMs = 1000;

// The observations of one transport, shared by its connectivity checks,
// its status and its candidate list.
struct StunProbeState {
  explicit StunProbeState(std::shared_ptr<lib::quic::Endpoint> peer) : endpoint(std::move(peer)) {}
  std::shared_ptr<lib::quic::Endpoint> endpoint;
  std::mutex mutex;
  std::vector<StunObservation> observations;  // under `mutex`
};

// The endpoint's bound and direct addresses, sorted, each once: equal lists
// mean an unchanged local network.
std::vector<asio::ip::udp::endpoint> local_addresses(StunProbeState& store);
// Keeps the check's first 2 addresses when the local addresses are still
// those of its start; otherwise empties the store.
void record_probe(StunProbeState& store, const std::vector<asio::ip::udp::endpoint>& observed,
                  const std::vector<asio::ip::udp::endpoint>& start_local_addresses);
void reset_probe(StunProbeState& store);
// The addresses still current (under 20 s old, the same local addresses,
// the system clock within 1 s of the monotonic one since); the others leave
// the store for good.
std::vector<asio::ip::udp::endpoint> observed_addresses(StunProbeState& store);

}  // namespace quadrel::stun
