// A connection as its callers use it: the handshake's outcome, its
// unidirectional streams and its close. Each call reads or changes the
// connection's state under the endpoint's lock and leaves the packets to
// the strand.
#include <mutex>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include "lib/quic_endpoint_core.h"

namespace quadrel::lib::quic {

// The handle only shares the core and the state, so several handles can stand for one connection
// and all see the same streams and close.
Connection::Connection(std::shared_ptr<EndpointCore> core, std::shared_ptr<ConnectionState> state)
    : core_(std::move(core)), state_(std::move(state)) {}

bool Connection::incoming() const { return state_->server; }

std::string Connection::protocol() const {
  const std::lock_guard lock(core_->mutex);
  return state_->protocol;
}

EndpointId Connection::peer_id() const {
  const std::lock_guard lock(core_->mutex);
  return state_->peer;
}

bool Connection::handshake_completed() const {
  const std::lock_guard lock(core_->mutex);
  return state_->handshake_done;
}

// Waits in a loop that the other calls here repeat: note the version, check the state under the
// lock, release it, then wait for a version other than the noted one. Noting the version first
// matters, because a change that lands between the check and the wait would otherwise be missed. A
// completed handshake is tested before the close, so it still counts as success after the
// connection has closed.
asio::awaitable<Outcome> Connection::handshake() {
  for (;;) {
    const std::uint64_t seen = state_->changes.version();
    {
      const std::lock_guard lock(core_->mutex);
      if (state_->handshake_done) co_return Outcome{};
      if (state_->close) {
        const FailureKind kind = state_->identity_refused ? FailureKind::Identity : FailureKind::Unreachable;
        co_return refuse(kind);
      }
    }
    co_await state_->changes.changed(seen);
  }
}

// Derives size bytes from the TLS session for the label and context. There is nothing to derive
// from until the handshake is done, so an earlier call yields nullopt, as does a failure in
// GnuTLS.
std::optional<std::vector<std::uint8_t>> Connection::export_keying_material(std::string_view label,
                                                                           std::span<const std::uint8_t> context,
                                                                           std::size_t size) const {
  const std::lock_guard lock(core_->mutex);
  if (!state_->handshake_done) return std::nullopt;
  std::vector<std::uint8_t> out(size);
  if (gnutls_prf_rfc5705(state_->tls, label.size(), label.data(), context.size(),
                         reinterpret_cast<const char*>(context.data()), size, reinterpret_cast<char*>(out.data())) != 0) {
    return std::nullopt;
  }
  return out;
}

asio::awaitable<core::Expected<std::int64_t, FailureKind>> Connection::open_uni() {
  for (;;) {
    const std::uint64_t seen = state_->changes.version();
    {
      const std::lock_guard lock(core_->mutex);
      if (state_->close) co_return refuse(FailureKind::Closed);
      std::int64_t stream = -1;
      const int result = ngtcp2_conn_open_uni_stream(state_->conn, &stream, nullptr);
      if (result == 0) {
        // Indexing creates the empty entry that write_all later looks up; without it the write
        // would be refused as closed.
        state_->streams[stream];
        co_return stream;
      }
      // A blocked id means the peer's stream limit is used up, which passes when it grants more
      // credit, so the loop waits. Any other error is final.
      if (result != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return refuse(FailureKind::Closed);
    }
    co_await state_->changes.changed(seen);
  }
}

std::uint64_t Connection::uni_streams_left() const {
  const std::lock_guard lock(core_->mutex);
  return state_->close ? 0 : ngtcp2_conn_get_streams_uni_left(state_->conn);
}

// Sends the bytes as the stream's whole content and returns once the peer has acknowledged them
// and the stream has closed. A stream takes one call only, since the first one queues its end and
// a second is refused.
asio::awaitable<Outcome> Connection::write_all(std::int64_t stream, StreamBytes bytes) {
  {
    const std::lock_guard lock(core_->mutex);
    auto found = state_->streams.find(stream);
    if (state_->close || found == state_->streams.end() || found->second.fin_queued) co_return refuse(FailureKind::Closed);
    // The bytes move into the stream's entry because ngtcp2 does not copy stream data: they must
    // stay in place until acknowledged, in case they are sent again.
    found->second.outgoing = std::move(bytes);
    found->second.fin_queued = true;
  }
  core_->schedule_flush(state_);
  for (;;) {
    const std::uint64_t seen = state_->changes.version();
    {
      const std::lock_guard lock(core_->mutex);
      auto found = state_->streams.find(stream);
      if (found == state_->streams.end()) co_return refuse(FailureKind::Closed);
      // Success is tested before the failure cases, so a stream already delivered in full counts
      // even if the connection has closed since. With 1000 bytes queued, 999 acknowledged is not
      // enough.
      if (found->second.closed && found->second.acknowledged >= found->second.outgoing.size()) {
        state_->streams.erase(found);
        co_return Outcome{};
      }
      if (state_->close || found->second.reset || found->second.closed) co_return refuse(FailureKind::Closed);
    }
    co_await state_->changes.changed(seen);
  }
}

asio::awaitable<core::Expected<std::int64_t, FailureKind>> Connection::accept_uni() {
  for (;;) {
    const std::uint64_t seen = state_->changes.version();
    {
      const std::lock_guard lock(core_->mutex);
      // Queued streams are handed out before a close is reported, so those that arrived earlier
      // can still be accepted.
      if (!state_->incoming_streams.empty()) {
        const std::int64_t stream = state_->incoming_streams.front();
        state_->incoming_streams.pop_front();
        co_return stream;
      }
      if (state_->close) co_return refuse(FailureKind::Closed);
    }
    co_await state_->changes.changed(seen);
  }
}

// Returns whatever has arrived since the last read, and waits only when there is nothing. The
// chunk marked finished may be empty, and it removes the stream, so a further read of the same id
// is refused.
asio::awaitable<core::Expected<StreamChunk, FailureKind>> Connection::read_chunk(std::int64_t stream) {
  for (;;) {
    const std::uint64_t seen = state_->changes.version();
    bool extended = false;
    StreamChunk chunk;
    {
      const std::lock_guard lock(core_->mutex);
      auto found = state_->streams.find(stream);
      if (found == state_->streams.end()) co_return refuse(FailureKind::Closed);
      auto& s = found->second;
      if (!s.received.empty()) {
        chunk.bytes.swap(s.received);
        if (!state_->close) {
          // Reading is what reopens the flow-control windows: taking 1200 bytes lets the peer send
          // 1200 more on this stream and on the connection as a whole. Without it a long transfer
          // would stall at the first limit.
          ngtcp2_conn_extend_max_stream_offset(state_->conn, stream, chunk.bytes.size());
          ngtcp2_conn_extend_max_offset(state_->conn, chunk.bytes.size());
          extended = true;
        }
      }
      chunk.finished = s.received_fin;
      if (chunk.finished) {
        // This version of the QUIC library never closes a peer's finished
        // unidirectional stream, so it never gives the peer credit for the
        // next one by itself: the credit follows what this end has read.
        if (!state_->close && ngtcp2_conn_is_local_stream(state_->conn, stream) == 0) {
          ngtcp2_conn_extend_max_streams_uni(state_->conn, 1);
        }
        // Erasing leaves s dangling, so nothing after this may use it.
        state_->streams.erase(found);
        extended = true;
      }
      else if (chunk.bytes.empty() && (s.reset || state_->close)) co_return refuse(FailureKind::Closed);
    }
    // The new credit reaches the peer only in a packet, so a flush is needed even when this end
    // has no data to send.
    if (extended) core_->schedule_flush(state_);
    if (!chunk.bytes.empty() || chunk.finished) co_return chunk;
    co_await state_->changes.changed(seen);
  }
}

asio::awaitable<core::Expected<StreamBytes, FailureKind>> Connection::read_to_end(std::int64_t stream, std::size_t limit) {
  StreamBytes whole;
  for (;;) {
    auto chunk = co_await read_chunk(stream);
    if (!chunk) co_return refuse(chunk.error());
    // Checked before appending, so the buffer never grows past the limit. With a limit of 10 and 8
    // bytes held, a chunk of 2 fits and a chunk of 3 is refused.
    if (whole.size() + chunk->bytes.size() > limit) {
      {
        const std::lock_guard lock(core_->mutex);
        if (!state_->close) {
          ngtcp2_conn_shutdown_stream_read(state_->conn, stream, 0);
          ngtcp2_conn_extend_max_streams_uni(state_->conn, 1);
        }
        state_->streams.erase(stream);
      }
      core_->schedule_flush(state_);
      co_return refuse(FailureKind::Protocol);
    }
    if (whole.empty()) {
      whole.swap(chunk->bytes);
    } else {
      whole.insert(whole.end(), chunk->bytes.begin(), chunk->bytes.end());
    }
    if (chunk->finished) co_return whole;
  }
}

// The reason is copied into a string because the close is carried out later, when the caller's
// view may be gone.
void Connection::close(std::uint64_t code, std::string_view reason) {
  core_->schedule_close(state_, code, std::string(reason));
}

void Connection::abandon() { core_->schedule_abandon(state_); }

std::optional<CloseInfo> Connection::close_info() const {
  const std::lock_guard lock(core_->mutex);
  return state_->close;
}

asio::awaitable<CloseInfo> Connection::closed() {
  for (;;) {
    const std::uint64_t seen = state_->changes.version();
    {
      const std::lock_guard lock(core_->mutex);
      if (state_->close) co_return CloseInfo(*state_->close);
    }
    co_await state_->changes.changed(seen);
  }
}

bool Connection::try_open_bidi() {
  const std::lock_guard lock(core_->mutex);
  return !state_->close && core_->try_open_bidi(*state_);
}

}  // namespace quadrel::lib::quic
