// The processing channels of one transport client: the peers a device has
// its processing done by, or does processing for, with the requests waiting
// for this host and the outcomes of this host's own calls, handed out by
// poll.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "account_trust/peer_scope.h"
#include "failure.h"
#include "json/value.h"
#include "lib/peer_session.h"
#include "processing_devices/job_messages.h"
#include "processing_devices/targets.h"

namespace quadrel::jobs {

using core::account_trust::PeerScope;
using core::processing_devices::JobReply;
using core::processing_devices::JobRequest;

// Reply entries wait for at most this many polls' worth of outcomes.
inline constexpr std::size_t kMaxReplies = 16;
inline constexpr std::size_t kRequestsPerPoll = 2;
inline constexpr std::size_t kMaxChannels = 4;
inline constexpr std::size_t kMaxPendingRequests = 8;
// How long a requesting device waits for a reply, a desktop for its host's
// answer, and a desktop for the peer's next request.
inline constexpr std::int64_t kReplyWaitMs = 20000;
inline constexpr std::int64_t kHostAnswerWaitMs = 20000;
inline constexpr std::int64_t kIdleChannelMs = 30000;

struct JobChannel {
  PeerScope peer;  // endpoint id as 64 lower-case hexadecimal digits
  bool incoming = false;
  std::shared_ptr<lib::PeerSession> session;
  lib::SessionGuard guard;  // keeps the session while the channel is open
  asio::any_io_executor executor;  // where the channel's tasks run
  std::atomic<bool> busy{false};   // one request in flight on an outgoing channel
};

// A peer's request waiting for this host.
struct PeerJobRequest {
  PeerScope peer;
  JobRequest command;
  std::uint64_t id = 0;
  std::uint64_t channel = 0;
};

// Where the host's reply to an incoming request goes; called at most once,
// with no reply when the request is dropped unanswered, never under the
// table's lock.
using ReplySlot = std::function<void(std::optional<JobReply>)>;

class JobChannels : public std::enable_shared_from_this<JobChannels> {
 public:
  std::uint64_t current_generation();

  // Registers a peer's desktop-processing session as an incoming channel
  // and starts serving it on `executor`; a refused session is ended.
  Outcome accept_channel(lib::SessionGuard guard, asio::any_io_executor executor);
  // The last step of an open: registers the session as the outgoing channel
  // under `generation` and posts the call's entry (the channel, or the
  // failure) under that generation.
  void finish_open(std::uint64_t call_id, std::uint64_t generation,
                   core::Expected<lib::SessionGuard, FailureKind> opened,
                   asio::any_io_executor executor);

  // Appends a reply entry when `generation` is current and fewer than 16
  // wait; otherwise the entry is dropped.
  void post_reply(std::uint64_t generation, core::json::Value entry);

  // Sends a request on an outgoing channel: "closed" for a channel that is
  // not open, "authorization" for an incoming one, the session check's kind
  // for a peer no longer valid, "deferred" while a request is in flight;
  // otherwise the request task posts the reply or the failure.
  Outcome handle_processing_request(std::uint64_t id, std::uint64_t channel, const JobRequest& request);
  // Hands the host's reply to the request waiting under `id`; dropped when
  // none waits or its channel is gone.
  void handle_processing_reply(std::uint64_t id, JobReply reply);
  // Closes one channel with its queued and waiting requests; an unknown id
  // changes nothing.
  void close_processing_channel(std::uint64_t channel);
  // Closes the channels the new preferences no longer allow: incoming ones
  // when desktop processing is off, outgoing ones unless the target names
  // their peer byte for byte.
  void close_channels(const core::processing_devices::Preferences& preferences, bool desktop_available);
  // Closes every channel and forgets all queued work; work started before
  // can no longer post.
  void close_all_channels();

  // {"channels", "replies", "requests"}: every open channel by id, every
  // waiting reply entry and at most two queued requests, which leave their
  // queues.
  core::json::Value jobs_status();

 private:
  // Removes a channel with its requests and ends its session; the slots of
  // its waiting requests go to `dropped`, to be released once the lock is
  // let go.
  void close_locked(std::uint64_t channel, std::vector<ReplySlot>& dropped);
  static void release(std::vector<ReplySlot>& dropped);
  // The channel's id, or "deferred" with the session ended.
  core::Expected<std::uint64_t, FailureKind> register_locked(lib::SessionGuard guard, bool incoming,
                                                             std::uint64_t generation, asio::any_io_executor executor);

  friend asio::awaitable<void> serve_incoming(std::shared_ptr<JobChannels> table, std::uint64_t channel,
                                              std::shared_ptr<lib::PeerSession> session);
  friend asio::awaitable<void> run_request(std::shared_ptr<JobChannels> table, std::shared_ptr<JobChannel> channel,
                                           std::uint64_t call_id, std::uint64_t channel_id, std::uint64_t generation,
                                           JobRequest request);

  std::mutex mutex_;
  std::deque<PeerJobRequest> requests_;
  std::deque<core::json::Value> replies_;
  std::uint64_t generation_ = 0;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::shared_ptr<JobChannel>> channels_;
  std::map<std::uint64_t, std::pair<std::uint64_t, ReplySlot>> pending_;
};

// {"id": <call id>, "error": <the kind's word>}.
core::json::Value error_reply(std::uint64_t id, FailureKind kind);

}  // namespace quadrel::jobs
