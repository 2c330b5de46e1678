// Coroutine bodies here hold no lambda, no structured binding and no
// braced list: GCC 12 cannot build those with optimisation and debug
// information. Every task is spawned on a strand of its own.
#include "client_connectivity.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "client.h"
#include "lib/relay_task.h"
#include "platform/clock.h"
#include "platform/random.h"

namespace quadrel::client_connectivity {

using account_connectivity::Config;
using core::json::Value;

namespace {

constexpr std::int64_t kDefaultBackoffMs = 1000;
constexpr std::int64_t kDefaultBackoffCapMs = 30000;
constexpr std::int64_t kBackoffFloorMs = 2000;
constexpr std::int64_t kBackoffCeilingMs = 300000;
constexpr std::uint32_t kMaxDoublings = 10;

std::vector<asio::ip::udp::endpoint> observed_of(lib::PeerTransport* transport) {
  if (transport == nullptr || !transport->stun) return {};
  return stun::observed_addresses(*transport->stun);
}

bool traffic_allowed(lib::PeerTransport& transport) {
  const std::lock_guard lock(transport.authorization->mutex);
  return transport.authorization->flags.traffic_allowed();
}

// The published relay is one the endpoint reports connected.
bool relay_connected(lib::PeerTransport& transport) {
  const auto relay = lib::active_relay(transport);
  if (!relay || !transport.endpoint) return false;
  const auto entries = transport.endpoint->relays().value();
  return std::any_of(entries.begin(), entries.end(), [&](const lib::quic::RelayEntry& entry) {
    return entry.state == lib::quic::RelayState::Connected && entry.url && *entry.url == *relay;
  });
}

bool relay_published(lib::PeerTransport* transport) {
  return transport != nullptr && lib::active_relay(*transport).has_value();
}

void drop_network(lib::PeerTransport* transport) {
  if (transport == nullptr) return;
  if (transport->stun) stun::reset_probe(*transport->stun);
  lib::withdraw_relay(*transport);
}

std::size_t config_body_limit(long status) { return status >= 200 && status <= 299 ? kMaxConfigBytes : 0; }

std::string host_of(const stun::ServerAddress& address) { return std::string(address.host); }

}  // namespace

std::shared_ptr<ConnectivityState> new_connectivity_state(std::shared_ptr<lib::PeerTransport> transport) {
  auto state = std::make_shared<ConnectivityState>();
  state->transport = std::move(transport);
  state->record.next_check_at_ms = core::platform::monotonic_ms();
  return state;
}

bool connectivity_wanted(const core::processing_devices::Preferences& preferences, bool session_running,
                         std::optional<std::int64_t> background_until_ms, std::int64_t now_ms) {
  const bool window = background_until_ms && now_ms < *background_until_ms;
  return session_running && !preferences.keep_on_device && !preferences.capturing &&
         (preferences.foreground || window) &&
         (preferences.sync_enabled ||
          (preferences.foreground && (preferences.desktop_available || preferences.processing_target.has_value())));
}

bool wanted_locked(const client::ClientState& client, const ConnectivityState& state) {
  const auto& held = client.state;
  const bool current = held.session && held.session->generation == client.generation.load() &&
                       held.session->connectivity.get() == &state;
  if (!current) return false;
  const Value* phase = held.status.find("phase");
  if (phase == nullptr || !phase->is_string() || phase->as_string() != "online") return false;
  return connectivity_wanted(held.preferences, true, held.background_until_ms, core::platform::monotonic_ms());
}

bool still_wanted(client::ClientState& client, const ConnectivityState& state) {
  const std::lock_guard lock(client.main);
  return wanted_locked(client, state);
}

void update_for_phase(const std::shared_ptr<client::ClientState>& client, const std::shared_ptr<ConnectivityState>& state) {
  std::optional<account::AccountClient> account;
  std::optional<Config> config;
  std::optional<std::string> entity_tag;
  std::uint64_t counter = 0;
  {
    const std::lock_guard lock(client->main);
    if (!wanted_locked(*client, *state)) {
      pause(*state);
      return;
    }
    account = client->state.session->account;
    if (!account) return;
    counter = state->change.value();
    const bool observed = !observed_of(state->transport.get()).empty();
    const std::lock_guard state_lock(state->mutex);
    ConnectivityRecord& record = state->record;
    const std::int64_t now = core::platform::monotonic_ms();
    if (record.check_running || now < record.next_check_at_ms) return;
    record.check_running = true;
    record.network_changed_during_check = false;
    record.checking_since_ms = now;
    if (!observed) record.phase = "checking";
    config = record.config;
    entity_tag = record.entity_tag;
  }
  const auto executor = client::runtime_executor();
  if (!executor) {
    const std::lock_guard lock(state->mutex);
    state->record.check_running = false;
    return;
  }
  asio::co_spawn(asio::make_strand(*executor),
                 connectivity_cycle(client, state, std::move(*account), std::move(config), std::move(entity_tag), counter),
                 asio::detached);
}

std::chrono::milliseconds next_wait(ConnectivityState& state) {
  const std::lock_guard lock(state.mutex);
  const ConnectivityRecord& record = state.record;
  if (record.phase == "paused" || !record.config) return std::chrono::milliseconds(kIdleWaitMs);
  std::uint64_t draw = 0;
  std::array<std::uint8_t, sizeof draw> bytes{};
  if (core::platform::random_bytes(bytes)) {
    for (const std::uint8_t byte : bytes) draw = (draw << 8) | byte;
  }
  const auto& heartbeat = record.config->heartbeat;
  const auto wait = static_cast<std::int64_t>(heartbeat.interval_ms + draw % (heartbeat.jitter_ms + 1));
  if (record.check_running) return std::chrono::milliseconds(std::min(wait, kIdleWaitMs));
  const std::int64_t until_due = std::max<std::int64_t>(record.next_check_at_ms - core::platform::monotonic_ms(), 0);
  return std::chrono::milliseconds(std::min(wait, std::max(until_due, kShortestWaitMs)));
}

void pause(ConnectivityState& state) {
  state.change.advance();
  drop_network(state.transport.get());
  const std::lock_guard lock(state.mutex);
  state.record.phase = "paused";
  state.record.next_check_at_ms = core::platform::monotonic_ms();
}

void request_check(ConnectivityState& state, bool network_changed) {
  const std::lock_guard lock(state.mutex);
  ConnectivityRecord& record = state.record;
  if (network_changed) {
    // The endpoint cleared its observations when it learned of the change,
    // before this lock: a check that ended in between recorded what it saw
    // on the old network. Clearing them again under the lock leaves none,
    // whether the check ended before (its addresses go here) or ends after
    // (it finds itself stale).
    if (state.transport && state.transport->stun) stun::reset_probe(*state.transport->stun);
    if (record.check_running) record.network_changed_during_check = true;
  }
  record.next_check_at_ms =
      record.checking_since_ms ? *record.checking_since_ms + kSoonAfterStartMs : core::platform::monotonic_ms();
}

std::int64_t retry_delay_ms(std::uint32_t failures, const std::optional<Config>& config) {
  std::uint64_t base = kDefaultBackoffMs;
  std::int64_t cap = kDefaultBackoffCapMs;
  if (config) {
    base = config->backoff.initial_ms;
    cap = static_cast<std::int64_t>(
        std::min<std::uint64_t>(std::max<std::uint64_t>(config->backoff.max_ms, kBackoffFloorMs), kBackoffCeilingMs));
  }
  const std::uint32_t doublings = std::min(failures, kMaxDoublings);
  std::uint64_t delay = std::numeric_limits<std::uint64_t>::max();
  if (base <= (std::numeric_limits<std::uint64_t>::max() >> doublings)) delay = base << doublings;
  if (delay < static_cast<std::uint64_t>(kBackoffFloorMs)) return kBackoffFloorMs;
  return static_cast<std::int64_t>(std::min<std::uint64_t>(delay, static_cast<std::uint64_t>(cap)));
}

void mark_unavailable(ConnectivityRecord& record, lib::PeerTransport* transport) {
  if (transport != nullptr && transport->stun) stun::reset_probe(*transport->stun);
  record.phase = "unavailable";
  if (record.failures != std::numeric_limits<std::uint32_t>::max()) ++record.failures;
  record.next_check_at_ms = core::platform::monotonic_ms() + retry_delay_ms(record.failures, record.config);
}

Value connectivity_status(ConnectivityState& state) {
  lib::PeerTransport* transport = state.transport.get();
  std::string_view phase;
  std::int64_t next_check_at_ms = 0;
  {
    const std::lock_guard lock(state.mutex);
    phase = state.record.phase;
    next_check_at_ms = state.record.next_check_at_ms;
    if (phase == "ready" &&
        (transport == nullptr || (observed_of(transport).empty() && !relay_connected(*transport)))) {
      phase = "unavailable";
    }
  }
  const std::int64_t wait = std::max<std::int64_t>(0, next_check_at_ms - core::platform::monotonic_ms());
  Value status = Value::object();
  status.append("phase", Value(phase));
  status.append("retry_after_ms", Value(wait));
  return status;
}

// ---- One check ---------------------------------------------------------------------

bool valid_entity_tag(std::string_view tag) {
  if (tag.size() < 2 || tag.size() > kMaxEntityTagBytes || tag.front() != '"' || tag.back() != '"') return false;
  return std::all_of(tag.begin(), tag.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7e);
  });
}

