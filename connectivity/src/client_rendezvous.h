// The responder's side of meeting another device: one loop per signed-in
// session polls the own introduction inbox every 2 s (and the shared one
// while sync is wanted), decides for each announced introduction whether to
// answer it, and starts one answer task per accepted introduction. The loop
// keeps everything in memory and reports nothing to the host; it only slows
// down after failures and wakes the session loop when the service stops
// accepting the session.
//
// The client's change signal is its `access_changed` counter: a session
// start or reset, preferences, a background-sync window, approvals, device
// access and a change of the session's standing move it on. A change aborts the answer tasks and drops the
// cursors; the introductions already answered stay remembered until their
// deadlines pass.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "account_rendezvous.h"
#include "client.h"

namespace quadrel::client_rendezvous {

using account_rendezvous::InboxItem;
using client::ClientState;
using client::SessionContext;

inline constexpr std::int64_t kPollEveryMs = 2000;
// After an inbox the service does not offer, and after any shared-inbox
// failure.
inline constexpr std::int64_t kQuietWaitMs = 60000;
inline constexpr std::size_t kMaxAnswerTasks = 4;
inline constexpr std::size_t kMaxSeen = 32;

// The wait after the n-th consecutive own-inbox failure: 4, 8, 16, 32, then
// 60 seconds.
std::int64_t backoff_ms(std::uint32_t failures);

// With the main lock held: sync is wanted now (sync on, not kept on the
// device, in front or inside a background-sync window, no capture).
bool sync_wanted(const ClientState::State& state, std::int64_t now_ms);
// With the main lock held: desktop processing is wanted now.
bool processing_wanted(const ClientState::State& state);
// With the main lock held: the context is the client's session, online,
// with a trusted roster and active, and sync or processing is wanted now.
bool rendezvous_wanted(const ClientState::State& state, const SessionContext& context, std::int64_t now_ms);

// The session is still the client's and rendezvous work is wanted.
bool session_current(ClientState& client, const SessionContext& context);
// Whether an introduction of an inbox may be answered now: the session
// current and wanted, never for enrollment, processing or sync wanted by
// the purpose, before the item's deadline, and then a shared one with its
// scope, or any other whose peer the host approved for this account.
bool may_answer(ClientState& client, const SessionContext& context, const InboxItem& item);

// One running answer task as the loop holds it: the loop sets `abort`, the
// task sets `done` on its way out.
struct AnswerTask {
  std::atomic<bool> abort{false};
  std::atomic<bool> done{false};
};

// Introductions already answered, by id as the page wrote it, each until
// its deadline.
using SeenMap = std::map<std::string, std::int64_t>;

// The items of one poll cycle taken in order: one already seen only pulls
// its remembered deadline earlier; one that may not be answered is
// dropped; with `running` tasks (counting those started here) at 4 or the
// map at 32, handling stops there. Otherwise the item is remembered and
// `start` runs for it. True when every item was taken.
bool take_items(SeenMap& seen, std::size_t running, const std::vector<InboxItem>& items,
                const std::function<bool(const InboxItem&)>& answerable,
                const std::function<void(const InboxItem&)>& start);

// The session's loop; ends when the client's generation moves past the
// context's, aborting its answer tasks.
asio::awaitable<void> run_inbox_loop(std::shared_ptr<ClientState> client, std::shared_ptr<SessionContext> context);

// One answer: nothing when the change signal moved past `revision` or the
// item may not be answered; otherwise the responder's rendezvous, abandoned
// when the change signal moves, the session resets or the loop aborts the
// task.
asio::awaitable<void> answer_item(std::shared_ptr<ClientState> client, std::shared_ptr<SessionContext> context,
                                  std::uint64_t revision, InboxItem item, std::shared_ptr<AnswerTask> task);

}  // namespace quadrel::client_rendezvous
