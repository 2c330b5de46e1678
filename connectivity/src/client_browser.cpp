// Coroutine bodies here hold no lambda and no structured binding: GCC 12
// cannot build those with optimisation and debug information.
#include "client_browser.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>

#include "client_login.h"
#include "platform/clock.h"

namespace quadrel::client_browser {

using account::AccountClient;
using account_browser::PendingBrowserSignIn;
using account_browser::WorkspaceSignIn;
using core::json::Value;
using core::text::SecureString;

// The host's acknowledgement of a save; named, as the frames of the
// exported tasks hold them.
namespace save_wait {

// Where the acknowledgement lands: answered once, or closed when the offer
// goes unanswered (replaced, withdrawn, reset). A waiting task is resumed
// at once when it settles.
struct SaveMailbox {
  enum class State : std::uint8_t { Waiting, Answered, Closed };
  std::mutex mutex;
  State state = State::Waiting;
  std::function<void()> wake;  // the waiting task's resumption, at most one
  State read() {
    const std::lock_guard lock(mutex);
    return state;
  }
  void settle(State next) {
    std::function<void()> resume;
    {
      const std::lock_guard lock(mutex);
      if (state == State::Waiting) state = next;
      resume = std::move(wake);
      wake = nullptr;
    }
    if (resume) resume();
  }
  // False when it has settled already.
  bool arm(std::function<void()> resume) {
    const std::lock_guard lock(mutex);
    if (state != State::Waiting) return false;
    wake = std::move(resume);
    return true;
  }
  void disarm() {
    const std::lock_guard lock(mutex);
    wake = nullptr;
  }
};

// Resumes a suspended wait once, on its own executor, whichever comes
// first: the mailbox settling or the step's timer.
template <class Handler>
struct ResumeOnce {
  std::shared_ptr<Handler> handler;
  asio::any_io_executor executor;
  std::atomic<bool> fired{false};
  ResumeOnce(std::shared_ptr<Handler> h, asio::any_io_executor e) : handler(std::move(h)), executor(std::move(e)) {}
  // Only the first call gets past the flag; it lets go of the handler, so
  // the later one (a step's timer outliving the wait) holds nothing.
  void fire() {
    if (fired.exchange(true)) return;
    asio::post(executor, [held = std::move(handler)]() { (*held)(); });
  }
};

// Completes when the mailbox settles or `step` has passed.
template <class Token>
auto async_wait_settled(std::shared_ptr<SaveMailbox> mailbox, std::chrono::milliseconds step,
                        asio::any_io_executor fallback, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [mailbox, step, fallback](auto handler) {
        using Held = std::decay_t<decltype(handler)>;
        auto held = std::make_shared<Held>(std::move(handler));
        auto executor = asio::any_io_executor(asio::get_associated_executor(*held, fallback));
        auto once = std::make_shared<ResumeOnce<Held>>(held, executor);
        auto timer = std::make_shared<asio::steady_timer>(executor, step);
        timer->async_wait([once, timer](const asio::error_code&) { once->fire(); });
        if (!mailbox->arm([once] { once->fire(); })) once->fire();
      },
      token);
}

// Closes the mailbox when the last copy of the offer's waiter goes
// without having been called.
struct SaveCloser {
  std::shared_ptr<SaveMailbox> mailbox;
  explicit SaveCloser(std::shared_ptr<SaveMailbox> box) : mailbox(std::move(box)) {}
  SaveCloser(const SaveCloser&) = delete;
  SaveCloser& operator=(const SaveCloser&) = delete;
  ~SaveCloser() { mailbox->settle(SaveMailbox::State::Closed); }
};

struct SaveWaiter {
  std::shared_ptr<SaveCloser> closer;
  void operator()() const { closer->mailbox->settle(SaveMailbox::State::Answered); }
};

// Withdraws the offer of `id` when the wait ends, on every way out.
struct LoginStateGuard {
  std::shared_ptr<ClientState> client;
  std::uint64_t id = 0;
  LoginStateGuard(std::shared_ptr<ClientState> c, std::uint64_t i) : client(std::move(c)), id(i) {}
  LoginStateGuard(const LoginStateGuard&) = delete;
  LoginStateGuard& operator=(const LoginStateGuard&) = delete;
  ~LoginStateGuard() { clear_login_state(*client, id); }
};

}  // namespace save_wait

