/*
 * Keeps the open job channels, the reply slots waiting on them, and the requests and replies
 * queued for the next status poll, all under one mutex. Closing a channel takes its waiting slots
 * and queued requests with it, and those slots are then called with no value so that nobody waits
 * for a reply that cannot come. A generation number, raised when everything is closed, keeps
 * replies from before that moment out of the queue.
 */
#include "jobs/job_channels.h"

#include <vector>

namespace quadrel::jobs {

using core::json::Value;

namespace {

Value peer_value(const PeerScope& peer) { return core::account_trust::peer_scope_to_value(peer); }

// An incoming channel depends on the desktop alone, an outgoing one on the target alone. With no
// target set every outgoing channel closes; with one set, only channels to that exact peer stay.
bool should_close(const JobChannel& channel, const core::processing_devices::Preferences& preferences,
                  bool desktop_available) {
  if (channel.incoming) return !desktop_available;
  return !(preferences.processing_target && *preferences.processing_target == channel.peer);
}

}  // namespace

Value error_reply(std::uint64_t id, FailureKind kind) {
  Value out = Value::object();
  out.append("error", Value(failure_word(kind)));
  out.append("id", Value(id));
  return out;
}

// Read when work begins and handed back to post_reply with the result.
std::uint64_t JobChannels::current_generation() {
  const std::lock_guard lock(mutex_);
  return generation_;
}

void JobChannels::post_reply(std::uint64_t generation, Value entry) {
  const std::lock_guard lock(mutex_);
  // The entry is dropped silently when it is stale or the queue is full. Work begun in generation
  // 3 that ends after close_all_channels has made it 4 leaves no reply.
  if (generation != generation_ || replies_.size() >= kMaxReplies) return;
  replies_.push_back(std::move(entry));
}

Outcome JobChannels::handle_processing_request(std::uint64_t, std::uint64_t channel, const JobRequest&) {
  std::vector<ReplySlot> dropped;
  {
    const std::lock_guard lock(mutex_);
    const auto found = channels_.find(channel);
    if (found == channels_.end()) return refuse(FailureKind::Closed);
    if (found->second->incoming) return refuse(FailureKind::Authorization);
    // An outgoing channel carries requests over its peer session, which
    // the peer network opens; without one the channel is gone.
    close_locked(channel, dropped);
  }
  release(dropped);
  return refuse(FailureKind::Closed);
}

void JobChannels::handle_processing_reply(std::uint64_t id, JobReply reply) {
  ReplySlot slot;
  {
    const std::lock_guard lock(mutex_);
    const auto found = pending_.find(id);
    if (found == pending_.end()) return;
    const bool open = channels_.contains(found->second.first);
    slot = std::move(found->second.second);
    // Removed before the slot is called, so a second reply with the same id finds nothing and is
    // ignored.
    pending_.erase(found);
    if (!open) {
      std::vector<ReplySlot> dropped;
      dropped.push_back(std::move(slot));
      release(dropped);
      return;
    }
  }
  if (slot) slot(std::move(reply));
}

// The caller holds mutex_. The slots are moved into `dropped` rather than called, so the caller
// can release them after unlocking. An id that is not open does no harm.
void JobChannels::close_locked(std::uint64_t channel, std::vector<ReplySlot>& dropped) {
  channels_.erase(channel);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.first == channel) {
      dropped.push_back(std::move(it->second.second));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(requests_, [&](const PeerJobRequest& request) { return request.channel == channel; });
}

// An empty value tells a slot that no reply will come; empty slots are skipped.
void JobChannels::release(std::vector<ReplySlot>& dropped) {
  for (ReplySlot& slot : dropped) {
    if (slot) slot(std::nullopt);
  }
}

void JobChannels::close_processing_channel(std::uint64_t channel) {
  std::vector<ReplySlot> dropped;
  {
    const std::lock_guard lock(mutex_);
    close_locked(channel, dropped);
  }
  release(dropped);
}

void JobChannels::close_channels(const core::processing_devices::Preferences& preferences, bool desktop_available) {
  std::vector<ReplySlot> dropped;
  {
    const std::lock_guard lock(mutex_);
    // The ids are collected first because close_locked erases from channels_, which would
    // invalidate the iterator of the loop above.
    std::vector<std::uint64_t> closing;
    for (const auto& [id, channel] : channels_) {
      if (should_close(*channel, preferences, desktop_available)) closing.push_back(id);
    }
    for (const std::uint64_t id : closing) close_locked(id, dropped);
  }
  release(dropped);
}

void JobChannels::close_all_channels() {
  std::vector<ReplySlot> dropped;
  {
    const std::lock_guard lock(mutex_);
    // Raised under the same lock that clears the queues, so no reply of the old generation can be
    // queued after the clearing.
    ++generation_;
    channels_.clear();
    for (auto& [id, entry] : pending_) dropped.push_back(std::move(entry.second));
    pending_.clear();
    requests_.clear();
    replies_.clear();
  }
  release(dropped);
}

// Polling uses things up: the requests and replies returned are gone from the queues afterwards,
// while the channels are only listed and appear again next time.
Value JobChannels::jobs_status() {
  const std::lock_guard lock(mutex_);
  Value channels = Value::array();
  for (const auto& [id, channel] : channels_) {
    Value entry = Value::object();
    entry.append("id", Value(id));
    entry.append("incoming", Value(channel->incoming));
    entry.append("peer", peer_value(channel->peer));
    channels.push(std::move(entry));
  }
  Value requests = Value::array();
  // Takes at most kRequestsPerPoll from the front; the rest keep their order for the next poll.
  for (std::size_t taken = 0; taken < kRequestsPerPoll && !requests_.empty(); ++taken) {
    PeerJobRequest request = std::move(requests_.front());
    requests_.pop_front();
    Value command = core::processing_devices::job_request_to_value(request.command);
    Value entry = Value::object();
    entry.append("channel", Value(request.channel));
    entry.append("command", std::move(command));
    entry.append("id", Value(request.id));
    entry.append("peer", peer_value(request.peer));
    requests.push(std::move(entry));
  }
  Value replies = Value::array();
  for (Value& entry : replies_) replies.push(std::move(entry));
  // The entries were moved from above, so they must go; this also makes room again under
  // kMaxReplies.
  replies_.clear();
  Value out = Value::object();
  out.as_object().reserve(3);
  out.append("channels", std::move(channels));
  out.append("replies", std::move(replies));
  out.append("requests", std::move(requests));
  return out;
}

}  // namespace quadrel::jobs
