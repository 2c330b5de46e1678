// Host names of STUN servers resolved over HTTPS by a public resolver that
// answers in JSON ("application/dns-json"): the fallback when the
// operating system's resolver gives nothing usable, with one small cache
// for the whole process. Failures are never cached.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "http/http_client.h"
#include "url/url.h"

namespace quadrel::client_dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeCname = 5;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::size_t kMaxBodyBytes = 65536;
inline constexpr std::size_t kMaxAddressesPerAnswer = 8;
inline constexpr std::size_t kMaxCacheEntries = 8;
inline constexpr std::uint64_t kMinTtlSeconds = 30;
inline constexpr std::uint64_t kMaxTtlSeconds = 3600;

struct Answer {
  std::vector<asio::ip::address> addresses;
  std::uint64_t ttl_seconds = kMaxTtlSeconds;
};

// Without its trailing dots, ASCII letters in lower case.
std::string normalize_name(std::string_view name);

// The usable addresses of the requested type (1 or 28) for the name,
// following at most 8 aliases; none for a failed status, a malformed body,
// no usable record, or an alias chain that is too long, loops or names a
// target over 253 bytes.
std::optional<Answer> parse_answer(std::string_view body, std::uint16_t type, std::string_view name);

// One GET of the resolver's URL with "name" and "type" appended; none for
// any failure.
asio::awaitable<std::optional<Answer>> query_doh(std::shared_ptr<http::Client> client, core::url::Url resolver,
                                                 std::string name, std::uint16_t type);
// Both queries at once: the A addresses, then the AAAA ones; the smallest
// time to live of the answered queries, 3600 s when none answered.
asio::awaitable<Answer> resolve(std::shared_ptr<http::Client> client, core::url::Url resolver, std::string name);

// The process-wide cache, keyed by the normalized name, at most 8 entries;
// expired entries leave at each access.
std::optional<std::vector<asio::ip::address>> cache_lookup(std::string_view name, std::int64_t now_ms);
// An empty list is not stored; a ninth name pushes out the entry that
// expires first.
void cache_store(std::string_view name, std::vector<asio::ip::address> addresses, std::uint64_t ttl_seconds,
                 std::int64_t now_ms);
// Empties the cache (for tests that begin afresh).
void cache_clear();

// The resolver of the build (the CMake setting), and the process-wide
// client that queries it: no proxy, no redirects, 3 s per request. None
// when it cannot be made.
const core::url::Url* resolver_url();
std::shared_ptr<http::Client> resolver_client(asio::any_io_executor executor);

}  // namespace quadrel::client_dns
