/*
 * Carries one message per QUIC unidirectional stream, racing each transfer against the end of its
 * session. A sent message is encoded to bytes, checked for size and session validity, then written
 * by steps that leave their result in a shared slot; a received one takes the reverse path with a
 * time limit added. The slot is needed because the race only tells which branch finished first.
 * When the session has ended, its end reason replaces the plain failure of a stream.
 */
#include "lib/peer_frames.h"

#include <asio/experimental/awaitable_operators.hpp>

#include "json/parse.h"
#include "json/write.h"
#include "lib/clock_wait.h"
#include "text/secure.h"

namespace quadrel::lib {

namespace {

using namespace asio::experimental::awaitable_operators;

// Leaves its result in `out`; validity is checked again after each wait, since the session can end
// while the coroutine is suspended.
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

// An `out` still empty afterwards means these steps never reached a result, which recv_frame tells
// apart from a stored failure.
asio::awaitable<void> receive_steps(std::shared_ptr<PeerSession> session, std::shared_ptr<std::optional<Received>> out) {
  auto& connection = *session->connection();
  auto stream = co_await connection.accept_uni();
  if (!stream) {
    *out = refuse(FailureKind::Closed);
    co_return;
  }
  if (auto valid = check_connection_valid(*session); !valid) {
    *out = refuse(valid.error());
    co_return;
  }
  auto bytes = co_await connection.read_to_end(*stream, kMaxFrameBytes);
  if (!bytes) {
    *out = refuse(FailureKind::Protocol);
    co_return;
  }
  if (auto valid = check_connection_valid(*session); !valid) {
    *out = refuse(valid.error());
    co_return;
  }
  *out = std::move(bytes);
}

}  // namespace

asio::awaitable<void> wait_session_change(std::shared_ptr<PeerSession> session) {
  for (;;) {
    // Value and version come from one read, so a change made before the wait begins moves the
    // version on and the wait returns at once.
    const auto seen = session->readiness.read();
    if (seen.value >= kEndedUnauthorized) co_return;
    co_await session->readiness.changed(seen.version);
  }
}

asio::awaitable<Outcome> send_frame(std::shared_ptr<PeerSession> session, quic::StreamBytes bytes) {
  if (bytes.size() > kMaxFrameBytes) co_return refuse(FailureKind::Protocol);
  if (auto valid = check_connection_valid(*session); !valid) co_return valid;
  // Starts as success; send_steps overwrites it on each of its paths.
  auto out = std::make_shared<Outcome>();
  auto race = co_await (wait_session_change(session) || send_steps(session, std::move(bytes), out));
  // A session's end also closes its connection: whichever the sender saw
  // first, the end reason is the answer.
  if (race.index() == 0 || (!*out && peer_session_ended(*session))) co_return refuse(check_lease_expiry(*session));
  co_return Outcome(*out);
}

asio::awaitable<Received> recv_frame(std::shared_ptr<PeerSession> session, std::chrono::milliseconds limit) {
  if (auto valid = check_connection_valid(*session); !valid) co_return refuse(valid.error());
  auto out = std::make_shared<std::optional<Received>>();
  auto race = co_await (wait_session_change(session) || receive_steps(session, out) || sleep_for_ms(limit.count()));
  // Index 0 is the session's end, 1 the receive steps, 2 the time limit. A receive failure counts
  // as the session's end only if the session has really ended.
  if (race.index() == 0 || (race.index() == 1 && *out && !**out && peer_session_ended(*session))) {
    co_return refuse(check_lease_expiry(*session));
  }
  if (race.index() == 2 || !*out) co_return refuse(FailureKind::Unreachable);
  co_return Received(std::move(**out));
}

core::Expected<quic::StreamBytes, FailureKind> encode_frame(const core::json::Value& message) {
  auto text = core::json::write_secret(message);
  if (!text) return refuse(FailureKind::Protocol);
  quic::StreamBytes bytes;
  // Reserves at least 128 bytes, so a text of 40 bytes still gets room for 128.
  bytes.reserve(std::max<std::size_t>(128, text->size()));
  bytes.assign(text->begin(), text->end());
  // The text is a second copy of the message, wiped once the bytes hold it.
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

// The message is held by reference and read only once the coroutine is awaited, so it must live
// until then.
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

// Takes the message by value so that the wipe reaches this coroutine's own copy, after a refused
// send as well as a successful one.
asio::awaitable<Outcome> send_wiped_message(std::shared_ptr<PeerSession> session, core::json::Value message) {
  const Outcome sent = co_await send_message(std::move(session), message);
  core::json::wipe_strings(message);
  co_return sent;
}

}  // namespace quadrel::lib