using namespace save_wait;

namespace {

bool sign_in_current(const ClientState& client, std::uint64_t generation) { return client.generation.load() == generation; }

Value browser_phase(std::string_view phase) {
  Value status = Value::object();
  status.append("phase", Value(std::string(phase)));
  return status;
}

Value authorization_status(std::string_view phase, std::uint64_t generation, const std::string* url) {
  Value authorization = Value::object();
  authorization.append("id", Value(generation));
  if (url != nullptr) authorization.append("url", Value(*url));
  Value status = browser_phase(phase);
  status.append("authorization", std::move(authorization));
  return status;
}

void spawn_browser_task(asio::awaitable<void> task) {
  if (const auto executor = client::runtime_executor()) {
    asio::co_spawn(asio::make_strand(*executor), std::move(task), asio::detached);
  }
}

asio::awaitable<void> abandoned_logout_task(AccountClient account) { (void)co_await account::logout(std::move(account)); }

// Sleeps until the monotonic deadline; false when the client went
// meanwhile. Holds no reference to it.
asio::awaitable<bool> sleep_while_alive(std::weak_ptr<ClientState> client, std::int64_t deadline_ms) {
  while (core::platform::monotonic_ms() < deadline_ms) {
    if (client.expired()) co_return false;
    co_await client::pause_until(std::min(deadline_ms, core::platform::monotonic_ms() + client::kWaitStepMs));
  }
  co_return !client.expired();
}

asio::awaitable<void> expire_browser_sign_in(std::weak_ptr<ClientState> weak, std::uint64_t generation,
                                             std::int64_t deadline_ms) {
  if (!co_await sleep_while_alive(weak, deadline_ms)) co_return;
  const std::shared_ptr<ClientState> client = weak.lock();
  if (!client) co_return;
  const std::lock_guard lock(client->browser_mutex);
  auto& slot = client->browser_sign_in;
  if (!slot || slot->generation != generation) co_return;
  slot.reset();
  Value status = browser_phase("signed_out");
  status.append("error", Value("browser_expired"));
  (void)client::replace_status(*client, generation, std::move(status));
}

asio::awaitable<void> expire_workspace_sign_in(std::weak_ptr<ClientState> weak, std::uint64_t generation,
                                               std::int64_t deadline_ms) {
  if (!co_await sleep_while_alive(weak, deadline_ms)) co_return;
  if (const std::shared_ptr<ClientState> client = weak.lock()) handle_browser_cancel(*client, generation);
}

// ---- The sign-in task ---------------------------------------------------------------

// Enrolls this client's endpoint, then saves and starts the session.
asio::awaitable<Outcome> enroll_and_start(std::shared_ptr<ClientState> client, std::uint64_t generation,
                                          AccountClient account, std::string endpoint, std::string name,
                                          std::string platform) {
  auto enrolled = co_await account_browser::enroll_or_log_out(std::move(account), std::move(endpoint),
                                                              std::move(name), std::move(platform));
  if (!enrolled) co_return refuse(enrolled.error());
  co_return co_await save_and_start(std::move(client), generation, std::move(*enrolled));
}

Value workspace_choice(std::uint64_t generation, const AccountClient& account, bool existing_identity) {
  Value choice = Value::object();
  choice.append("id", Value(generation));
  choice.append("account_id", Value(account.account_id));
  choice.append("service", Value(account.url_text()));
  choice.append("existing_identity", Value(existing_identity));
  return choice;
}

// The workspace path after the exchange: the account's devices, the
// enrollment when asked for, the finished sign-in parked for adoption.
asio::awaitable<Outcome> park_workspace_sign_in(std::shared_ptr<ClientState> client, std::uint64_t generation,
                                                AccountClient account, std::string name, std::string platform,
                                                bool claim_unbound, std::int64_t deadline_ms) {
  const auto roster = co_await account::sync_devices(account);
  if (!roster) {
    (void)co_await account::logout(account);
    co_return refuse(roster.error());
  }
  if (!sign_in_current(*client, generation)) {
    (void)co_await account::logout(account);
    co_return refuse(FailureKind::Closed);
  }
  const std::string endpoint = client::endpoint_id_text(*client);
  bool existing_identity = roster_has_endpoint(roster->devices, endpoint);
  if (!existing_identity && claim_unbound) {
    const Outcome enrolled = co_await account_browser::enroll_device(account, endpoint, name, platform);
    if (enrolled) {
      existing_identity = true;
    } else if (enrolled.error() != FailureKind::DeviceIdentityUnavailable) {
      (void)co_await account::logout(account);
      co_return refuse(enrolled.error());
    }
  }
  Value choice = workspace_choice(generation, account, existing_identity);
  bool parked = false;
  {
    const std::lock_guard lock(client->workspace_mutex);
    if (sign_in_current(*client, generation)) {
      client->workspace_sign_in = WorkspaceSignIn{account, std::move(name), std::move(platform), deadline_ms, generation};
      parked = true;
    }
  }
  if (!parked) {
    (void)co_await account::logout(account);
    co_return refuse(FailureKind::Closed);
  }
  Value status = browser_phase("awaiting_workspace");
  status.append("workspace", std::move(choice));
  (void)client::replace_status(*client, generation, std::move(status));
  spawn_browser_task(expire_workspace_sign_in(client, generation, deadline_ms));
  co_return Outcome{};
}

asio::awaitable<Outcome> browser_sign_in_steps(std::shared_ptr<ClientState> client, std::uint64_t generation,
                                               PendingBrowserSignIn pending, SecureString code) {
  if (!sign_in_current(*client, generation)) co_return refuse(FailureKind::Closed);
  const bool workspace = pending.workspace;
  const bool claim_unbound = pending.claim_unbound;
  const std::int64_t deadline_ms = pending.deadline_ms;
  std::string name = pending.options.name;
  std::string platform = pending.options.platform;
  auto exchanged = co_await account_browser::exchange_code(std::move(pending), std::move(code));
  if (!exchanged) co_return refuse(exchanged.error());
  if (workspace) {
    co_return co_await park_workspace_sign_in(std::move(client), generation, std::move(*exchanged), std::move(name),
                                              std::move(platform), claim_unbound, deadline_ms);
  }
  std::string endpoint = exchanged->endpoint_id;
  co_return co_await enroll_and_start(std::move(client), generation, std::move(*exchanged), std::move(endpoint),
                                      std::move(name), std::move(platform));
}

}  // namespace

