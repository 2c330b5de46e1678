/*
 * Receives the objects of one link, a few per call, from a listing cursor kept in the client's
 * shared cloud state. receive_link refills an empty queue with one provider page, then takes
 * objects from the front and either transfers each to the host in parts or has the host replay one
 * it knows. An object leaves the queue once it is done or proves unusable; other failures leave it
 * in front for the next call. The state is touched only under its lock, in helpers that return
 * copies, so nothing points into it across a co_await.
 */
#include "cloud_transfer/link_receive.h"

#include <algorithm>

#include "domain/ids.h"
#include "platform/clock.h"
#include "text/base64.h"

namespace quadrel::cloud_transfer {

namespace {

namespace receive_commands = core::cloud_sync::cloud_actions;
namespace receive_replies = core::cloud_sync::cloud_results;
using core::cloud_sync::CloudReply;
using cloud_provider::StoredObject;
using ReceiveReply = std::variant<CloudReply, cloud::TransferFailure>;

cloud::TransferFailure receive_unexpected() { return cloud::failure(cloud::kind::kProtocol); }

core::domain::Uuid receive_integration(const RunScope& scope) {
  return core::domain::parse_uuid(scope.integration.id).value_or(core::domain::Uuid{});
}
// The last field is the direction of what is received, hence the negation: an outgoing link is
// read for what comes back. Both directions of one name space thus keep separate cursors.
ListingKey listing_key(const RunScope& scope, const CloudLinkView& link, const std::string& name_space) {
  return ListingKey{scope.lease.context().peer.device_id, name_space, scope.integration.id, !link.outgoing};
}
GuardedTransferState& receive_state(const RunScope& scope) { return scope.lease.context().client->cloud_state; }

core::cloud_sync::CloudCommand begin_command(const RunScope& scope, const CloudLinkView& link,
                                             const StoredObject& object) {
  // On a link we send over, the objects to receive are receipts; on an incoming link they are
  // deltas.
  const auto channel = link.outgoing ? core::cloud_sync::CloudChannel::Receipt : core::cloud_sync::CloudChannel::Delta;
  return receive_commands::ReceiveBegin{receive_integration(scope), link.key_id, channel, object.digest, object.size};
}
core::cloud_sync::CloudCommand part_command(const RunScope& scope, const StoredObject& object, std::uint64_t offset,
                                            std::string data) {
  return receive_commands::ReceivePart{receive_integration(scope), object.digest, offset, std::move(data)};
}
core::cloud_sync::CloudCommand finish_command(const RunScope& scope, const StoredObject& object) {
  return receive_commands::ReceiveFinish{receive_integration(scope), object.digest};
}
core::cloud_sync::CloudCommand replay_command(const RunScope& scope, const CloudLinkView& link,
                                              const StoredObject& object) {
  return receive_commands::ReplayKnownDelta{receive_integration(scope), link.key_id, object.digest, object.size};
}
core::cloud_sync::CloudCommand cancel_command(const RunScope& scope, const StoredObject& object) {
  return receive_commands::ReceiveCancel{receive_integration(scope), object.digest};
}

// The cursor made or touched; whether its queue is empty, and its page.
std::pair<bool, std::optional<std::string>> touch_cursor(const RunScope& scope, const ListingKey& key) {
  GuardedTransferState& guarded = receive_state(scope);
  const std::lock_guard lock(guarded.lock);
  const Instant now = core::platform::monotonic_ns();
  auto found = guarded.state.listing_states.find(key);
  if (found == guarded.state.listing_states.end()) {
    put_listing_state(guarded.state, key, ListingState{}, now);
    // A new cursor reads as an empty queue with no page, which makes receive_link list from the
    // start. A cursor whose last page has been used up gives the same pair, so the listing then
    // begins again.
    return {true, std::nullopt};
  }
  found->second.last_used = now;
  return {found->second.queued.empty(), found->second.next_page};
}

void store_page(const RunScope& scope, const ListingKey& key, ListedPage page) {
  GuardedTransferState& guarded = receive_state(scope);
  const std::lock_guard lock(guarded.lock);
  const Instant now = core::platform::monotonic_ns();
  // Replaces the whole cursor, queue included. receive_link comes here only after finding the
  // queue empty, so no waiting object is overwritten by its own refill.
  put_listing_state(guarded.state, key, ListingState{std::move(page.objects), std::move(page.next), now}, now);
}

void drop_cursor(const RunScope& scope, const ListingKey& key) {
  GuardedTransferState& guarded = receive_state(scope);
  const std::lock_guard lock(guarded.lock);
  guarded.state.listing_states.erase(key);
}

// Returns a copy, as the object is used across several host requests during which the queue may
// change.
std::optional<StoredObject> front_object(const RunScope& scope, const ListingKey& key) {
  GuardedTransferState& guarded = receive_state(scope);
  const std::lock_guard lock(guarded.lock);
  const auto found = guarded.state.listing_states.find(key);
  if (found == guarded.state.listing_states.end() || found->second.queued.empty()) return std::nullopt;
  return found->second.queued.front();
}

// The front object goes only while it is still the one handled.
void pop_front(const RunScope& scope, const ListingKey& key, const std::string& digest) {
  GuardedTransferState& guarded = receive_state(scope);
  const std::lock_guard lock(guarded.lock);
  const auto found = guarded.state.listing_states.find(key);
  if (found == guarded.state.listing_states.end()) return;
  auto& queued = found->second.queued;
  if (!queued.empty() && queued.front().digest == digest) queued.erase(queued.begin());
}

// True while objects wait or a further page is known. A cursor that has been dropped counts as
// finished.
bool more_listed(const RunScope& scope, const ListingKey& key) {
  GuardedTransferState& guarded = receive_state(scope);
  const std::lock_guard lock(guarded.lock);
  const auto found = guarded.state.listing_states.find(key);
  return found != guarded.state.listing_states.end() &&
         (!found->second.queued.empty() || found->second.next_page.has_value());
}

// The failures that show the object itself unusable.
bool drops_object(const cloud::TransferFailure& failure) {
  switch (failure.kind) {
    case cloud::kind::kProtocol: return true;
    // Without the flag, the host's answer does not condemn the object, and it stays queued for
    // another try.
    case cloud::kind::kHostAnswered: return failure.flag;
    case 7: case 10: case cloud::kind::kMalformed: return true;
    default: return false;
  }
}

// An "offset" answer's bytes, or none.
std::optional<std::uint64_t> offset_of(const ReceiveReply& reply) {
  if (!std::holds_alternative<CloudReply>(reply)) return std::nullopt;
  const auto* offset = std::get_if<receive_replies::Offset>(&std::get<CloudReply>(reply));
  if (offset == nullptr) return std::nullopt;
  return offset->bytes;
}

std::optional<cloud::TransferFailure> failure_in(const ReceiveReply& reply) {
  if (const auto* failure = std::get_if<cloud::TransferFailure>(&reply)) return *failure;
  return std::nullopt;
}

// The host may resume only on a part boundary or at the very end. For a size of two parts and 10
// bytes, the starts accepted are 0, one part, two parts and the full size.
bool start_fits(std::uint64_t offset, std::uint64_t size) {
  return offset <= size && (offset == size || offset % kReceivePartBytes == 0);
}

// The caller must keep offset <= end <= bytes.size(); the pointer and length are used unchecked.
std::string part_text(const std::string& bytes, std::uint64_t offset, std::uint64_t end) {
  return core::text::encode_base64(
      {reinterpret_cast<const std::uint8_t*>(bytes.data()) + offset, static_cast<std::size_t>(end - offset)});
}

// A duplicate is a success that changed nothing, so the object still leaves the queue but does not
// mark the link as changed.
TransferOutcome received_outcome(const ReceiveReply& reply) {
  if (const auto failure = failure_in(reply)) return *failure;
  const auto* received = std::get_if<receive_replies::Received>(&std::get<CloudReply>(reply));
  if (received == nullptr) return receive_unexpected();
  return Done{!received->duplicate, false};
}

TransferOutcome done_receiving(bool changed, bool more) { return Done{changed, more}; }

// Only a Known answer completes a replay; another answer is a protocol failure, which drops the
// object from the queue.
TransferOutcome known_outcome(const ReceiveReply& reply) {
  if (const auto failure = failure_in(reply)) return *failure;
  if (!std::holds_alternative<receive_replies::Known>(std::get<CloudReply>(reply))) return receive_unexpected();
  return Done{};
}

// The object is named by digest and size alone; nothing is downloaded in this mode.
asio::awaitable<TransferOutcome> replay_object(const RunScope& scope, const CloudLinkView& link,
                                               const StoredObject& object) {
  const ReceiveReply known = co_await ask_host_under_lease(scope.lease.context(), replay_command(scope, link, object));
  co_return known_outcome(known);
}

// Begin, parts and finish run in sequence, and the host's answer to begin sets where the parts
// start, so an interrupted transfer resumes instead of starting over.
asio::awaitable<TransferOutcome> receive_object(const RunScope& scope, const CloudLinkView& link,
                                                const StoredObject& object, const ReceiveProvider& provider) {
  const TransferContext& context = scope.lease.context();
  // The size comes from the provider's listing, so it is checked before the host or a download is
  // asked to handle it.
  if (object.size < 1 || object.size > cloud_provider::kMaxObjectBytes) co_return receive_unexpected();
  const ReceiveReply begun = co_await ask_host_under_lease(context, begin_command(scope, link, object));
  if (const auto failure = failure_in(begun)) co_return *failure;
  const std::optional<std::uint64_t> start = offset_of(begun);
  if (!start || !start_fits(*start, object.size)) co_return receive_unexpected();
  std::uint64_t offset = *start;
  // When the host already holds every byte, the download is skipped and only the finish is sent.
  if (offset < object.size) {
    auto downloaded = co_await provider.download(scope, object);
    if (auto* failure = std::get_if<cloud::TransferFailure>(&downloaded)) co_return *failure;
    const std::string& bytes = std::get<std::string>(downloaded);
    // The parts are cut by the listed size, so a shorter download would be read past its end and a
    // longer one cut off unnoticed.
    if (bytes.size() != object.size) co_return receive_unexpected();
    while (offset < object.size) {
      // The last part may be short: resuming at one part with a size of two and a half sends one
      // full part, then a half.
      const std::uint64_t end = std::min<std::uint64_t>(offset + kReceivePartBytes, object.size);
      const ReceiveReply sent =
          co_await ask_host_under_lease(context, part_command(scope, object, offset, part_text(bytes, offset, end)));
      if (const auto failure = failure_in(sent)) co_return *failure;
      // The host must confirm exactly the end of this part. Going on after any other offset would
      // leave a gap or an overlap; an answer without an offset fails the same comparison.
      if (offset_of(sent) != std::optional<std::uint64_t>(end)) co_return receive_unexpected();
      offset = end;
    }
  }
  const ReceiveReply finished = co_await ask_host_under_lease(context, finish_command(scope, object));
  co_return received_outcome(finished);
}

}  // namespace

// The name space and provider are taken by value and live in the coroutine; scope and link are
// references that must outlast it.
asio::awaitable<TransferOutcome> receive_link(const RunScope& scope, const CloudLinkView& link,
                                              std::string name_space, ReceiveProvider provider, LinkMode mode) {
  const ListingKey key = listing_key(scope, link, name_space);
  std::pair<bool, std::optional<std::string>> touched = touch_cursor(scope, key);
  // At most one page is fetched per call, and only when nothing is queued. A new page may be empty
  // yet name a next one; the loop then ends at once and the result asks for more.
  if (touched.first) {
    auto listed = co_await provider.list_page(scope, name_space, std::move(touched.second));
    if (auto* failure = std::get_if<cloud::TransferFailure>(&listed)) {
      // Kind 6 discards the cursor with its page, so the next call lists from the start. After
      // other failures the cursor stays and the same page is asked for again.
      if (failure->kind == 6) drop_cursor(scope, key);
      co_return *failure;
    }
    store_page(scope, key, std::move(std::get<ListedPage>(listed)));
  }
  bool changed = false;
  // The limit keeps one link from taking the whole run; what is left stays queued for the next
  // call.
  for (int i = 0; i < kObjectsPerLink; ++i) {
    const std::optional<StoredObject> object = front_object(scope, key);
    if (!object) break;
    TransferOutcome received = Done{};
    if (mode == LinkMode::Receive) {
      received = co_await receive_object(scope, link, *object, provider);
    } else {
      received = co_await replay_object(scope, link, *object);
    }
    if (const Done* done = std::get_if<Done>(&received)) {
      // Removed only after success, so a run that stops midway meets the same object again.
      pop_front(scope, key, object->digest);
      changed = changed || done->changed;
      continue;
    }
    const cloud::TransferFailure& failure = std::get<cloud::TransferFailure>(received);
    // An unusable object is taken off the queue, or it would block those behind it on every call.
    // The failure is returned either way, and with it the count of changes so far is given up.
    if (drops_object(failure)) {
      pop_front(scope, key, object->digest);
      if (mode == LinkMode::Receive) {
        // Only a receive has something begun at the host to cancel. The answer is ignored so that
        // the first failure is the one returned.
        static_cast<void>(co_await ask_host_under_lease(scope.lease.context(), cancel_command(scope, *object)));
      }
    }
    co_return failure;
  }
  // Read after the loop, so objects beyond the limit and a next page both ask for another call.
  co_return done_receiving(changed, more_listed(scope, key));
}

}  // namespace quadrel::cloud_transfer
