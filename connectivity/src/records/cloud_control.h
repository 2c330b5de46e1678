// The hand-over of cloud links between two devices of one account, inside
// a record exchange: the side that pulls second lists both devices' cloud
// integrations and hands each over in both directions (offer, accept,
// confirm); the side serving answers each command through its host. Every
// command, answer and offer is checked before it reaches a host or the
// peer; the library never keeps an offer nor looks into it further.
#pragma once

#include <cstdint>
#include <optional>

#include <asio/awaitable.hpp>

#include "cloud_sync/sync_command.h"
#include "cloud_sync/sync_reply.h"
#include "common/expected.h"
#include "domain/ids.h"
#include "failure.h"
#include "records/channel.h"

namespace quadrel::records::cloud_control {

using core::cloud_sync::CloudCommand;
using core::cloud_sync::CloudControlOffer;
using core::cloud_sync::CloudReply;

// Integrations one list may name.
inline constexpr std::size_t kMaxIntegrations = 32;

// Who wrote an offer: the peer for this device (inbound) or this device's
// host for the peer (outbound).
enum class Direction : std::uint8_t { Inbound, Outbound };

// What a command's answer must be.
struct Expectation {
  enum class Kind : std::uint8_t { Integrations, Offer, AcceptAck, ConfirmAck };
  Kind kind = Kind::Integrations;
  core::domain::Uuid integration_id{};  // Offer, AcceptAck
  core::domain::Uuid key_id{};          // AcceptAck
};

// The offer's parties, form, credential, receipt, key and size, in that
// order; "protocol" at the first rule that fails. The decoded key is wiped.
Outcome check_offer(const ExchangeContext& context, const CloudControlOffer& offer, Direction direction);
// One of the four control commands, within 49152 bytes, an accepted offer
// passing the offer check, a confirmed acknowledgement's receipt valid.
core::Expected<Expectation, FailureKind> check_cloud_command(const ExchangeContext& context,
                                                             const CloudCommand& command, Direction direction);
// The answer the expectation asks for, within 49152 bytes.
Outcome check_cloud_answer(const ExchangeContext& context, const Expectation& expected, const CloudReply& reply,
                           Direction direction);

// A checked answer, or none when the host or the peer declined.
using CloudAnswer = core::Expected<std::optional<CloudReply>, FailureKind>;

// The command as the peer's, run on this device's host; the answer as made
// for the peer. A host failure "storage" declines.
asio::awaitable<CloudAnswer> ask_host_cloud(ExchangeContext& context, CloudCommand command);
// The command sent to the serving peer, its answer as the peer's. Only
// while cloud control is agreed; `CloudControlUnavailable` declines.
asio::awaitable<CloudAnswer> ask_peer_cloud(ExchangeContext& context, CloudCommand command);

// The client's steps: both lists, merged by id, each integration handed
// over in both directions in ascending id order; `cloud_transfers` and
// `cloud_incomplete` go into the progress.
asio::awaitable<Outcome> run_cloud_control(ExchangeContext& context);
// The responder's answer to one `CloudControl` (flag and count already
// checked): a `Reply` or `CloudControlUnavailable`, or the failure that
// ends serving.
asio::awaitable<Outcome> serve_cloud_control(ExchangeContext& context, CloudCommand command);

}  // namespace quadrel::records::cloud_control

namespace quadrel::records {
using cloud_control::run_cloud_control;
using cloud_control::serve_cloud_control;
}  // namespace quadrel::records