// ---- Handlers ------------------------------------------------------------------

Outcome handle_browser_login(ClientState& client, const BrowserLoginOptions& options, bool workspace,
                             bool claim_unbound) {
  const auto executor = client::runtime_executor();
  if (!executor) return refuse(FailureKind::Configuration);
  auto pending = account_browser::begin_sign_in(options, client::endpoint_id_text(client), *executor);
  if (!pending) return refuse(pending.error());
  const std::uint64_t generation = client::reset_session(client, true, false, 0).generation;
  (void)client::replace_status(client, generation,
                               authorization_status("awaiting_browser", generation, &pending->authorize_url));
  pending->generation = generation;
  pending->workspace = workspace;
  pending->claim_unbound = workspace && claim_unbound;
  const std::int64_t deadline_ms = pending->deadline_ms;
  {
    const std::lock_guard lock(client.browser_mutex);
    client.browser_sign_in = std::move(*pending);
  }
  spawn_browser_task(expire_browser_sign_in(client.weak_from_this(), generation, deadline_ms));
  return {};
}

Outcome handle_browser_callback(ClientState& client, std::uint64_t id, std::string_view url) {
  if (!sign_in_current(client, id)) return refuse(FailureKind::Closed);
  std::optional<PendingBrowserSignIn> taken;
  account_browser::Callback callback;
  {
    const std::lock_guard lock(client.browser_mutex);
    auto& slot = client.browser_sign_in;
    if (!slot || slot->generation != id) return refuse(FailureKind::Closed);
    auto read = account_browser::read_callback(*slot, url);
    if (!read) return refuse(read.error());
    callback = std::move(*read);
    taken = std::move(slot);
    slot.reset();
  }
  if (!callback.code) {
    (void)client::replace_status(client, id, browser_phase("signed_out"));
    return {};
  }
  (void)client::replace_status(client, id, authorization_status("exchanging", id, nullptr));
  spawn_browser_task(run_browser_sign_in(client.shared_from_this(), id, std::move(*taken), std::move(*callback.code)));
  return {};
}