asio::awaitable<core::Expected<FetchedConfig, FailureKind>> fetch_config(account::AccountClient account,
                                                                        std::optional<Config> held,
                                                                        std::optional<std::string> entity_tag) {
  const auto url = core::url::parse(kConfigPath, account.url);
  if (!url || !url->same_origin(account.url)) co_return refuse(FailureKind::Configuration);
  http::Request request;
  request.method = http::Method::Get;
  request.url = *url;
  request.body_limit = &config_body_limit;
  http::Header authorization;
  authorization.name = "Authorization";
  authorization.value = core::text::SecureString("Bearer ");
  authorization.value += account.token;
  request.headers.push_back(std::move(authorization));
  if (entity_tag) {
    http::Header tag_header;
    tag_header.name = "If-None-Match";
    tag_header.value = core::text::SecureString(*entity_tag);
    request.headers.push_back(std::move(tag_header));
  }
  const std::shared_ptr<http::Client> http = account.shared->http;
  http::Result result = co_await http->async_send(std::move(request), asio::use_awaitable);
  if (!result) co_return refuse(FailureKind::AccountUnavailable);
  http::Response& response = *result;
  if (response.status == 304) {
    if (!entity_tag || !held) co_return refuse(FailureKind::Protocol);
    FetchedConfig kept;
    kept.config = std::move(*held);
    kept.entity_tag = std::move(entity_tag);
    co_return kept;
  }
  if (response.status < 200 || response.status > 299) co_return refuse(FailureKind::AccountUnavailable);
  std::optional<std::string> tag;
  if (const auto header = response.header("etag"); header && valid_entity_tag(*header)) tag = std::string(*header);
  if (response.end == http::BodyEnd::OverLimit) co_return refuse(FailureKind::Protocol);
  if (response.end == http::BodyEnd::Failed) co_return refuse(FailureKind::AccountUnavailable);
  auto parsed = account_connectivity::parse_config(response.body);
  if (!parsed) co_return refuse(FailureKind::Protocol);
  auto checked = account_connectivity::check_config(std::move(*parsed));
  if (!checked) co_return refuse(FailureKind::Configuration);
  FetchedConfig fresh;
  fresh.config = std::move(*checked);
  fresh.entity_tag = std::move(tag);
  co_return fresh;
}

