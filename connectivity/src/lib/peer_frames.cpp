#include "lib/peer_frames.h"

#include <algorithm>
#include <exception>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "json/parse.h"
#include "json/write.h"
#include "lib/clock_wait.h"
#include "text/secure.h"

namespace quadrel::lib {

// Held in coroutine frames: kept out of the unnamed namespace.
namespace frame_limits {

// The limit of one receive: a timer on the receiving task's executor that
// reads the clock once a slice and, once the limit has passed, cancels the
// receive it guards. A cancellation of the receiving task itself is passed
// on to the guarded receive as well.
struct ReceiveLimit {
  ReceiveLimit(const asio::any_io_executor& executor, std::int64_t deadline) : timer(executor), deadline_ms(deadline) {}

  asio::steady_timer timer;
  asio::cancellation_signal signal;
  std::int64_t deadline_ms = 0;
  bool passed = false;
  bool finished = false;
};

void watch_receive_limit(const std::shared_ptr<ReceiveLimit>& limit) {
  const std::int64_t left = std::max<std::int64_t>(limit->deadline_ms - core::platform::monotonic_ms(), 0);
  limit->timer.expires_after(std::chrono::milliseconds(std::min(left, kClockSliceMs)));
  limit->timer.async_wait([limit](const asio::error_code& error) {
    if (error || limit->finished) return;
    if (core::platform::monotonic_ms() < limit->deadline_ms) {
      watch_receive_limit(limit);
      return;
    }
    limit->passed = true;
    limit->signal.emit(asio::cancellation_type::terminal);
  });
}

// Passes a cancellation of the receiving task on to the guarded receive.
struct ForwardCancellation {
  std::shared_ptr<ReceiveLimit> limit;
  void operator()(asio::cancellation_type type) const { limit->signal.emit(type); }
};

}  // namespace frame_limits

namespace {

using frame_limits::ForwardCancellation;
using frame_limits::ReceiveLimit;
using frame_limits::watch_receive_limit;

// Whether a receive may still hand out a stream that the peer finished,
// although the connection check refuses: the session ended with its
// connection's close ("closed", not for want of authorization), the peer
// is still authorized and its lease still runs. Nothing arrives after a
// close, so what is there was sent while the session was live: a peer that
// ends the session once its last message was acknowledged (the first
// puller of a record exchange after its "ack") takes nothing back.
bool readable_after_close(PeerSession& session) {
  const auto& connection = session.connection();
  if (session.readiness.value() != kEndedClosed || !connection || !connection->close_info()) return false;
  if (!session_authorized(session)) return false;
  const std::lock_guard lock(session.mutex);
  return session.clock_ms() < session.tracker.deadline_ms();
}

// The connection check of a receive: the check's kind, unless what is left
// of a closed session may still be read (above).
Outcome receivable(PeerSession& session) {
  Outcome valid = check_connection_valid(session);
  if (!valid && readable_after_close(session)) return {};
  return valid;
}

asio::awaitable<void> send_steps(std::shared_ptr<PeerSession> session, quic::StreamBytes bytes,
                                 std::shared_ptr<Outcome> out) {
  auto& connection = *session->connection();
  auto stream = co_await connection.open_uni();
  if (!stream) {
    *out = refuse(FailureKind::Closed);
    co_return;
  }
  if (auto valid = check_connection_valid(*session); !valid) {
    *out = valid;
    co_return;
  }
  const Outcome written = co_await connection.write_all(*stream, std::move(bytes));
  if (!written) {
    *out = refuse(FailureKind::Closed);
    co_return;
  }
  *out = check_connection_valid(*session);
}

using Received = core::Expected<quic::StreamBytes, FailureKind>;

asio::awaitable<void> receive_steps(std::shared_ptr<PeerSession> session, std::shared_ptr<std::optional<Received>> out) {
  auto& connection = *session->connection();
  auto stream = co_await connection.accept_uni();
  if (!stream) {
    *out = refuse(FailureKind::Closed);
    co_return;
  }
  if (auto valid = receivable(*session); !valid) {
    *out = refuse(valid.error());
    co_return;
  }
  auto bytes = co_await connection.read_to_end(*stream, kMaxFrameBytes);
  if (!bytes) {
    // A stream the close cut short: the session's end reason.
    const bool cut = bytes.error() == FailureKind::Closed && peer_session_ended(*session);
    *out = refuse(cut ? check_lease_expiry(*session) : FailureKind::Protocol);
    co_return;
  }
  if (auto valid = receivable(*session); !valid) {
    *out = refuse(valid.error());
    co_return;
  }
  *out = std::move(bytes);
}

// Runs the receive steps until they end or the limit passes (false). The
// steps run as a task of their own only so that the limit can cancel them;
// the normal path throws nothing and races nothing.
asio::awaitable<bool> receive_within(std::shared_ptr<PeerSession> session, std::shared_ptr<std::optional<Received>> out,
                                     std::chrono::milliseconds limit_ms) {
  const auto executor = co_await asio::this_coro::executor;
  auto limit = std::make_shared<ReceiveLimit>(executor, core::platform::monotonic_ms() + limit_ms.count());
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot own_slot = state.slot();
  if (own_slot.is_connected()) own_slot.assign(ForwardCancellation{limit});
  watch_receive_limit(limit);
  std::exception_ptr failure;
  try {
    co_await asio::co_spawn(executor, receive_steps(std::move(session), out),
                            asio::bind_cancellation_slot(limit->signal.slot(), asio::use_awaitable));
  } catch (...) {
    failure = std::current_exception();
  }
  limit->finished = true;
  limit->timer.cancel();
  if (own_slot.is_connected()) own_slot.clear();
  if (failure && !limit->passed) std::rethrow_exception(failure);
  co_return !limit->passed || (*out && **out);
}

}  // namespace

asio::awaitable<void> wait_session_change(std::shared_ptr<PeerSession> session) {
  for (;;) {
    const auto seen = session->readiness.read();
    if (seen.value >= kEndedUnauthorized) co_return;
    co_await session->readiness.changed(seen.version);
  }
}

asio::awaitable<Outcome> send_frame(std::shared_ptr<PeerSession> session, quic::StreamBytes bytes) {
  if (bytes.size() > kMaxFrameBytes) co_return refuse(FailureKind::Protocol);
  if (auto valid = check_connection_valid(*session); !valid) co_return valid;
  auto out = std::make_shared<Outcome>();
  // A session's end closes its connection, which ends every wait of the
  // steps: whichever the sender saw first, the end reason is the answer.
  co_await send_steps(session, std::move(bytes), out);
  if (!*out && peer_session_ended(*session)) co_return refuse(check_lease_expiry(*session));
  co_return Outcome(*out);
}

asio::awaitable<Received> recv_frame(std::shared_ptr<PeerSession> session, std::chrono::milliseconds limit) {
  if (auto valid = receivable(*session); !valid) co_return refuse(valid.error());
  auto out = std::make_shared<std::optional<Received>>();
  // As for a send, the session's end reaches the steps through the
  // connection's close.
  const bool within = co_await receive_within(session, out, limit);
  if (within && *out && !**out && peer_session_ended(*session)) co_return refuse(check_lease_expiry(*session));
  if (!within || !*out) co_return refuse(FailureKind::Unreachable);
  co_return Received(std::move(**out));
}

core::Expected<quic::StreamBytes, FailureKind> encode_frame(const core::json::Value& message) {
  auto text = core::json::write_secret(message);
  if (!text) return refuse(FailureKind::Protocol);
  quic::StreamBytes bytes;
  bytes.reserve(std::max<std::size_t>(128, text->size()));
  bytes.assign(text->begin(), text->end());
  core::text::wipe(*text);
  return bytes;
}

core::Expected<core::json::Value, FailureKind> decode_frame(const quic::StreamBytes& bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // White space may follow the value, never lead it.
  if (text.empty() || text.front() != '{') return refuse(FailureKind::Protocol);
  auto parsed = core::json::parse(text);
  if (!parsed || !parsed->is_object()) return refuse(FailureKind::Protocol);
  return std::move(*parsed);
}

asio::awaitable<Outcome> send_message(std::shared_ptr<PeerSession> session, const core::json::Value& message) {
  auto bytes = encode_frame(message);
  if (!bytes) co_return refuse(bytes.error());
  co_return co_await send_frame(std::move(session), std::move(*bytes));
}

asio::awaitable<core::Expected<core::json::Value, FailureKind>> recv_message(std::shared_ptr<PeerSession> session,
                                                                            std::chrono::milliseconds limit) {
  auto frame = co_await recv_frame(std::move(session), limit);
  if (!frame) co_return refuse(frame.error());
  co_return decode_frame(*frame);
}

asio::awaitable<Outcome> send_wiped_message(std::shared_ptr<PeerSession> session, core::json::Value message) {
  const Outcome sent = co_await send_message(std::move(session), message);
  core::json::wipe_strings(message);
  co_return sent;
}

}  // namespace quadrel::lib
