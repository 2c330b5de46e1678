#include "client_rendezvous.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "lib/clock_wait.h"
#include "platform/clock.h"
#include "rendezvous.h"

namespace quadrel::client_rendezvous {

using account_rendezvous::InboxFetch;
using account_rendezvous::Purpose;
using namespace asio::experimental::awaitable_operators;

std::int64_t backoff_ms(std::uint32_t failures) {
  const std::uint32_t n = std::min<std::uint32_t>(failures, 5);
  return std::min<std::int64_t>(std::int64_t{2000} << n, 60000);
}

bool sync_wanted(const ClientState::State& state, std::int64_t now_ms) {
  const auto& p = state.preferences;
  const bool in_window = state.background_until_ms && now_ms < *state.background_until_ms;
  return p.sync_enabled && !p.keep_on_device && (p.foreground || in_window) && !p.capturing;
}

bool processing_wanted(const ClientState::State& state) {
  const auto& p = state.preferences;
  return p.desktop_available && !p.keep_on_device && p.foreground && !p.capturing;
}

bool rendezvous_wanted(const ClientState::State& state, const SessionContext& context, std::int64_t now_ms) {
  if (state.session.get() != &context) return false;
  const core::json::Value* phase = state.status.find("phase");
  if (phase == nullptr || !phase->is_string() || phase->as_string() != "online") return false;
  if (!state.trusted_snapshot || !state.session_active) return false;
  return sync_wanted(state, now_ms) || processing_wanted(state);
}

bool session_current(ClientState& client, const SessionContext& context) {
  if (client.generation.load() != context.generation) return false;
  const std::lock_guard lock(client.main);
  return rendezvous_wanted(client.state, context, core::platform::monotonic_ms());
}

bool may_answer(ClientState& client, const SessionContext& context, const InboxItem& item) {
  if (client.generation.load() != context.generation) return false;
  const std::int64_t now = core::platform::monotonic_ms();
  const std::lock_guard lock(client.main);
  const auto& state = client.state;
  if (!rendezvous_wanted(state, context, now)) return false;
  switch (item.purpose) {
    case Purpose::Enrollment:
      return false;
    case Purpose::DesktopAi:
      if (!processing_wanted(state)) return false;
      break;
    case Purpose::Sync:
    case Purpose::SharedSync:
      if (!sync_wanted(state, now)) return false;
      break;
  }
  if (now >= item.deadline_ms) return false;
  if (item.purpose == Purpose::SharedSync && item.shared_scope) return true;
  const core::account_trust::PeerScope wanted{context.account_id, item.peer.device_id, item.peer.endpoint_id};
  return std::find(state.approved_peers.begin(), state.approved_peers.end(), wanted) != state.approved_peers.end();
}

bool take_items(SeenMap& seen, std::size_t running, const std::vector<InboxItem>& items,
                const std::function<bool(const InboxItem&)>& answerable,
                const std::function<void(const InboxItem&)>& start) {
  for (const InboxItem& item : items) {
    if (const auto known = seen.find(item.id); known != seen.end()) {
      known->second = std::min(known->second, item.deadline_ms);
      continue;
    }
    if (!answerable(item)) continue;
    if (running >= kMaxAnswerTasks || seen.size() >= kMaxSeen) return false;
    seen.emplace(item.id, item.deadline_ms);
    start(item);
    ++running;
  }
  return true;
}

// Named: the frames of the loop and of the answer task hold them.
namespace loop_parts {

// Marks the task done on every way out, a cancellation included.
struct DoneMark {
  explicit DoneMark(std::shared_ptr<AnswerTask> held) : task(std::move(held)) {}
  DoneMark(const DoneMark&) = delete;
  DoneMark& operator=(const DoneMark&) = delete;
  std::shared_ptr<AnswerTask> task;
  ~DoneMark() { task->done.store(true); }
};

bool answer_should_stop(const ClientState& client, const SessionContext& context, std::uint64_t revision,
                        const AnswerTask& task) {
  return task.abort.load() || client.generation.load() != context.generation ||
         client.access_changed.version() != revision;
}

// Returns once the answer is to be abandoned.
asio::awaitable<void> wait_answer_stop(std::shared_ptr<ClientState> client, std::shared_ptr<SessionContext> context,
                                       std::uint64_t revision, std::shared_ptr<AnswerTask> task) {
  while (!answer_should_stop(*client, *context, revision, *task)) co_await lib::sleep_one_slice();
}

// The loop's state between passes.
struct InboxLoop {
  std::shared_ptr<ClientState> client;
  std::shared_ptr<SessionContext> context;
  std::uint64_t seen_version = 0;
  std::uint64_t revision = 0;
  std::vector<std::shared_ptr<AnswerTask>> tasks;
  SeenMap seen;
  std::optional<std::string> own_cursor;
  std::optional<std::string> shared_cursor;
  std::int64_t next_own = 0;
  std::int64_t next_shared = 0;
  std::uint32_t failures = 0;