namespace {

// One probe of one server address: nothing on any failure.
asio::awaitable<std::optional<asio::ip::udp::endpoint>> probe_once(std::shared_ptr<lib::PeerTransport> transport,
                                                                   asio::ip::udp::endpoint server) {
  if (!transport || !transport->endpoint || !traffic_allowed(*transport)) co_return std::nullopt;
  auto request = stun::binding_request();
  if (!request) co_return std::nullopt;
  const stun::TransactionId transaction = request->transaction;
  const std::chrono::nanoseconds limit = kProbeTimeLimit;
  lib::quic::StunReply reply = co_await transport->endpoint->stun_probe(server, std::move(request->bytes), limit);
  if (!reply || !traffic_allowed(*transport)) co_return std::nullopt;
  co_return stun::check_binding_response(*reply, transaction, server);
}

}  // namespace

asio::awaitable<core::Expected<std::vector<asio::ip::udp::endpoint>, FailureKind>> probe_servers(
    ProbeContext context, std::vector<account_connectivity::StunServer> servers, std::uint32_t failures) {
  std::vector<asio::ip::udp::endpoint> observed;
  const std::size_t count = servers.size();
  if (count == 0) co_return observed;
  std::vector<std::string> fallback_hosts;
  for (const auto& server : servers) {
    if (const auto parsed = stun::parse_server_url(server.url)) fallback_hosts.push_back(host_of(*parsed));
  }
  std::uint32_t probes = 0;
  const std::size_t first = failures % count;
  for (std::size_t step = 0; step < count; ++step) {
    const auto parsed = stun::parse_server_url(servers[(first + step) % count].url);
    if (!parsed) co_return refuse(FailureKind::Configuration);
    const std::string host = host_of(*parsed);
    const std::vector<asio::ip::udp::endpoint> addresses =
        co_await stun::resolve_server(context.resolution, host, parsed->port, fallback_hosts);
    bool probed_v4 = false;
    bool probed_v6 = false;
    for (const asio::ip::udp::endpoint& address : addresses) {
      bool& probed = address.address().is_v4() ? probed_v4 : probed_v6;
      if (probed) continue;
      probed = true;
      if (!context.wanted()) co_return refuse(FailureKind::Deferred);
      ++probes;
      const std::optional<asio::ip::udp::endpoint> found = co_await probe_once(context.transport, address);
      if (found) observed.push_back(*found);
      if (probes >= kMaxProbes) co_return observed;
    }
    if (!observed.empty()) break;
  }
  co_return observed;
}

