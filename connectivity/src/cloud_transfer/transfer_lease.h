// A transfer run's cloud lease: taken from the account service for the
// run's peer and integration, renewed every 2 s beside the run while the
// run may go on, and let go with the run. Every question the run puts to
// the host is asked under it and given up once it is lost.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "client.h"
#include "cloud_failure.h"
#include "cloud_sync/sync_command.h"
#include "cloud_sync/sync_reply.h"
#include "cloud_transfer/task_slot.h"
#include "cloud_transfer/transfer_context.h"

namespace quadrel::cloud_transfer {

inline constexpr std::int64_t kLeaseRenewalMs = 2000;
inline constexpr std::int64_t kLeaseLookMs = 50;

// Held by the run for its whole length; dropping it aborts the renewal,
// whose end marks the lease lost. Nothing is sent to the account service.
class TransferLease {
 public:
  TransferLease(TransferContext context, TaskHandle renewal)
      : context_(std::move(context)), renewal_(std::move(renewal)) {}
  TransferLease(TransferLease&& other) noexcept
      : context_(std::move(other.context_)), renewal_(std::exchange(other.renewal_, std::nullopt)) {}
  TransferLease& operator=(TransferLease&&) = delete;
  TransferLease(const TransferLease&) = delete;
  TransferLease& operator=(const TransferLease&) = delete;
  ~TransferLease() {
    if (renewal_) renewal_->abort();
  }
  const TransferContext& context() const { return context_; }

 private:
  TransferContext context_;
  std::optional<TaskHandle> renewal_;
};

using LeaseResult = std::variant<TransferLease, cloud::TransferFailure>;

// While the run may go on (kind 19 otherwise, nothing sent), asks for the
// lease and checks it against the peer and the integration, and that it
// has not run out yet (kind 16 with the account failure); then starts the
// renewal on a strand of its own.
asio::awaitable<LeaseResult> acquire_transfer_lease(std::shared_ptr<client::ClientState> client,
                                                    std::shared_ptr<client::SessionContext> session, PeerScope peer,
                                                    CloudIntegration integration, std::uint64_t generation);

// The record command "cloud" carrying `command`.
core::json::Value cloud_record_command(const core::cloud_sync::CloudCommand& command);
// The host's answer read as a cloud reply: kind 18 for a refusal (the
// flag set) or no answer (clear), kind 20 for anything but a cloud reply.
std::variant<core::cloud_sync::CloudReply, cloud::TransferFailure> read_cloud_answer(const client::HostAnswer& answer);

// Asks the host while the lease holds: checked before the question, every
// 50 ms while it waits (a lost lease withdraws the question) and once
// more on the answer, kind 19 whenever the check fails.
asio::awaitable<std::variant<core::cloud_sync::CloudReply, cloud::TransferFailure>> ask_host_under_lease(
    const TransferContext& context, core::cloud_sync::CloudCommand command);

}  // namespace quadrel::cloud_transfer