  bool changed() const { return client->access_changed.version() != seen_version; }
  bool ended() const { return client->generation.load() != context->generation; }

  void abort_tasks() {
    for (const auto& task : tasks) task->abort.store(true);
    tasks.clear();
  }
  void reap() {
    std::erase_if(tasks, [](const std::shared_ptr<AnswerTask>& task) { return task->done.load(); });
  }
  void expire(std::int64_t now) {
    std::erase_if(seen, [now](const auto& entry) { return entry.second <= now; });
  }
  // A change or a refused gate: tasks aborted, cursors cleared, the next
  // request at least one period away.
  void reset_cycle(std::int64_t now) {
    abort_tasks();
    own_cursor.reset();
    shared_cursor.reset();
    next_own = std::max(next_own, now + kPollEveryMs);
  }
  // A change or refused gate found when a request ends.
  void drop_cycle(std::int64_t now) {
    abort_tasks();
    own_cursor.reset();
    shared_cursor.reset();
    next_own = now + kPollEveryMs;
  }
  bool shared_due(std::int64_t now) const {
    if (now < next_shared) return false;
    const std::lock_guard lock(client->main);
    return sync_wanted(client->state, now);
  }
  bool still_wanted() const { return client->access_changed.version() == revision && session_current(*client, *context); }

  void start_answer(const asio::any_io_executor& executor, const InboxItem& item) {
    auto task = std::make_shared<AnswerTask>();
    tasks.push_back(task);
    asio::co_spawn(asio::make_strand(executor), answer_item(client, context, revision, item, std::move(task)),
                   asio::detached);
  }
  bool answerable(const InboxItem& item) const { return may_answer(*client, *context, item); }
};

// Returns once the loop's change signal moved past what it saw.
asio::awaitable<void> wait_loop_change(const InboxLoop& loop) {
  while (!loop.changed()) co_await lib::sleep_one_slice();
}

// Until next_own, a change or the session's end.
asio::awaitable<void> wait_next_own(const InboxLoop& loop) {
  while (!loop.changed() && !loop.ended() && core::platform::monotonic_ms() < loop.next_own) {
    co_await lib::sleep_one_slice();
  }
}

// The fetch, or none when the change signal moved first.
asio::awaitable<std::optional<InboxFetch>> fetch_unless_changed(const InboxLoop& loop, bool shared,
                                                                std::optional<std::string> cursor) {
  const account::AccountClient account = *loop.context->account;
  auto fetch = shared ? account_rendezvous::fetch_shared_introduction_inbox(account, std::move(cursor))
                      : account_rendezvous::fetch_introduction_inbox(account, std::move(cursor));
  auto raced = co_await (std::move(fetch) || wait_loop_change(loop));
  if (raced.index() != 0) co_return std::nullopt;
  InboxFetch fetched = std::move(std::get<0>(raced));
  co_return fetched;
}

bool wakes_session(FailureKind kind) {
  return kind == FailureKind::Authorization || kind == FailureKind::AccountInactive;
}

// Algorithm of one poll cycle after next_own was reached.
asio::awaitable<void> poll_cycle(InboxLoop& loop) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto own = co_await fetch_unless_changed(loop, false, loop.own_cursor);
  std::int64_t now = core::platform::monotonic_ms();
  if (!own) {
    loop.drop_cycle(now);
    co_return;
  }
  loop.next_own = now + kPollEveryMs;
  if (!loop.still_wanted()) {
    loop.drop_cycle(now);
    co_return;
  }
  if (!*own) {
    const FailureKind kind = own->error();
    loop.drop_cycle(now);
    if (loop.failures != std::numeric_limits<std::uint32_t>::max()) ++loop.failures;
    loop.next_own = now + backoff_ms(loop.failures);
    if (wakes_session(kind)) loop.context->wake.store(true);
    co_return;
  }
  if (!**own) {
    loop.own_cursor.reset();
    loop.shared_cursor.reset();
    loop.next_own = now + kQuietWaitMs;
    co_return;
  }
  loop.failures = 0;
  account_rendezvous::InboxBatch own_page = std::move(***own);
  std::vector<InboxItem> items = std::move(own_page.items);
  bool shared_taken = false;
  std::optional<std::string> shared_next;

