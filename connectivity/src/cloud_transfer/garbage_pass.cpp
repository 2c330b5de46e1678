/*
 * Runs one garbage pass: it takes the stored position, asks the host for a batch, and for each
 * object gets a permit, calls the provider's deletion and reports success. Positions, pauses and
 * remembered item ids live in the client's cloud state, shared between runs, so each access takes
 * its lock for a short block and no lock is held across a co_await. The pass ends in pass_end,
 * which decides whether a failure reaches the run or only pauses the pair.
 */
#include "cloud_transfer/garbage_pass.h"

#include "domain/ids.h"
#include "platform/clock.h"

namespace quadrel::cloud_transfer {

namespace {

namespace garbage_commands = core::cloud_sync::cloud_actions;
namespace garbage_replies = core::cloud_sync::cloud_results;
using core::cloud_sync::CloudGcObject;
using core::cloud_sync::CloudReply;
using GarbageReply = std::variant<CloudReply, cloud::TransferFailure>;

cloud::TransferFailure garbage_unexpected() { return cloud::failure(cloud::kind::kProtocol); }

// An id that does not parse becomes a default Uuid instead of a failure; permits() still compares
// the permit's integration with the scope's own text.
core::domain::Uuid garbage_integration(const RunScope& scope) {
  return core::domain::parse_uuid(scope.integration.id).value_or(core::domain::Uuid{});
}
PairKey garbage_key(const RunScope& scope) {
  return PairKey{scope.lease.context().peer.device_id, scope.integration.id};
}
ItemKey target_key(const RunScope& scope, const CloudGcObject& object) {
  return ItemKey{scope.lease.context().peer.device_id, scope.integration.id, object.object_id};
}
GuardedTransferState& guarded_state(const RunScope& scope) { return scope.lease.context().client->cloud_state; }

core::cloud_sync::CloudCommand list_command(const RunScope& scope, std::optional<std::uint64_t> after) {
  return garbage_commands::GarbageList{garbage_integration(scope), after, kGarbageBatch};
}
core::cloud_sync::CloudCommand authorize_command(const RunScope& scope, const CloudGcObject& object) {
  return garbage_commands::GarbageAuthorize{garbage_integration(scope), object.object_id};
}
core::cloud_sync::CloudCommand deleted_command(const RunScope& scope, const CloudGcObject& object) {
  return garbage_commands::GarbageDeleted{garbage_integration(scope), object.object_id};
}

}  // namespace

// The two levels of optional differ in meaning: an empty outer one says the pair is paused, an
// empty inner one says to list from the start.
std::optional<std::optional<std::uint64_t>> garbage_due(const RunScope& scope) {
  GuardedTransferState& guarded = guarded_state(scope);
  const PairKey key = garbage_key(scope);
  const std::lock_guard lock(guarded.lock);
  const auto wait = guarded.state.garbage_waits.find(key);
  // A pause that has run out is ignored, not erased; settle_garbage_pause removes it after a pass
  // without failure. At exactly the stored instant the pair is due again.
  if (wait != guarded.state.garbage_waits.end() && core::platform::monotonic_ns() < wait->second) return std::nullopt;
  const auto position = guarded.state.garbage_positions.find(key);
  // Typed as the inner optional, so the result is a set outer value holding nothing. Returning
  // std::nullopt here would read as a pause.
  if (position == guarded.state.garbage_positions.end()) return std::optional<std::uint64_t>();
  return position->second;
}

namespace {

// The listing's objects, its position stored first; or the failure.
std::variant<GarbagePage, cloud::TransferFailure> listed_objects(const RunScope& scope, GarbageReply& reply,
                                                                 std::optional<std::uint64_t> sent) {
  if (auto* failure = std::get_if<cloud::TransferFailure>(&reply)) return *failure;
  auto* garbage = std::get_if<garbage_replies::Garbage>(&std::get<CloudReply>(reply));
  if (garbage == nullptr || garbage->objects.size() > kGarbageBatch) return garbage_unexpected();
  // The position must move strictly forward, or the listing could repeat forever: after sending 7,
  // a next of 7 is refused and 8 is taken.
  if (garbage->next && sent && *garbage->next <= *sent) return garbage_unexpected();
  {
    // The block ends the lock early. An absent next is stored as well, so the pass after the last
    // batch starts the listing over. The position moves before any object is handled, so a failed
    // deletion does not hold it back.
    GuardedTransferState& guarded = guarded_state(scope);
    const std::lock_guard lock(guarded.lock);
    guarded.state.garbage_positions[garbage_key(scope)] = garbage->next;
  }
  return GarbagePage{std::move(garbage->objects), garbage->next.has_value()};
}

// The permit must equal the listed object in full and name this run's integration; a permit for
// another object, or another kind of answer, allows nothing.
bool permits(const GarbageReply& reply, const RunScope& scope, const CloudGcObject& listed) {
  if (!std::holds_alternative<CloudReply>(reply)) return false;
  const auto* permit = std::get_if<garbage_replies::GarbagePermit>(&std::get<CloudReply>(reply));
  return permit != nullptr && permit->object == listed &&
         core::domain::format_uuid(permit->object.integration_id) == scope.integration.id;
}

// A hit also renews last_used, so an id still in use does not look idle. The id is copied out, as
// the entry may change once the lock is released.
std::optional<std::string> known_target(const RunScope& scope, const CloudGcObject& object) {
  GuardedTransferState& guarded = guarded_state(scope);
  const std::lock_guard lock(guarded.lock);
  const auto found = guarded.state.item_ids.find(target_key(scope, object));
  if (found == guarded.state.item_ids.end()) return std::nullopt;
  found->second.last_used = core::platform::monotonic_ns();
  return found->second.item_id;
}

// Without an item id the entry is erased, so an outdated id is not offered to the next deletion.
void keep_target(const RunScope& scope, const CloudGcObject& object, const std::optional<std::string>& item_id) {
  GuardedTransferState& guarded = guarded_state(scope);
  const std::lock_guard lock(guarded.lock);
  if (!item_id) {
    guarded.state.item_ids.erase(target_key(scope, object));
    return;
  }
  const Instant now = core::platform::monotonic_ns();
  put_item_id(guarded.state, target_key(scope, object), ItemId{*item_id, now, now}, now);
}

// A failure that does not pause is returned before the pause state is touched. One that pauses is
// recorded and then ends as a plain Done, which keeps the run from failing; `more` is not passed
// on in that case.
TransferOutcome pass_end(const RunScope& scope, const std::optional<cloud::TransferFailure>& failure, bool more) {
  if (failure && !pauses_garbage(*failure)) return *failure;
  settle_garbage_pause(scope, failure);
  if (!failure) return Done{false, more};
  return Done{};
}

// An objection outweighs the deleted flag. Its kind 8 is among those pauses_garbage accepts, so in
// collect_garbage it leads to a pause. With no objection, an object not yet gone sets `more`,
// which asks for another pass.
TransferOutcome removal_end(const GarbageDeletion& deletion) {
  if (deletion.objection) return cloud::failure(8);
  return Done{false, !deletion.deleted};
}

}  // namespace

bool pauses_garbage(const cloud::TransferFailure& failure) {
  switch (failure.kind) {
    case cloud::kind::kProtocol: return true;
    // An answer from the host counts only when its flag is set; without it the failure goes on to
    // the run.
    case cloud::kind::kHostAnswered: return failure.flag;
    case 7: case 8: case 9: case 10: case 11: case 12: case 15: return true;
    default: return false;
  }
}

// One lock covers both maps, so the deadline and the shown phase change together.
void settle_garbage_pause(const RunScope& scope, const std::optional<cloud::TransferFailure>& failure) {
  GuardedTransferState& guarded = guarded_state(scope);
  const PairKey key = garbage_key(scope);
  const std::lock_guard lock(guarded.lock);
  if (!failure) {
    guarded.state.garbage_waits.erase(key);
    guarded.state.garbage_phases.erase(key);
    return;
  }
  if (!pauses_garbage(*failure)) return;
  // Counted from now, on the monotonic clock: a failure at 5 s holds the pair until 65 s, and a
  // later one replaces that deadline.
  guarded.state.garbage_waits[key] = core::platform::monotonic_ns() + kGarbagePauseSeconds * kNanosPerSecond;
  guarded.state.garbage_phases[key] = "waiting";
}

asio::awaitable<std::variant<GarbagePage, cloud::TransferFailure>> list_garbage(const RunScope& scope,
                                                                                std::optional<std::uint64_t> after) {
  GarbageReply reply = co_await ask_host_under_lease(scope.lease.context(), list_command(scope, after));
  co_return listed_objects(scope, reply, after);
}

// The order matters: nothing is deleted before the permit has been checked, and nothing is
// reported before the provider says the object is gone. Scope, object and remove are references
// and must outlive the coroutine.
asio::awaitable<TransferOutcome> remove_garbage_object(const RunScope& scope, const CloudGcObject& object,
                                                       const DeleteGarbage& remove) {
  const TransferContext& context = scope.lease.context();
  const GarbageReply permit = co_await ask_host_under_lease(context, authorize_command(scope, object));
  if (const auto* failure = std::get_if<cloud::TransferFailure>(&permit)) co_return *failure;
  if (!permits(permit, scope, object)) co_return garbage_unexpected();
  std::optional<std::string> target = known_target(scope, object);
  auto deletion = co_await remove(scope, object, std::move(target));
  if (auto* failure = std::get_if<cloud::TransferFailure>(&deletion)) {
    // Kind 6 forgets the remembered item id, so the next attempt starts without it; other failures
    // leave it in place.
    if (failure->kind == 6) keep_target(scope, object, std::nullopt);
    co_return *failure;
  }
  const GarbageDeletion& done = std::get<GarbageDeletion>(deletion);
  // Stored before the report, so if reporting fails the next attempt still has the id.
  keep_target(scope, object, done.item_id);
  // Reported even when the provider also objected; removal_end turns the objection into a failure
  // afterwards.
  if (done.deleted) {
    const GarbageReply reported = co_await ask_host_under_lease(context, deleted_command(scope, object));
    if (const auto* failure = std::get_if<cloud::TransferFailure>(&reported)) co_return *failure;
    if (!std::holds_alternative<garbage_replies::Ack>(std::get<CloudReply>(reported))) co_return garbage_unexpected();
  }
  co_return removal_end(done);
}

asio::awaitable<TransferOutcome> collect_garbage(const RunScope& scope, DeleteGarbage remove) {
  const std::optional<std::optional<std::uint64_t>> position = garbage_due(scope);
  // A paused pair ends here, before the host is asked anything.
  if (!position) co_return TransferOutcome();
  auto listed = co_await list_garbage(scope, *position);
  if (auto* failure = std::get_if<cloud::TransferFailure>(&listed)) co_return pass_end(scope, *failure, false);
  bool more = std::get<GarbagePage>(listed).more;
  // A failed object does not stop the batch. If the first of two fails with kind 8 and the second
  // is deleted, the second is still reported and the pass then pauses on the first failure.
  std::optional<cloud::TransferFailure> first_failure;
  for (const CloudGcObject& object : std::get<GarbagePage>(listed).objects) {
    const TransferOutcome removed = co_await remove_garbage_object(scope, object, remove);
    if (const Done* done = std::get_if<Done>(&removed)) {
      more = more || done->more;
    } else if (!first_failure) {
      first_failure = std::get<cloud::TransferFailure>(removed);
    }
  }
  co_return pass_end(scope, first_failure, more);
}

}  // namespace quadrel::cloud_transfer
