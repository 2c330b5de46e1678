#include "client_dns.h"

#include <algorithm>
#include <array>
#include <mutex>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

#include "json/fields.h"
#include "json/parse.h"


namespace quadrel::client_dns {

namespace {

using core::json::Decoded;
using core::json::Fields;
using core::json::Value;

constexpr std::size_t kMaxNames = 9;  // the query name and 8 aliases
constexpr std::size_t kMaxNameBytes = 253;
constexpr auto kRequestTime = std::chrono::milliseconds(3000);

struct DnsRecord {
  std::string name;
  std::uint16_t type = 0;
  std::uint64_t ttl = 0;
  std::string data;
};

constexpr std::array<std::string_view, 2> kResponseNames = {"Status", "Answer"};
constexpr std::array<std::string_view, 4> kRecordNames = {"name", "type", "TTL", "data"};

Decoded<DnsRecord> read_record(const Value& value) {
  auto fields = Fields::read(value, kRecordNames, core::json::Shapes::ObjectOnly, core::json::Unknown::Ignore);
  if (!fields) return core::json::decode_failure("record");
  auto name = core::json::read_required(*fields, 0, core::json::read_text);
  auto type = core::json::read_required(*fields, 1, core::json::read_unsigned<std::uint16_t>);
  auto ttl = core::json::read_defaulted<std::uint64_t>(*fields, 2, 0, core::json::read_u64);
  auto data = core::json::read_required(*fields, 3, core::json::read_text);
  if (!name || !type || !ttl || !data) return core::json::decode_failure("record");
  return DnsRecord{std::move(*name), *type, *ttl, std::move(*data)};
}

std::optional<std::vector<DnsRecord>> read_response(std::string_view body) {
  auto value = core::json::parse(body);
  if (!value) return std::nullopt;
  auto fields = Fields::read(*value, kResponseNames, core::json::Shapes::ObjectOnly, core::json::Unknown::Ignore);
  if (!fields) return std::nullopt;
  auto status = core::json::read_required(*fields, 0, core::json::read_u32);
  if (!status || *status != 0) return std::nullopt;
  const Value* answer = fields->at(1);
  if (answer == nullptr) return std::vector<DnsRecord>{};
  auto records = core::json::read_list<DnsRecord>(*answer, read_record);
  if (!records) return std::nullopt;
  return std::move(*records);
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

bool never_used(const asio::ip::address& address) {
  if (address.is_v4()) {
    const std::uint32_t bits = address.to_v4().to_uint();
    return bits == 0 || bits == 0xFFFFFFFFU || (bits >> 24) == 127 || (bits >> 28) == 0xE;
  }
  const auto v6 = address.to_v6();
  return v6.is_unspecified() || v6.is_loopback() || v6.is_multicast();
}

std::optional<asio::ip::address> address_of(std::string_view data, std::uint16_t type) {
  asio::error_code error;
  const auto address = asio::ip::make_address(std::string(trimmed(data)), error);
  if (error || address.is_v4() != (type == kTypeA) || never_used(address)) return std::nullopt;
  if (address.is_v6() && address.to_v6().scope_id() != 0) return std::nullopt;
  return address;
}

std::size_t doh_body_limit(long /*status*/) { return kMaxBodyBytes; }

void add_answer(Answer& out, const std::optional<Answer>& answer) {
  if (!answer) return;
  out.addresses.insert(out.addresses.end(), answer->addresses.begin(), answer->addresses.end());
  out.ttl_seconds = std::min(out.ttl_seconds, answer->ttl_seconds);
}

struct CacheEntry {
  std::string name;
  std::vector<asio::ip::address> addresses;
  std::int64_t expiry_ms = 0;
};

struct DnsCache {
  std::mutex mutex;
  std::vector<CacheEntry> entries;  // under `mutex`

  void purge(std::int64_t now_ms) {
    std::erase_if(entries, [&](const CacheEntry& e) { return e.expiry_ms <= now_ms; });
  }
};

DnsCache& the_cache() {
  static auto* cache = new DnsCache();  // lives until the process ends
  return *cache;
}

}  // namespace

std::string normalize_name(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<Answer> parse_answer(std::string_view body, std::uint16_t type, std::string_view name) {
  const auto records = read_response(body);
  if (!records) return std::nullopt;
  std::string current = normalize_name(name);
  std::uint64_t chain_ttl = kMaxTtlSeconds;
  for (std::size_t step = 0; step < kMaxNames; ++step) {
    Answer answer;
    std::uint64_t ttl = chain_ttl;
    for (const auto& record : *records) {
      if (answer.addresses.size() == kMaxAddressesPerAnswer) break;
      if (record.type != type || normalize_name(record.name) != current) continue;
      const auto address = address_of(record.data, type);
      if (!address) continue;
      answer.addresses.push_back(*address);
      ttl = std::min(ttl, record.ttl);
    }
    if (!answer.addresses.empty()) {
      answer.ttl_seconds = std::clamp(ttl, kMinTtlSeconds, kMaxTtlSeconds);
      return answer;
    }
    const auto alias = std::find_if(records->begin(), records->end(), [&](const DnsRecord& r) {
      return r.type == kTypeCname && normalize_name(r.name) == current;
    });
    if (alias == records->end()) return std::nullopt;
    std::string next = normalize_name(alias->data);
    if (next.size() > kMaxNameBytes || next == current) return std::nullopt;
    chain_ttl = std::min(chain_ttl, alias->ttl);
    current = std::move(next);
  }
  return std::nullopt;
}

asio::awaitable<std::optional<Answer>> query_doh(std::shared_ptr<http::Client> client, core::url::Url resolver,
                                                 std::string name, std::uint16_t type) {
  http::Request request;
  request.method = http::Method::Get;
  std::string query = resolver.query.value_or("");
  if (!query.empty()) query += '&';
  std::string type_name = "AAAA";
  if (type == kTypeA) type_name = "A";
  query += "name=" + core::url::form_encode(name) + "&type=" + type_name;
  resolver.query = std::move(query);
  request.url = std::move(resolver);
  request.headers.push_back(http::Header{"accept", core::text::SecureString("application/dns-json")});
  request.body_limit = doh_body_limit;
  request.timeout = kRequestTime;
  const http::Result result = co_await client->async_send(std::move(request), asio::use_awaitable);
  if (!result || result->status < 200 || result->status > 299 || result->end != http::BodyEnd::Complete) {
    co_return std::nullopt;
  }
  co_return parse_answer(result->body, type, name);
}

asio::awaitable<Answer> resolve(std::shared_ptr<http::Client> client, core::url::Url resolver, std::string name) {
  using namespace asio::experimental::awaitable_operators;
  auto both = co_await (query_doh(client, resolver, name, kTypeA) && query_doh(client, resolver, name, kTypeAaaa));
  Answer out;
  add_answer(out, std::get<0>(both));
  add_answer(out, std::get<1>(both));
  co_return out;
}

std::optional<std::vector<asio::ip::address>> cache_lookup(std::string_view name, std::int64_t now_ms) {
  auto& cache = the_cache();
  const std::lock_guard lock(cache.mutex);
  cache.purge(now_ms);
  for (const auto& entry : cache.entries) {
    if (entry.name == name) return entry.addresses;
  }
  return std::nullopt;
}

void cache_store(std::string_view name, std::vector<asio::ip::address> addresses, std::uint64_t ttl_seconds,
                 std::int64_t now_ms) {
  if (addresses.empty()) return;
  auto& cache = the_cache();
  const std::lock_guard lock(cache.mutex);
  cache.purge(now_ms);
  const std::int64_t expiry = now_ms + static_cast<std::int64_t>(std::min(ttl_seconds, kMaxTtlSeconds)) * 1000;
  for (auto& entry : cache.entries) {
    if (entry.name == name) {
      entry.addresses = std::move(addresses);
      entry.expiry_ms = expiry;
      return;
    }
  }
  if (cache.entries.size() >= kMaxCacheEntries) {
    cache.entries.erase(std::min_element(cache.entries.begin(), cache.entries.end(),
                                         [](const CacheEntry& a, const CacheEntry& b) { return a.expiry_ms < b.expiry_ms; }));
  }
  cache.entries.push_back(CacheEntry{std::string(name), std::move(addresses), expiry});
}

void cache_clear() {
  auto& cache = the_cache();
  const std::lock_guard lock(cache.mutex);
  cache.entries.clear();
}

const core::url::Url* resolver_url() {
  static const auto* url = new std::optional<core::url::Url>(core::url::parse(QUADREL_DOH_RESOLVER_URL));
  return *url && (*url)->scheme == core::url::Scheme::Https ? &**url : nullptr;
}

std::shared_ptr<http::Client> resolver_client(asio::any_io_executor executor) {
  static std::mutex mutex;
  // Lives until the process ends: let go at exit, it would close its
  // transfers on a worker while the process tears down under it.
  static auto* client = new std::shared_ptr<http::Client>();
  const std::lock_guard lock(mutex);
  if (!*client) *client = http::Client::create(std::move(executor), http::Options{"", kRequestTime});
  return *client;
}

}  // namespace quadrel::client_dns