void handle_browser_cancel(ClientState& client, std::uint64_t id) {
  {
    const std::lock_guard lock(client.main);
    if (!sign_in_current(client, id)) return;
    const Value* phase = client.state.status.find("phase");
    if (phase == nullptr || !phase->is_string()) return;
    const std::string& text = phase->as_string();
    if (text != "exchanging" && text != "awaiting_browser" && text != "awaiting_workspace") return;
  }
  (void)client::reset_session(client, false, true, id);
}

Outcome handle_adopt_browser_login(ClientState& client, ClientState& source, std::uint64_t id,
                                   std::string_view account_id, std::string_view service) {
  std::optional<WorkspaceSignIn> taken;
  {
    const std::lock_guard lock(source.workspace_mutex);
    auto& slot = source.workspace_sign_in;
    if (!slot) return refuse(FailureKind::Closed);
    if (id != slot->generation || !sign_in_current(source, id) || core::platform::monotonic_ms() >= slot->deadline_ms ||
        account_id != slot->client.account_id || service != slot->client.url_text()) {
      return refuse(FailureKind::Authorization);
    }
    taken = std::move(slot);
    slot.reset();
  }
  const std::uint64_t generation = client::reset_session(client, true, false, 0).generation;
  (void)client::replace_status(client, generation, browser_phase("exchanging"));
  spawn_browser_task(run_adopted_sign_in(client.shared_from_this(), generation, std::move(taken->client), std::move(taken->name),
                            std::move(taken->platform)));
  return {};
}

// ---- Shared steps --------------------------------------------------------------

asio::awaitable<Outcome> save_session(std::shared_ptr<ClientState> client, std::uint64_t generation,
                                      core::account_session::AccountSession session) {
  auto mailbox = std::make_shared<SaveMailbox>();
  const auto id = client::store_session_save(*client, generation, std::move(session),
                                             SaveWaiter{std::make_shared<SaveCloser>(mailbox)});
  if (!id) co_return refuse(FailureKind::Closed);
  const LoginStateGuard guard(client, *id);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const std::int64_t deadline_ms = core::platform::monotonic_ms() + kSaveWaitMs;
  while (true) {
    mailbox->disarm();
    const SaveMailbox::State state = mailbox->read();
    if (state == SaveMailbox::State::Answered) {
      if (sign_in_current(*client, generation)) co_return Outcome{};
      co_return refuse(FailureKind::Closed);
    }
    if (state == SaveMailbox::State::Closed) co_return refuse(FailureKind::Closed);
    if (core::platform::monotonic_ms() >= deadline_ms) co_return refuse(FailureKind::Storage);
    const std::int64_t step = std::min(deadline_ms - core::platform::monotonic_ms(), client::kWaitStepMs);
    co_await async_wait_settled(mailbox, std::chrono::milliseconds(std::max<std::int64_t>(step, 1)), executor,
                                asio::use_awaitable);
  }
}

