// Coroutine bodies here hold no lambda, no structured binding and no
// braced list: GCC 12 cannot build those with optimisation and debug
// information.
#include "records/channel.h"

#include <algorithm>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>

#include "lib/branch_race.h"
#include "lib/peer_frames.h"
#include "lib/peer_transport.h"

namespace quadrel::records {

namespace {

namespace actions = core::direct_records::actions;
using core::direct_records::kRecordActions;
using core::direct_records::RecordCommand;
using core::json::Value;

// The action name is looked up by the variant's index, so kRecordActions must list its names in
// the order of RecordCommand's alternatives. If one is reordered without the other, commands go
// out under the wrong name.
Value tagged_command(const RecordCommand& command) {
  Value out = Value::object();
  out.append("action", Value(kRecordActions[command.index()]));
  return out;
}

// The settling order: true for "project", false for "flush".
constexpr bool kSettleProjects[] = {true, false, true, false};

// The host gets only a reference to the command, so this frame owns both the command and a copy of
// the host function until the answer is in. If the race in ask_record_host cancels the call,
// destroying the frame still wipes the command's strings.
asio::awaitable<HostReply> run_host_request(RecordHost host, Value command) {
  const WipedValue held(std::move(command));
  co_return co_await host(held.value);
}

}  // namespace

// Lookup and removal happen under one lock, so two confirmations of the same pair cannot both
// succeed: the second gets false unless the pair was kept again in between.
bool PendingConfirmations::take(const Pair& pair) {
  const std::lock_guard lock(mutex);
  const auto found = std::find(pairs.begin(), pairs.end(), pair);
  if (found == pairs.end()) return false;
  pairs.erase(found);
  return true;
}

// The duplicate check comes before the limit, so a pair already held returns true even when 32 are
// kept, and is not stored twice. A new pair offered at that point is refused and the list stays as
// it was.
bool PendingConfirmations::keep(const Pair& pair) {
  const std::lock_guard lock(mutex);
  if (std::find(pairs.begin(), pairs.end(), pair) != pairs.end()) return true;
  if (pairs.size() >= kMaxPendingConfirmations) return false;
  pairs.push_back(pair);
  return true;
}

// The body reads through the member, because the parameter has already been moved from and is
// empty. The session must not be null.
ExchangeContext::ExchangeContext(std::shared_ptr<lib::PeerSession> peer_session, RecordHost record_host)
    : session(std::move(peer_session)), host(std::move(record_host)) {
  const lib::LeaseIdentity& identity = session->identity();
  peer.account_id = identity.account_id;
  peer.device_id = identity.peer_device_id;
  peer.endpoint_id = lib::endpoint_id_text(session->peer_id());
  own_device_id = identity.local_device_id;
}

// An alternative without a branch below, such as Project or Flush, goes out as its action name
// alone. A new alternative that carries fields needs its own branch, or its fields are silently
// left out.
core::Expected<Value, FailureKind> record_command_value(const RecordCommand& command) {
  if (std::holds_alternative<actions::Shared>(command)) return refuse(FailureKind::Protocol);
  Value out = tagged_command(command);
  if (const auto* cloud = std::get_if<actions::Cloud>(&command)) {
    out.append("command", core::cloud_sync::cloud_command_to_value(cloud->command));
  } else if (const auto* inventory = std::get_if<actions::Inventory>(&command)) {
    out.append("after", Value(inventory->after));
  } else if (const auto* part = std::get_if<actions::Part>(&command)) {
    out.append("id", Value(part->id));
    out.append("part", Value(part->part));
  } else if (const auto* begin = std::get_if<actions::Begin>(&command)) {
    out.append("id", Value(begin->id));
    out.append("bytes", Value(begin->bytes));
  } else if (const auto* receive = std::get_if<actions::Receive>(&command)) {
    out.append("id", Value(receive->id));
    out.append("offset", Value(receive->offset));
    out.append("data", Value(receive->data));
  } else if (const auto* finish = std::get_if<actions::Finish>(&command)) {
    out.append("id", Value(finish->id));
  } else if (const auto* advance = std::get_if<actions::Advance>(&command)) {
    out.append("sequence", Value(advance->sequence));
    out.append("id", Value(advance->id));
  }
  return out;
}

// A missing or non-string result reads as empty, which matches neither "step" nor "cloud", so
// callers refuse it with the same comparison. Compare the view while the reply is still alive and
// not yet wiped.
std::string_view reply_result(const Value& reply) {
  const Value* result = reply.find("result");
  if (result == nullptr || !result->is_string()) return {};
  return result->as_string();
}

asio::awaitable<core::Expected<Value, FailureKind>> exchange_request(ExchangeContext& context, Message request) {
  const bool inventory = std::holds_alternative<messages::Inventory>(request);
  const Outcome sent = co_await send_message(context.session, request);
  if (!sent) co_return refuse(sent.error());
  auto answer = co_await recv_message(context.session);
  if (!answer) co_return refuse(answer.error());
  auto* reply = std::get_if<messages::Reply>(&*answer);
  if (reply == nullptr) co_return refuse(FailureKind::Protocol);
  // Every inventory answer decides the flag anew.
  if (inventory) context.cloud_control = reply->cloud_control_version == kCloudControlVersion;
  co_return std::move(reply->reply);
}

asio::awaitable<HostReply> ask_record_host(ExchangeContext& context, RecordCommand command) {
  using namespace asio::experimental::awaitable_operators;
  // Checked before the command is built, so a session that is no longer valid hands nothing to the
  // host.
  if (!context.peer_done && !lib::check_connection_valid(*context.session)) {
    co_return refuse(FailureKind::Authorization);
  }
  auto value = record_command_value(command);
  if (!value) co_return refuse(value.error());
  if (context.peer_done) co_return co_await run_host_request(context.host, std::move(*value));
  // The host's work races the session's end; the end is looked at first.
  auto race = co_await (lib::wait_session_change(context.session) ||
                        run_host_request(context.host, std::move(*value)));
  // Index 0 is the session's change. The losing host request has been cancelled, and no answer of
  // its is used.
  if (race.index() == 0) co_return refuse(FailureKind::Authorization);
  HostReply answer = std::move(std::get<1>(race));
  if (!answer) co_return answer;
  // The session may have lost its validity while the answer was on its way back. The answer may
  // hold keys, so it is wiped before the refusal.
  if (!lib::check_connection_valid(*context.session)) {
    core::json::wipe_strings(*answer);
    co_return refuse(FailureKind::Authorization);
  }
  co_return answer;
}

asio::awaitable<core::Expected<bool, FailureKind>> settle_host(ExchangeContext& context) {
  bool work_left = false;
  for (const bool project : kSettleProjects) {
    for (std::uint32_t calls = 1;; ++calls) {
      RecordCommand command = actions::Flush();
      if (project) command = actions::Project();
      const HostReply answer = co_await ask_record_host(context, std::move(command));
      if (!answer) co_return refuse(answer.error());
      const Value* more = answer->find("more");
      if (reply_result(*answer) != "step" || more == nullptr || !more->is_bool()) {
        co_return refuse(FailureKind::Protocol);
      }
      if (!more->as_bool()) break;
      // Other tasks run before the host is asked again, or before the
      // next command once this one has had its calls.
      co_await lib::yield_turn();
      // The count restarts for each of the four entries, so one settle makes at most 4 x 128 = 512
      // host calls. The break leaves only the inner loop, and the next command still gets its
      // turn. A command whose 128th answer says no more has already left the loop above. Once set,
      // work_left stays true even if a later round finishes the work.
      if (calls == kMaxSettleCalls) {
        work_left = true;
        break;
      }
    }
  }
  co_return work_left;
}

}  // namespace quadrel::records
