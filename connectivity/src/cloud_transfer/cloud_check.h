// The periodic cloud check: on a turn of the session loop, at most one
// peer, in turn, gets a cloud check task; a peer that is online first
// leaves the direct connection some time to do the work.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "client.h"
#include "cloud_transfer/task_slot.h"
#include "cloud_transfer/transfer_state.h"

namespace quadrel::cloud_transfer {

// The {"phase":"checking"} a started check shows for its peer. When the
// check ends without recording the peer's status (aborted, or its cloud
// generation gone) while its session is still the client's, the peer's
// status goes back to what it was before the check, unless something else
// replaced the mark meanwhile. A session reset clears every status itself.
class CheckingMark {
 public:
  CheckingMark() = default;
  CheckingMark(std::shared_ptr<client::ClientState> client, std::uint64_t session_generation, std::string device_id,
               std::optional<core::json::Value> previous);
  CheckingMark(CheckingMark&& other) noexcept;
  CheckingMark& operator=(CheckingMark&& other) noexcept;
  CheckingMark(const CheckingMark&) = delete;
  CheckingMark& operator=(const CheckingMark&) = delete;
  ~CheckingMark();

  // The check recorded the peer's status: the mark is spent.
  void settle() { client_.reset(); }

 private:
  void take_back();

  std::shared_ptr<client::ClientState> client_;  // none once spent
  std::uint64_t session_generation_ = 0;
  std::string device_id_;
  std::optional<core::json::Value> previous_;
};

// What a started check task is given.
struct CloudCheckStart {
  std::weak_ptr<client::ClientState> owner;
  TaskRegistration registration;  // the slot's new generation
  client::PermitHold permit;      // the session's cloud permit
  std::shared_ptr<client::ClientState> client;
  std::shared_ptr<client::SessionContext> session;
  PeerScope peer;
  std::uint64_t generation = 0;  // the cloud generation read when the check began
  // Last, so that it goes first: before the slot and the permit are given
  // back.
  CheckingMark mark{};
};
using CloudCheckTask = std::function<asio::awaitable<void>(CloudCheckStart)>;

inline constexpr std::int64_t kDirectSyncGraceSeconds = 20;
inline constexpr std::int64_t kCheckSpacingSeconds = 8;
inline constexpr std::int64_t kPeerCheckSpacingSeconds = 30;

// Picks the peer and starts `task` for it on its own strand of
// `executor`; true when a task started. Takes the main lock, the cloud
// state lock and the task slot's lock in turn; never waits.
bool start_cloud_check(client::ClientState& client, const std::shared_ptr<client::SessionContext>& session,
                       const asio::any_io_executor& executor, const CloudCheckTask& task);

// One transfer run for the peer and the chosen integration, with the
// links the check read.
struct TransferRun {
  PeerScope peer;
  std::shared_ptr<client::ClientState> client;
  std::shared_ptr<client::SessionContext> session;
  std::uint64_t generation = 0;
  CloudIntegration integration;
  std::vector<CloudLinkView> links;
};
using RunTransfer = std::function<asio::awaitable<TransferOutcome>(TransferRun)>;

inline constexpr std::size_t kMaxLinks = 128;

// The host's answer to "links": the links, kind 18 for a refusal (the flag
// set) or no answer (clear), kind 20 for any other answer or more than 128
// links.
std::variant<std::vector<CloudLinkView>, cloud::TransferFailure> read_links_answer(const client::HostAnswer& answer);

// The check task: while the transfer may run, asks the host for the peer's
// links (20 s at most), prunes what the tables keep of this peer by them,
// chooses the next integration due and runs `run` for it; records the
// pair's outcome, then, while the session and the cloud generation are
// still the task's, the peer's status. An aborted task records nothing
// (its checking mark is taken back).
// The registration and the permit go when the task ends.
asio::awaitable<void> run_check_task(CloudCheckStart start, RunTransfer run);

// What a finished run leaves behind. For the pair: a done run clears its
// failures and comes again after 8 s (more to do) or 30 s; a failed one
// counts a failure and waits its back-off, or the longer delay the failure
// asks for, at most 3600 s; the integration-wide wait is noted and a
// refused authorization drops the cached access token.
void record_pair_outcome(CloudTransferState& state, const PairKey& pair, const TransferOutcome& outcome,
                         Instant now);
// The same rule on any pair's `backoff`, a done run without more to do
// coming again after `idle_seconds`.
void record_backoff(CloudTransferState& state, Backoff& backoff, const IntegrationId& integration_id,
                    const TransferOutcome& outcome, Instant now, std::int64_t idle_seconds);
// The seconds a peer's checks are shifted by: its endpoint id's byte sum
// modulo 5.
std::int64_t check_jitter_seconds(std::string_view endpoint_id);
// For the peer: the next check in 8 s, the peer itself after base +
// jitter (8 s after more to do or a failure, else 30 s), and its transfer
// status {"cleanup","phase","retry_after_seconds"}.
void record_peer_status(CloudTransferState& state, const PeerScope& peer, const TransferOutcome& outcome,
                        Instant now);

// The peers' transfer status as the poll publishes it, one member per
// peer device id; taken under the cloud state lock.
core::json::Value transfer_status_value(GuardedTransferState& guarded);

}  // namespace quadrel::cloud_transfer
