// The record exchange's two parties: the peer device over the record
// channel, one request and one answer at a time, and this device's host,
// asked one record command at a time while the peer session stays valid.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "account_trust/peer_scope.h"
#include "common/expected.h"
#include "direct_records/record_command.h"
#include "domain/ids.h"
#include "failure.h"
#include "json/value.h"
#include "lib/peer_session.h"
#include "records/message.h"

namespace quadrel::records {

using core::account_trust::PeerScope;

// The host's record reply (read by the peer channels' rules), or the
// failure of the request: "deferred", or "storage" when the host found the
// data invalid.
using HostReply = core::Expected<core::json::Value, FailureKind>;
// Submits one record command to the host on behalf of the exchange's peer.
// The command stays the caller's until the answer (or the request's end).
using RecordHost = std::function<asio::awaitable<HostReply>(const core::json::Value& command)>;

// A host command or answer, wiped however its holder ends, a coroutine's
// frame included: a cloud command may carry an offer's key and tokens, a
// shared step the notebook's content.
struct WipedValue {
  core::json::Value value;
  explicit WipedValue(core::json::Value v) : value(std::move(v)) {}
  WipedValue(const WipedValue&) = delete;
  WipedValue& operator=(const WipedValue&) = delete;
  ~WipedValue() { core::json::wipe_strings(value); }
};

// What one exchange reports besides success.
struct ExchangeProgress {
  std::uint64_t records_committed = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t cloud_transfers = 0;  // confirmed hand-overs, one per direction and integration
  bool cloud_incomplete = false;      // some cloud step was declined or skipped
  bool host_work_left = false;        // the host still asked for more after settling
};

// The responder's offers that the peer has yet to confirm: (integration id,
// key id) pairs, at most 32; the lock is held for one lookup at a time.
inline constexpr std::size_t kMaxPendingConfirmations = 32;
struct PendingConfirmations {
  using Pair = std::pair<core::domain::Uuid, core::domain::Uuid>;
  std::mutex mutex;
  std::vector<Pair> pairs;

  // Removes the pair; false when it was not there.
  bool take(const Pair& pair);
  // Keeps the pair; false when 32 others are kept already.
  bool keep(const Pair& pair);
};

// The state one exchange shares between its steps. Owned by the exchange.
struct ExchangeContext {
  ExchangeContext(std::shared_ptr<lib::PeerSession> peer_session, RecordHost record_host);

  std::shared_ptr<lib::PeerSession> session;
  RecordHost host;
  // The peer as the connection's authorization names it, the endpoint id
  // as 64 lower-case hexadecimal characters.
  PeerScope peer;
  // This device's id as the same authorization names it.
  std::string own_device_id;
  // Whether the last inventory exchange agreed on cloud control version 1.
  bool cloud_control = false;
  std::atomic<std::uint64_t> cloud_control_count{0};
  PendingConfirmations pending;
  ExchangeProgress progress;
  // Set once the peer's part is done (`Done` answered, or its answer
  // received): the closing settle is this device's own work, which the
  // peer's end of the session, due as soon as its side is done, must not
  // fail.
  bool peer_done = false;
};

// The one cloud control version this library speaks.
inline constexpr std::uint32_t kCloudControlVersion = 1;

// The record command as the host request's "command"; "protocol" for a
// shared-transfer command, which this channel never sends.
core::Expected<core::json::Value, FailureKind> record_command_value(const core::direct_records::RecordCommand& command);

// Sends the request and returns the record reply of the peer's answer,
// which must be a `Reply`; an `Inventory` request sets the cloud control
// flag anew from the answer's version.
asio::awaitable<core::Expected<core::json::Value, FailureKind>> exchange_request(ExchangeContext& context,
                                                                                Message request);

// One record command to the host: "authorization" when the peer session is
// not valid before the request or after the answer, or the session ends
// while the host works (a late answer is dropped), until the peer is done;
// the host's failure otherwise. The reply is returned unchecked.
asio::awaitable<HostReply> ask_record_host(ExchangeContext& context, core::direct_records::RecordCommand command);

// The record reply's "result", empty when it has none.
std::string_view reply_result(const core::json::Value& reply);

// Lets the host project and flush: "project", "flush", "project", "flush",
// each repeated with a yield before every repeat while the host answers
// "more", at most 128 calls each. True when some command still asked for
// more at its 128th call; "protocol" for an answer that is not "step".
asio::awaitable<core::Expected<bool, FailureKind>> settle_host(ExchangeContext& context);
inline constexpr std::uint32_t kMaxSettleCalls = 128;

}  // namespace quadrel::records