  if (loop.shared_due(now)) {
    auto shared = co_await fetch_unless_changed(loop, true, loop.shared_cursor);
    now = core::platform::monotonic_ms();
    if (!shared || !loop.still_wanted()) {
      loop.drop_cycle(now);
      co_return;
    }
    if (!*shared || !**shared) {
      loop.next_shared = now + kQuietWaitMs;
      loop.shared_cursor.reset();
    } else {
      account_rendezvous::InboxBatch shared_page = std::move(***shared);
      for (auto& item : shared_page.items) items.push_back(std::move(item));
      shared_next = std::move(shared_page.next);
      shared_taken = true;
      loop.next_shared = now + kPollEveryMs;
    }
  }

  const std::function<bool(const InboxItem&)> answerable = std::bind_front(&InboxLoop::answerable, &loop);
  const std::function<void(const InboxItem&)> start = std::bind_front(&InboxLoop::start_answer, &loop, executor);
  if (take_items(loop.seen, loop.tasks.size(), items, answerable, start)) {
    loop.own_cursor = std::move(own_page.next);
    if (shared_taken) loop.shared_cursor = std::move(shared_next);
  }
}

}  // namespace loop_parts

using namespace loop_parts;

asio::awaitable<void> answer_item(std::shared_ptr<ClientState> client, std::shared_ptr<SessionContext> context,
                                  std::uint64_t revision, InboxItem item, std::shared_ptr<AnswerTask> task) {
  const DoneMark mark(task);
  if (client->access_changed.version() != revision) co_return;
  if (!may_answer(*client, *context, item) || !context->account || !context->transport) co_return;
  const account::AccountClient account = *context->account;
  auto respond = rendezvous::respond_to_introduction(account, context->transport, std::move(item));
  static_cast<void>(co_await (std::move(respond) || wait_answer_stop(client, context, revision, task)));
}

asio::awaitable<void> run_inbox_loop(std::shared_ptr<ClientState> client, std::shared_ptr<SessionContext> context) {
  InboxLoop loop;
  loop.client = std::move(client);
  loop.context = std::move(context);
  loop.seen_version = loop.client->access_changed.version();
  loop.next_own = loop.next_shared = core::platform::monotonic_ms();
  if (!loop.context->account) co_return;
  while (!loop.ended()) {
    std::int64_t now = core::platform::monotonic_ms();
    loop.reap();
    loop.expire(now);
    if (loop.changed()) {
      loop.seen_version = loop.client->access_changed.version();
      loop.reset_cycle(now);
    }
    if (!session_current(*loop.client, *loop.context)) loop.reset_cycle(now);
    co_await wait_next_own(loop);
    now = core::platform::monotonic_ms();
    if (loop.ended()) break;
    if (loop.changed()) {
      loop.reset_cycle(now);
      continue;
    }
    if (now < loop.next_own || !session_current(*loop.client, *loop.context)) continue;
    loop.seen_version = loop.client->access_changed.version();
    loop.revision = loop.seen_version;
    co_await poll_cycle(loop);
  }
  loop.abort_tasks();
}

}  // namespace quadrel::client_rendezvous