asio::awaitable<Outcome> start_signed_in(std::shared_ptr<ClientState> client, std::uint64_t generation,
                                         AccountClient account) {
  Outcome started = refuse(FailureKind::Closed);
  if (sign_in_current(*client, generation)) {
    started = co_await client::start_signed_in_session(client, generation, account, std::nullopt);
  }
  if (!started) (void)co_await account::logout(account);
  co_return started;
}

asio::awaitable<Outcome> save_and_start(std::shared_ptr<ClientState> client, std::uint64_t generation,
                                        AccountClient account) {
  if (!sign_in_current(*client, generation)) {
    (void)co_await account::logout(account);
    co_return refuse(FailureKind::Closed);
  }
  const Outcome saved = co_await save_session(client, generation, account::current_session(account));
  if (!saved) {
    (void)co_await account::logout(account);
    co_return saved;
  }
  co_return co_await start_signed_in(std::move(client), generation, std::move(account));
}

void clear_login_state(ClientState& client, std::uint64_t id) {
  std::optional<client::PendingSessionSave> dropped;
  const std::lock_guard lock(client.main);
  auto& save = client.state.pending_save;
  if (!save || save->id != id) return;
  dropped = std::move(save);
  save.reset();
}

void log_out_abandoned(WorkspaceSignIn sign_in) { spawn_browser_task(abandoned_logout_task(std::move(sign_in.client))); }

bool roster_has_endpoint(const std::vector<core::account_trust::AccountDevice>& devices, std::string_view endpoint_id) {
  for (const auto& device : devices) {
    if (device.endpoint_id == endpoint_id) return true;
  }
  return false;
}

// ---- Tasks -------------------------------------------------------------------------

asio::awaitable<void> run_browser_sign_in(std::shared_ptr<ClientState> client, std::uint64_t generation,
                                          PendingBrowserSignIn pending, SecureString code) {
  const Outcome outcome = co_await browser_sign_in_steps(client, generation, std::move(pending), std::move(code));
  if (!outcome) client::mark_signed_out(*client, generation, outcome.error());
}

asio::awaitable<void> run_adopted_sign_in(std::shared_ptr<ClientState> client, std::uint64_t generation,
                                          AccountClient account, std::string name, std::string platform) {
  const Outcome outcome = co_await enroll_and_start(client, generation, std::move(account),
                                                    client::endpoint_id_text(*client), std::move(name),
                                                    std::move(platform));
  if (!outcome) client::mark_signed_out(*client, generation, outcome.error());
}

}  // namespace quadrel::client_browser

namespace quadrel::client_browser {

asio::awaitable<void> run_refresh(std::shared_ptr<ClientState> client, std::uint64_t generation,
                                  core::account_session::AccountSession record, bool change_version) {
  auto renewed = co_await client::renewal_exchange(client, generation, std::move(record));
  if (!renewed) {
    client::mark_not_authorized(*client, generation);
    co_return;
  }
  // The new session goes on offering change tokens as the old one did.
  renewed->shared->change_version.store(change_version);
  const Outcome started = co_await save_and_start(client, generation, std::move(*renewed));
  if (!started) client::mark_not_authorized(*client, generation);
}

void start_refresh(std::shared_ptr<ClientState> client, std::uint64_t generation,
                   const account::AccountClient& account) {
  const client::ResetResult reset = client::reset_session(*client, false, true, generation);
  if (!reset.done) return;
  const auto record = account::current_session(account);
  client::set_renewal_phase(*client, reset.generation, record, "refreshing", std::nullopt);
  spawn_browser_task(run_refresh(client, reset.generation, record, account.shared->change_version.load()));
}

}  // namespace quadrel::client_browser
