#include "jobs/job_channels.h"

#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>

#include "json/parse.h"
#include "json/write.h"
#include "lib/clock_wait.h"
#include "lib/peer_frames.h"
#include "lib/peer_transport.h"

namespace quadrel::jobs {

using core::json::Value;

namespace {

Value peer_value(const PeerScope& peer) { return core::account_trust::peer_scope_to_value(peer); }

bool should_close(const JobChannel& channel, const core::processing_devices::Preferences& preferences,
                  bool desktop_available) {
  if (channel.incoming) return !desktop_available;
  return !(preferences.processing_target && *preferences.processing_target == channel.peer);
}

using namespace asio::experimental::awaitable_operators;

PeerScope peer_of(const lib::PeerSession& session) {
  PeerScope peer;
  peer.account_id = session.identity().account_id;
  peer.device_id = session.identity().peer_device_id;
  peer.endpoint_id = lib::endpoint_id_text(session.peer_id());
  return peer;
}

Value value_reply(std::uint64_t id, Value value) {
  Value out = Value::object();
  out.append("id", Value(id));
  out.append("value", std::move(value));
  return out;
}

}  // namespace

// What a serving task's frame holds lives outside the file's anonymous
// namespace.
namespace serving {

// The host's answer to one incoming request: one reply, or none when the
// request is dropped.
struct AnswerBox {
  lib::Watch<std::optional<std::optional<JobReply>>> answer;
};

struct DeliverAnswer {
  std::shared_ptr<AnswerBox> box;
  void operator()(std::optional<JobReply> reply) const {
    box->answer.update([&](std::optional<std::optional<JobReply>>& held) {
      if (!held) held.emplace(std::move(reply));
      return true;
    });
  }
};

void erase_request(std::deque<PeerJobRequest>& requests, std::uint64_t id) {
  for (auto it = requests.begin(); it != requests.end(); ++it) {
    if (it->id == id) {
      requests.erase(it);
      return;
    }
  }
}

asio::awaitable<void> wait_answer(std::shared_ptr<AnswerBox> box) {
  for (;;) {
    const auto seen = box->answer.read();
    if (seen.value) co_return;
    co_await box->answer.changed(seen.version);
  }
}

}  // namespace serving

asio::awaitable<void> serve_incoming(std::shared_ptr<JobChannels> table, std::uint64_t channel,
                                     std::shared_ptr<lib::PeerSession> session) {
  for (;;) {
    auto value = co_await lib::recv_message(session, std::chrono::milliseconds(kIdleChannelMs));
    if (!value) break;
    auto request = core::processing_devices::read_job_request(*value, core::processing_devices::MessageForm::Named);
    core::json::wipe_strings(*value);
    if (!request) break;
    auto box = std::make_shared<serving::AnswerBox>();
    std::uint64_t id = 0;
    {
      const std::lock_guard lock(table->mutex_);
      if (!lib::check_connection_valid(*session) || !table->channels_.contains(channel) ||
          table->pending_.size() >= kMaxPendingRequests) {
        break;
      }
      id = ++table->next_id_;
      table->pending_.emplace(id, std::pair<std::uint64_t, ReplySlot>(channel, serving::DeliverAnswer{box}));
      table->requests_.push_back(PeerJobRequest{peer_of(*session), std::move(*request), id, channel});
    }
    co_await (serving::wait_answer(box) || lib::sleep_for_ms(kHostAnswerWaitMs) || lib::wait_session_change(session));
    {
      const std::lock_guard lock(table->mutex_);
      table->pending_.erase(id);
      serving::erase_request(table->requests_, id);
    }
    auto answered = box->answer.value();
    if (!answered || !*answered) break;
    const Value reply = core::processing_devices::job_reply_to_value(**answered);
    const Outcome sent = co_await lib::send_message(session, reply);
    if (!sent) break;
  }
  table->close_processing_channel(channel);
}

asio::awaitable<void> run_request(std::shared_ptr<JobChannels> table, std::shared_ptr<JobChannel> channel,
                                  std::uint64_t call_id, std::uint64_t channel_id, std::uint64_t generation,
                                  JobRequest request) {
  auto& session = channel->session;
  FailureKind failure = FailureKind::Protocol;
  std::optional<Value> reply;
  const Value message = core::processing_devices::job_request_to_value(request);
  const Outcome sent = co_await lib::send_message(session, message);
  if (!sent) {
    failure = sent.error();
  } else {
    auto value = co_await lib::recv_message(session, std::chrono::milliseconds(kReplyWaitMs));
    if (!value) {
      failure = value.error();
    } else if (auto read = core::processing_devices::read_job_reply(*value)) {
      reply = core::processing_devices::job_reply_to_value(*read);
    }
  }
  if (reply) {
    table->post_reply(generation, value_reply(call_id, std::move(*reply)));
  } else {
    table->close_processing_channel(channel_id);
    table->post_reply(generation, error_reply(call_id, failure));
  }
  channel->busy.store(false);
}

Value error_reply(std::uint64_t id, FailureKind kind) {
  Value out = Value::object();
  out.append("error", Value(failure_word(kind)));
  out.append("id", Value(id));
  return out;
}

std::uint64_t JobChannels::current_generation() {
  const std::lock_guard lock(mutex_);
  return generation_;
}

void JobChannels::post_reply(std::uint64_t generation, Value entry) {
  const std::lock_guard lock(mutex_);
  if (generation != generation_ || replies_.size() >= kMaxReplies) return;
  replies_.push_back(std::move(entry));
}

core::Expected<std::uint64_t, FailureKind> JobChannels::register_locked(lib::SessionGuard guard, bool incoming,
                                                                        std::uint64_t generation,
                                                                        asio::any_io_executor executor) {
  const std::shared_ptr<lib::PeerSession>& session = guard->session();
  bool outgoing_open = false;
  for (const auto& [id, channel] : channels_) outgoing_open = outgoing_open || !channel->incoming;
  if (generation != generation_ || session->purpose() != lib::Purpose::DesktopAi ||
      !lib::check_connection_valid(*session) || channels_.size() >= kMaxChannels || (!incoming && outgoing_open)) {
    lib::end_session(*session, lib::kEndedUnauthorized);
    return refuse(FailureKind::Deferred);
  }
  const std::uint64_t id = ++next_id_;
  auto channel = std::make_shared<JobChannel>();
  channel->peer = peer_of(*session);
  channel->incoming = incoming;
  channel->session = session;
  channel->guard = std::move(guard);
  channel->executor = std::move(executor);
  channels_.emplace(id, std::move(channel));
  return id;
}

Outcome JobChannels::accept_channel(lib::SessionGuard guard, asio::any_io_executor executor) {
  std::shared_ptr<lib::PeerSession> session = guard->session();
  core::Expected<std::uint64_t, FailureKind> registered = refuse(FailureKind::Deferred);
  {
    const std::lock_guard lock(mutex_);
    registered = register_locked(std::move(guard), true, generation_, executor);
  }
  if (!registered) return refuse(registered.error());
  asio::co_spawn(asio::make_strand(executor), serve_incoming(shared_from_this(), *registered, std::move(session)),
                 asio::detached);
  return {};
}

void JobChannels::finish_open(std::uint64_t call_id, std::uint64_t generation,
                              core::Expected<lib::SessionGuard, FailureKind> opened,
                              asio::any_io_executor executor) {
  Value entry;
  if (!opened) {
    entry = error_reply(call_id, opened.error());
  } else {
    core::Expected<std::uint64_t, FailureKind> registered = refuse(FailureKind::Deferred);
    {
      const std::lock_guard lock(mutex_);
      registered = register_locked(*opened, false, generation, std::move(executor));
    }
    if (registered) {
      Value channel = Value::object();
      channel.append("channel", Value(*registered));
      entry = value_reply(call_id, std::move(channel));
    } else {
      entry = error_reply(call_id, registered.error());
    }
  }
  post_reply(generation, std::move(entry));
}

Outcome JobChannels::handle_processing_request(std::uint64_t id, std::uint64_t channel, const JobRequest& request) {
  std::shared_ptr<JobChannel> found;
  std::uint64_t generation = 0;
  {
    const std::lock_guard lock(mutex_);
    const auto it = channels_.find(channel);
    if (it == channels_.end()) return refuse(FailureKind::Closed);
    found = it->second;
    generation = generation_;
  }
  if (found->incoming) return refuse(FailureKind::Authorization);
  if (auto valid = lib::check_connection_valid(*found->session); !valid) return valid;
  if (found->busy.exchange(true)) return refuse(FailureKind::Deferred);
  auto executor = found->executor;
  asio::co_spawn(asio::make_strand(executor),
                 run_request(shared_from_this(), std::move(found), id, channel, generation, request), asio::detached);
  return {};
}

void JobChannels::handle_processing_reply(std::uint64_t id, JobReply reply) {
  ReplySlot slot;
  {
    const std::lock_guard lock(mutex_);
    const auto found = pending_.find(id);
    if (found == pending_.end()) return;
    const bool open = channels_.contains(found->second.first);
    slot = std::move(found->second.second);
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

void JobChannels::close_locked(std::uint64_t channel, std::vector<ReplySlot>& dropped) {
  const auto found = channels_.find(channel);
  if (found != channels_.end()) {
    if (found->second->session) lib::end_session(*found->second->session, lib::kEndedUnauthorized);
    channels_.erase(found);
  }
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
    ++generation_;
    for (const auto& [id, channel] : channels_) {
      if (channel->session) lib::end_session(*channel->session, lib::kEndedUnauthorized);
    }
    channels_.clear();
    for (auto& [id, entry] : pending_) dropped.push_back(std::move(entry.second));
    pending_.clear();
    requests_.clear();
    replies_.clear();
  }
  release(dropped);
}

Value JobChannels::jobs_status() {
  std::vector<ReplySlot> dropped;
  std::unique_lock lock(mutex_);
  // A channel whose peer lost its standing leaves the table; its tasks stop
  // on their own.
  std::erase_if(channels_, [](const auto& entry) {
    return entry.second->session && !lib::check_connection_valid(*entry.second->session);
  });
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (channels_.contains(it->second.first)) {
      ++it;
    } else {
      dropped.push_back(std::move(it->second.second));
      it = pending_.erase(it);
    }
  }
  std::erase_if(requests_, [this](const PeerJobRequest& request) { return !channels_.contains(request.channel); });
  Value channels = Value::array();
  for (const auto& [id, channel] : channels_) {
    Value entry = Value::object();
    entry.append("id", Value(id));
    entry.append("incoming", Value(channel->incoming));
    entry.append("peer", peer_value(channel->peer));
    channels.push(std::move(entry));
  }
  Value requests = Value::array();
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
  replies_.clear();
  Value out = Value::object();
  out.as_object().reserve(3);
  out.append("channels", std::move(channels));
  out.append("replies", std::move(replies));
  out.append("requests", std::move(requests));
  lock.unlock();
  release(dropped);
  return out;
}

}  // namespace quadrel::jobs