namespace {

// Publishes the configured relay (or withdraws it when none is configured)
// while connectivity is wanted: `deferred` when it no longer is,
// `authorization` when the transport's flags forbid peer traffic.
Outcome publish_relay(client::ClientState& client, const ConnectivityState& state,
                      const std::optional<std::string>& relay) {
  const std::lock_guard lock(client.main);
  if (!wanted_locked(client, state)) return refuse(FailureKind::Deferred);
  lib::PeerTransport* transport = state.transport.get();
  if (transport == nullptr) return {};
  if (relay) return lib::update_relay(*transport, *relay);
  lib::withdraw_relay(*transport);
  if (!traffic_allowed(*transport)) return refuse(FailureKind::Authorization);
  return {};
}

std::uint32_t failures_of(ConnectivityState& state) {
  const std::lock_guard lock(state.mutex);
  return state.record.failures;
}

}  // namespace

// Whether connectivity is still wanted for the state, looked up through
// weak handles. (Not file-local: a check's frame holds one.)
struct WantedProbe {
  std::weak_ptr<client::ClientState> client;
  std::weak_ptr<ConnectivityState> state;
  bool operator()() const {
    const auto held_client = client.lock();
    const auto held_state = state.lock();
    return held_client && held_state && still_wanted(*held_client, *held_state);
  }
};

