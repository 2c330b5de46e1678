// Coroutine bodies here hold no lambda and no structured binding: GCC 12
// cannot build those with optimisation and debug information.
#include "client_login.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <algorithm>
#include <limits>

#include "account_trust/trust_snapshot.h"
#include "client_browser.h"
#include "client_connectivity.h"
#include "client_rendezvous.h"
#include "client_session.h"
#include "client_sharing.h"
#include "lib/accept_loop.h"
#include "lib/relay_task.h"
#include "platform/clock.h"
#include "text/digest.h"

namespace quadrel::client {

using core::json::Value;

namespace {

constexpr std::int64_t kRenewalLeadMs = 60000;

bool is_current(const ClientState& client, std::uint64_t generation) { return client.generation.load() == generation; }

// The renewal's entry checks: a well-formed record of this endpoint with
// an unspent refresh token.
bool renewable(const AccountSession& session, const std::string& endpoint) {
  return core::is_valid_account_session(session) && session.endpoint_id == endpoint && session.refresh &&
         !session.refresh->spent;
}

// The record with its refresh token emptied (wiped first) and marked spent.
AccountSession spent_copy(const AccountSession& session) {
  AccountSession copy = session;
  core::wipe_text(copy.refresh->token);
  copy.refresh->spent = true;
  return copy;
}

// The probe's answer is not read, but taken in (up to the account limit)
// so that its connection stays for the exchanges after it.
std::size_t probe_body_limit(long) { return account::kMaxAnswerBytes; }

// GET "v1/session" with the bearer token only: the status, or
// `account_unavailable` when no answer came (`configuration` when the path
// does not join).
asio::awaitable<core::Expected<long, FailureKind>> probe_session(const account::AccountClient& account) {
  const auto url = core::url::parse("v1/session", account.url);
  if (!url || !url->same_origin(account.url)) co_return refuse(FailureKind::Configuration);
  http::Request request;
  request.url = *url;
  core::text::SecureString authorization("Bearer ");
  authorization += account.token;
  request.headers.push_back({"authorization", std::move(authorization)});
  request.body_limit = &probe_body_limit;
  const std::shared_ptr<http::Client> http = account.shared->http;
  http::Result result = co_await http->async_send(std::move(request), asio::use_awaitable);
  if (!result) co_return refuse(FailureKind::AccountUnavailable);
  core::wipe_text(result->body);
  co_return result->status;
}

asio::awaitable<void> logout_task(account::AccountClient account) { (void)co_await account::logout(std::move(account)); }

// ---- Login ----------------------------------------------------------------------

// The login answer: an account id in UUID form and a token that can be
// carried as it is (it goes into every later request's header).
Outcome take_login(account::AccountClient& account, core::Expected<Value, FailureKind>& answer) {
  if (!answer) return refuse(answer.error());
  const auto login = account::read_login(*answer);
  core::json::wipe_strings(*answer);
  if (!login || !account::is_uuid_text(login->account_id) || !account::is_token_text(login->token)) {
    return refuse(FailureKind::Protocol);
  }
  account.token.assign(login->token.begin(), login->token.end());
  account.account_id = login->account_id;
  return {};
}

Value login_body(const account::LoginOptions& options) {
  Value body = Value::object();
  body.append("login", Value(options.login));
  body.append("password", Value(options.password));
  return body;
}

// Login and registration; a failed registration signs the new token out.
asio::awaitable<Outcome> login_exchanges(account::AccountClient& account, const account::LoginOptions& options) {
  auto answer = co_await account::request_json(account, "v1/login", login_body(options));
  const Outcome logged_in = take_login(account, answer);
  if (!logged_in) co_return logged_in;
  const Outcome registered =
      co_await account_browser::enroll_device(account, account.endpoint_id, options.name, options.platform);
  if (!registered) (void)co_await account::logout(account);
  co_return registered;
}

// ---- Resume ---------------------------------------------------------------------

enum class ResumePath : std::uint8_t { Check, Renewal };

ResumePath resume_path(const AccountSession& session) {
  if (!session.refresh) return ResumePath::Check;
  if (session.refresh->spent) return ResumePath::Renewal;
  const std::int64_t now = core::platform::now_unix_ms();
  if (now < 0) return ResumePath::Renewal;
  const auto lead = static_cast<std::uint64_t>(now) > std::numeric_limits<std::uint64_t>::max() - kRenewalLeadMs
                        ? std::numeric_limits<std::uint64_t>::max()
                        : static_cast<std::uint64_t>(now) + kRenewalLeadMs;
  return lead < session.refresh->access_expires_at_ms ? ResumePath::Check : ResumePath::Renewal;
}

Outcome check_identity(const account::AccountClient& account, core::Expected<Value, FailureKind>& answer) {
  if (!answer) return refuse(answer.error());
  const auto identity = account::read_identity(*answer);
  if (!identity) return refuse(FailureKind::Protocol);
  if (identity->account_id != account.account_id || identity->device_id != account.device_id ||
      identity->endpoint_id != account.endpoint_id) {
    return refuse(FailureKind::Identity);
  }
  return {};
}

// The account client of a stored record, its credentials as stored.
core::Expected<account::AccountClient, FailureKind> client_of(const AccountSession& session,
                                                             const std::string& endpoint,
                                                             asio::any_io_executor executor) {
  auto built = account::build_client(session.url, session.certificate, endpoint, std::move(executor));
  if (!built) return built;
  built->token.assign(session.token.begin(), session.token.end());
  built->refresh = session.refresh;
  built->account_id = session.account_id;
  built->device_id = session.device_id;
  return built;
}

}  // namespace

std::string endpoint_id_text(const ClientState& client) { return core::text::to_hex(client.endpoint_id); }

void start_logout(account::AccountClient account) {
  if (const auto executor = runtime_executor()) {
    asio::co_spawn(asio::make_strand(*executor), logout_task(std::move(account)), asio::detached);
  }
}

void start_login(std::shared_ptr<ClientState> client, std::uint64_t generation, account::LoginOptions options) {
  if (const auto executor = runtime_executor()) {
    asio::co_spawn(asio::make_strand(*executor), run_login(std::move(client), generation, std::move(options)),
                   asio::detached);
  }
}

void start_resume(std::shared_ptr<ClientState> client, std::uint64_t generation, AccountSession session) {
  if (const auto executor = runtime_executor()) {
    asio::co_spawn(asio::make_strand(*executor), run_resume(std::move(client), generation, std::move(session)),
                   asio::detached);
  }
}

void route_incoming_connection(const std::shared_ptr<ClientState>& client, const std::shared_ptr<SessionContext>& context,
                               lib::SessionGuard guard) {
  const lib::Purpose purpose = guard->session()->purpose();
  const auto executor = runtime_executor();
  if (!executor || client->generation.load() != context->generation) return;  // the guard goes: the session ends
  if (purpose == lib::Purpose::Sync) {
    asio::co_spawn(asio::make_strand(*executor), run_incoming_sync(client, context, std::move(guard)), asio::detached);
    return;
  }
  if (purpose == lib::Purpose::SharedSync) {
    client_sharing::serve_shared_connection(client, context, std::move(guard));
    return;
  }
  if (purpose != lib::Purpose::DesktopAi) return;
  bool serving = false;
  {
    const std::lock_guard lock(client->main);
    serving = client->generation.load() == context->generation && client->state.preferences.desktop_available;
  }
  if (serving) static_cast<void>(client->jobs->accept_channel(std::move(guard), *executor));
}

namespace {

// Whether the session of `generation` is still the client's, for the
// session's accept task.
struct SessionStillCurrent {
  std::weak_ptr<ClientState> client;
  std::uint64_t generation = 0;
  bool operator()() const {
    const auto held = client.lock();
    return held && held->generation.load() == generation;
  }
};

struct RouteToClient {
  std::weak_ptr<ClientState> client;
  std::shared_ptr<SessionContext> context;
  void operator()(lib::SessionGuard guard) const {
    if (const auto held = client.lock()) route_incoming_connection(held, context, std::move(guard));
  }
};

lib::quic::SecretKey endpoint_secret(const ClientState& client) {
  lib::quic::SecretKey secret{};
  std::copy_n(client.signing_key.data(), secret.size(), secret.begin());
  return secret;
}

// Installs the session on the bound endpoint when `generation` is still
// the client's, then starts its accept task and its round; `closed` (the
// endpoint shut down) when the generation moved on.
asio::awaitable<Outcome> start_session(std::shared_ptr<ClientState> client, std::uint64_t generation,
                                       std::shared_ptr<lib::PeerTransport> transport, account::AccountClient account,
                                       std::optional<AccountSession> offer) {
  auto context = std::make_shared<SessionContext>();
  context->generation = generation;
  context->account_id = account.account_id;
  context->device_id = account.device_id;
  context->endpoint_id = account.endpoint_id;
  context->account = account;
  context->transport = transport;
  context->connectivity = client_connectivity::new_connectivity_state(transport);
  if (!mark_session_online(*client, context, std::move(offer))) {
    co_await lib::shutdown_endpoint(transport);
    co_return refuse(FailureKind::Closed);
  }
  auto executor = co_await asio::this_coro::executor;
  lib::AcceptContext accepting{transport, std::move(account), SessionStillCurrent{client, generation},
                               RouteToClient{client, context}};
  asio::co_spawn(asio::make_strand(executor), lib::accept_incoming(std::move(accepting)), asio::detached);
  lib::spawn_relay_task(executor, transport);
  asio::co_spawn(asio::make_strand(executor), client_rendezvous::run_inbox_loop(client, context), asio::detached);
  asio::co_spawn(asio::make_strand(executor), run_session(client, std::move(context)), asio::detached);
  co_return Outcome{};
}

}  // namespace

asio::awaitable<Outcome> start_signed_in_session(std::shared_ptr<ClientState> client, std::uint64_t generation,
                                                 account::AccountClient account, std::optional<AccountSession> offer) {
  if (!is_current(*client, generation)) co_return refuse(FailureKind::Closed);
  auto bound = co_await lib::bind_endpoint(endpoint_secret(*client));
  if (!bound) {
    mark_signed_out(*client, generation, FailureKind::Unreachable);
    co_return refuse(FailureKind::Unreachable);
  }
  co_return co_await start_session(std::move(client), generation, std::move(*bound), std::move(account),
                                   std::move(offer));
}

// The endpoint is bound before the service hears of the login; a login
// that fails after the bind lets the endpoint go before it shows.
asio::awaitable<void> run_login(std::shared_ptr<ClientState> client, std::uint64_t generation,
                                account::LoginOptions options) {
  auto bound = co_await lib::bind_endpoint(endpoint_secret(*client));
  if (!bound) {
    mark_signed_out(*client, generation, bound.error());
    co_return;
  }
  std::shared_ptr<lib::PeerTransport> transport = std::move(*bound);
  const std::string endpoint = lib::endpoint_id_text(transport->endpoint->id());
  auto built = account::build_client(options.url, options.certificate, endpoint, co_await asio::this_coro::executor);
  Outcome signed_in = built ? Outcome{} : Outcome(refuse(built.error()));
  if (signed_in) signed_in = co_await login_exchanges(*built, options);
  if (!signed_in) {
    co_await lib::shutdown_endpoint(std::move(transport));
    mark_signed_out(*client, generation, signed_in.error());
    co_return;
  }
  account::AccountClient account = std::move(*built);
  AccountSession session = account::export_session(account, options.certificate);
  // A logout or another sign-in came meanwhile: the new session goes.
  const Outcome started = co_await start_session(client, generation, std::move(transport), account, std::move(session));
  if (!started) start_logout(account);
}

// A session check the service could not answer, or an endpoint that could
// not be bound, is tried again after 4 seconds, as often as it takes.
asio::awaitable<void> run_resume(std::shared_ptr<ClientState> client, std::uint64_t generation,
                                 AccountSession session) {
  const std::string endpoint = endpoint_id_text(*client);
  while (is_current(*client, generation)) {
    if (resume_path(session) == ResumePath::Renewal) {
      const Outcome renewed = co_await renew_session(client, generation, std::move(session));
      if (!renewed) mark_not_authorized(*client, generation);
      co_return;
    }
    if (!core::is_valid_account_session(session) || session.endpoint_id != endpoint) {
      mark_not_authorized(*client, generation);
      co_return;
    }
    auto built = client_of(session, endpoint, co_await asio::this_coro::executor);
    if (!built) {
      mark_not_authorized(*client, generation);
      co_return;
    }
    auto answer = co_await account::request_json(*built, "v1/session", std::nullopt);
    const Outcome checked = check_identity(*built, answer);
    if (!checked && checked.error() != FailureKind::AccountUnavailable) {
      mark_not_authorized(*client, generation);
      co_return;
    }
    if (checked) {
      if (!is_current(*client, generation)) co_return;
      auto bound = co_await lib::bind_endpoint(endpoint_secret(*client));
      if (bound) {
        const Outcome started = co_await start_session(client, generation, std::move(*bound), std::move(*built),
                                                       std::nullopt);
        static_cast<void>(started);
        co_return;
      }
    }
    set_waiting(*client, generation);
    co_await pause_until(core::platform::monotonic_ms() + kResumeRetryMs);
  }
}

asio::awaitable<core::Expected<account::AccountClient, FailureKind>> renewal_exchange(
    std::shared_ptr<ClientState> client, std::uint64_t generation, AccountSession session) {
  // One client for the probe with the stored token, and from it the
  // client of the new tokens: both are built from the record's service and
  // certificate, so the second shares the first one's connection.
  auto probe_client = client_of(session, endpoint_id_text(*client), co_await asio::this_coro::executor);
  if (!probe_client) co_return refuse(probe_client.error());
  while (true) {
    if (!is_current(*client, generation)) co_return refuse(FailureKind::Closed);
    const auto status = co_await probe_session(*probe_client);
    if (!status && status.error() == FailureKind::Configuration) co_return refuse(FailureKind::Configuration);
    // 200 and 401 show the service reachable; 429, 5xx and no answer wait.
    if (status && (*status == 200 || *status == 401)) break;
    if (status && *status != 429 && (*status < 500 || *status > 599)) co_return refuse(FailureKind::Authorization);
    set_renewal_phase(*client, generation, session, "waiting", "service_unavailable");
    co_await pause_until(core::platform::monotonic_ms() + kResumeRetryMs);
  }
  set_renewal_phase(*client, generation, session, "refreshing", std::nullopt);
  const Outcome stored = co_await client_browser::save_session(client, generation, spent_copy(session));
  if (!stored) co_return refuse(stored.error());
  // From here the host holds a record that can no longer be renewed.
  if (!core::is_token_text(session.refresh->token)) co_return refuse(FailureKind::Authorization);
  const std::int64_t now_ms = core::platform::now_unix_ms();
  if (now_ms < 0) co_return refuse(FailureKind::Configuration);
  if (static_cast<std::uint64_t>(now_ms) >= session.refresh->refresh_expires_at_ms) {
    co_return refuse(FailureKind::Authorization);
  }
  account::AccountClient account;
  account.url = probe_client->url;
  account.certificate = session.certificate;
  account.endpoint_id = session.endpoint_id;
  account.shared = probe_client->shared;
  auto tokens = co_await account_browser::request_tokens(account, account_browser::refresh_grant_body(session.refresh->token));
  if (!tokens) co_return refuse(tokens.error());
  const Outcome applied = account_browser::apply_tokens(account, *tokens, session.account_id);
  if (!applied) {
    co_await account_browser::log_out_tokens(account, *tokens);
    co_return refuse(applied.error());
  }
  account.device_id = session.device_id;
  auto answer = co_await account::request_json(account, "v1/session", std::nullopt);
  const Outcome checked = check_identity(account, answer);
  if (!checked) {
    (void)co_await account::logout(account);
    co_return refuse(checked.error());
  }
  co_return account;
}

asio::awaitable<Outcome> renew_session(std::shared_ptr<ClientState> client, std::uint64_t generation,
                                       AccountSession session) {
  if (!renewable(session, endpoint_id_text(*client))) co_return refuse(FailureKind::Authorization);
  auto renewed = co_await renewal_exchange(client, generation, std::move(session));
  if (!renewed) co_return refuse(renewed.error());
  co_return co_await client_browser::save_and_start(std::move(client), generation, std::move(*renewed));
}

}  // namespace quadrel::client