asio::awaitable<core::Expected<CheckResult, FailureKind>> run_connectivity(std::shared_ptr<client::ClientState> client,
                                                                          std::shared_ptr<ConnectivityState> state,
                                                                          account::AccountClient account,
                                                                          std::optional<Config> config,
                                                                          std::optional<std::string> entity_tag) {
  const core::url::Url service = account.url;
  auto fetched = co_await fetch_config(std::move(account), std::move(config), std::move(entity_tag));
  if (!fetched) co_return refuse(fetched.error());
  if (!still_wanted(*client, *state)) co_return refuse(FailureKind::Deferred);
  const auto relay = account_connectivity::check_relay_url(service, fetched->config);
  if (!relay) co_return refuse(relay.error());
  const Outcome published = publish_relay(*client, *state, *relay);
  if (!published) co_return refuse(published.error());

  CheckResult result;
  result.config = std::move(fetched->config);
  result.entity_tag = std::move(fetched->entity_tag);
  if (!state->transport || !state->transport->stun) co_return result;
  result.start_local_addresses = stun::local_addresses(*state->transport->stun);
  ProbeContext context;
  context.transport = state->transport;
  context.resolution = stun::default_host_resolution(co_await asio::this_coro::executor);
  WantedProbe wanted;
  wanted.client = client;
  wanted.state = state;
  context.wanted = std::move(wanted);
  const std::uint32_t failures = failures_of(*state);
  const std::vector<account_connectivity::StunServer> servers = result.config.stun;
  auto observed = co_await probe_servers(std::move(context), servers, failures);
  if (!observed) co_return refuse(observed.error());
  result.observed = std::move(*observed);
  co_return result;
}

void apply_outcome(client::ClientState& client, ConnectivityState& state, std::uint64_t counter, bool abandoned,
                   const core::Expected<CheckResult, FailureKind>* result) {
  lib::PeerTransport* transport = state.transport.get();
  std::vector<asio::ip::udp::endpoint> before;
  std::vector<asio::ip::udp::endpoint> after;
  {
    const std::lock_guard lock(client.main);
    const bool wanted = wanted_locked(client, state);
    const std::lock_guard state_lock(state.mutex);
    ConnectivityRecord& record = state.record;
    record.check_running = false;
    const std::int64_t now = core::platform::monotonic_ms();
    if (abandoned || !wanted || result == nullptr || state.change.value() != counter) {
      drop_network(transport);
      record.phase = "paused";
      record.next_check_at_ms = now;
      return;
    }
    before = observed_of(transport);
    const bool stale = record.network_changed_during_check;
    record.network_changed_during_check = false;
    if (stale) {
      // Addresses seen before the change say nothing of the network now;
      // the configuration still holds, and the sooner check stands.
      if (*result) {
        record.config = (*result)->config;
        record.entity_tag = (*result)->entity_tag;
      }
      record.phase = relay_published(transport) ? "ready" : "unavailable";
    } else if (!*result) {
      if (transport != nullptr) lib::withdraw_relay(*transport);
      record.config.reset();
      record.entity_tag.reset();
      mark_unavailable(record, transport);
    } else {
      const CheckResult& check = **result;
      record.config = check.config;
      record.entity_tag = check.entity_tag;
      if (check.observed.empty() && !relay_published(transport)) {
        mark_unavailable(record, transport);
      } else {
        if (transport != nullptr && transport->stun) {
          stun::record_probe(*transport->stun, check.observed, check.start_local_addresses);
          // Peer traffic stopped once the probes had answered: the flags
          // cleared the observations before this record, so clear them again.
          if (!traffic_allowed(*transport)) stun::reset_probe(*transport->stun);
        }
        const bool reachable = !observed_of(transport).empty() || relay_published(transport);
        record.phase = reachable ? "ready" : "unavailable";
        record.failures = 0;
        record.next_check_at_ms = record.checking_since_ms.value_or(now) + kCheckIntervalMs;
      }
    }
    after = observed_of(transport);
  }
  if (before != after) state.notifier.advance();
}

asio::awaitable<void> connectivity_cycle(std::shared_ptr<client::ClientState> client,
                                         std::shared_ptr<ConnectivityState> state, account::AccountClient account,
                                         std::optional<Config> config, std::optional<std::string> entity_tag,
                                         std::uint64_t counter) {
  using namespace asio::experimental::awaitable_operators;
  auto race = co_await (state->change.changed(counter) ||
                        run_connectivity(client, state, std::move(account), std::move(config), std::move(entity_tag)));
  const auto* finished = std::get_if<1>(&race);
  apply_outcome(*client, *state, counter, finished == nullptr, finished);
}

}  // namespace quadrel::client_connectivity
