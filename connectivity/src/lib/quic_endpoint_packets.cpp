// The endpoint's work on its strand: what callers post there, the datagrams
// read from the socket and handed to their connections, the packets each
// connection writes, its close, and the timer of every connection's
// deadlines.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include <asio/post.hpp>

#include "lib/quic_endpoint_core.h"
#include "platform/clock.h"

namespace quadrel::lib::quic {

namespace {

// Upper bound on datagrams handled under one hold of `mutex`, counting the one that completed the
// asynchronous receive. It keeps a steady stream of packets from starving callers that wait for
// the lock.
constexpr std::size_t kReceiveBatch = 64;
// A deadline that stays where it was after its timer fired is retried
// after this long.
constexpr std::uint64_t kStuckTimerPauseNs = 1000000;
// Counts connections in `accepted` that no caller has taken yet, not live connections. With 64
// waiting, a first packet for a 65th is dropped without a reply, and the peer's own retransmission
// may get in later.
constexpr std::size_t kMaxWaitingConnections = 64;

// Copies the raw socket address, so an IPv6 flow label and scope survive the conversion. The copy
// is capped at the size of the larger IPv6 form.
asio::ip::udp::endpoint endpoint_of(const ngtcp2_addr& addr) {
  asio::ip::udp::endpoint out;
  std::memcpy(out.data(), addr.addr, std::min<std::size_t>(addr.addrlen, sizeof(sockaddr_in6)));
  out.resize(addr.addrlen);
  return out;
}

}  // namespace

// Asio's own comparison ignores the IPv6 flow label, hence this one. Fields are compared one by
// one because the structures may hold padding that differs between equal addresses; network byte
// order does not matter for equality.
bool same_socket_address(const asio::ip::udp::endpoint& a, const asio::ip::udp::endpoint& b) {
  if (a.data()->sa_family != b.data()->sa_family) return false;
  if (a.data()->sa_family == AF_INET) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(a.data());
    const auto* y = reinterpret_cast<const sockaddr_in*>(b.data());
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  const auto* x = reinterpret_cast<const sockaddr_in6*>(a.data());
  const auto* y = reinterpret_cast<const sockaddr_in6*>(b.data());
  return x->sin6_port == y->sin6_port && x->sin6_flowinfo == y->sin6_flowinfo && x->sin6_scope_id == y->sin6_scope_id &&
         std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof(in6_addr)) == 0;
}

void EndpointCore::schedule_send(asio::ip::udp::endpoint to, std::vector<std::uint8_t> bytes,
                                 std::shared_ptr<Watch<std::optional<asio::error_code>>> slot) {
  // The slot is filled in both cases, so a waiter does not hang on a closed endpoint: it reads
  // `operation_aborted` then, and an empty error code after a successful send.
  asio::post(strand_, [self = shared_from_this(), to, bytes = std::move(bytes), slot = std::move(slot)] {
    asio::error_code error;
    {
      const std::lock_guard lock(self->mutex);
      if (self->closed) {
        error = asio::error::operation_aborted;
      } else {
        self->socket_.send_to(asio::buffer(bytes), to, 0, error);
      }
    }
    slot->set(error);
  });
}

// Gives the QUIC library a clock that never steps back: readings of 500, 480 and 510 come out as
// 500, 500 and 510, and a negative reading counts as 0. `last_ns_` has no lock of its own; the
// callers here hold `mutex`.
std::uint64_t EndpointCore::now_ns() {
  const auto ns = std::max<std::int64_t>(core::platform::monotonic_ns(), 0);
  last_ns_ = std::max<std::uint64_t>(last_ns_, static_cast<std::uint64_t>(ns));
  return last_ns_;
}

void EndpointCore::schedule_flush(std::shared_ptr<ConnectionState> state) {
  {
    const std::lock_guard lock(mutex);
    // The write already posted has not started, as it clears the flag under this same lock, so it
    // will also pick up whatever this caller has queued.
    if (state->flush_posted) return;
    state->flush_posted = true;
  }
  asio::post(strand_, [self = shared_from_this(), state = std::move(state)] {
    std::vector<std::shared_ptr<ConnectionState>> woken;
    {
      const std::lock_guard lock(self->mutex);
      // Cleared before writing and under the lock, so data queued after this write gets a post of
      // its own instead of being left waiting.
      state->flush_posted = false;
      self->write_connection(*state);
      self->collect_touched(state, woken);
      self->arm_timer();
    }
    // Waiters are woken after the lock is released, because a woken caller will want `mutex` to
    // look at the state.
    notify(woken);
  });
}

void EndpointCore::schedule_close(std::shared_ptr<ConnectionState> state, std::uint64_t code, std::string reason) {
  asio::post(strand_, [self = shared_from_this(), state = std::move(state), code, reason = std::move(reason)] {
    {
      const std::lock_guard lock(self->mutex);
      self->close_connection(*state, code, reason, true);
      self->arm_timer();
    }
    state->changes.set(0);
  });
}

void EndpointCore::schedule_abandon(std::shared_ptr<ConnectionState> state) {
  asio::post(strand_, [self = shared_from_this(), state = std::move(state)] {
    {
      const std::lock_guard lock(self->mutex);
      // Leaves `close_packet` empty, which is what makes `read_datagram` swallow later packets
      // silently. With a probe timeout of 100 ms the connection lingers for 300 ms. A connection
      // that has already ended keeps its first close and its deadline.
      if (!state->close) {
        state->close = CloseInfo{false, false, 0, {}};
        state->drain_until_ns = self->now_ns() + 3 * ngtcp2_conn_get_pto(state->conn);
      }
      self->arm_timer();
    }
    state->changes.set(0);
  });
}

void EndpointCore::schedule_network_change() {
  asio::post(strand_, [self = shared_from_this()] { self->on_timer(); });
}

void EndpointCore::schedule_dial(EndpointId peer, asio::ip::udp::endpoint address, std::string protocol,
                                 std::optional<TransportSettings> transport,
                                 std::shared_ptr<Watch<std::optional<std::shared_ptr<ConnectionState>>>> result) {
  asio::post(strand_, [self = shared_from_this(), peer, address, protocol = std::move(protocol), transport, result] {
    std::shared_ptr<ConnectionState> state;
    {
      const std::lock_guard lock(self->mutex);
      if (!self->closed) state = self->dial(peer, address, protocol, transport.value_or(self->config_.transport));
    }
    // The result is set even when the endpoint is closed: it then holds a null pointer, which a
    // waiter must tell apart from a result that is not there yet.
    result->set(std::move(state));
  });
}

void EndpointCore::schedule_shutdown(std::shared_ptr<Watch<bool>> done) {
  asio::post(strand_, [self = shared_from_this(), done = std::move(done)] {
    std::vector<std::shared_ptr<ConnectionState>> all;
    {
      const std::lock_guard lock(self->mutex);
      // The connections are closed before `closed` is set, because `write_close` sends nothing
      // once it is set and the peers would not hear of the shutdown.
      for (const auto& state : self->connections_) {
        self->close_connection(*state, 0, "", true);
        all.push_back(state);
      }
      self->closed = true;
      {
        // A probe still waiting learns of the close from its reply channel.
        const std::lock_guard stun_lock(self->stun_mutex);
        self->stun_pending.reset();
      }
      self->connections_.clear();
      self->routes_.clear();
      asio::error_code ignored;
      self->timer_.cancel();
      // Closing the socket aborts the pending receive, whose handler then returns without starting
      // another and drops its reference to the core.
      self->socket_.close(ignored);
    }
    for (const auto& state : all) state->changes.set(0);
    self->accepts.set(0);
    done->set(true);
  });
}

void EndpointCore::notify(const std::vector<std::shared_ptr<ConnectionState>>& woken) {
  for (const auto& state : woken) state->changes.set(0);
}

// Takes no lock itself, so the caller must hold `mutex`, which guards the library's connection
// state. A stream that does open stays open and uses up one unit of the peer's credit.
bool EndpointCore::try_open_bidi(ConnectionState& state) {
  std::int64_t stream = -1;
  return ngtcp2_conn_open_bidi_stream(state.conn, &stream, nullptr) == 0;
}

void EndpointCore::collect_touched(const std::shared_ptr<ConnectionState>& state,
                                   std::vector<std::shared_ptr<ConnectionState>>& woken) {
  // Consumes the flag, so many events on one connection within a batch lead to a single wake-up.
  // Call it under the lock and pass `woken` to `notify` after releasing it.
  if (state->touched) {
    state->touched = false;
    woken.push_back(state);
  }
}

void EndpointCore::write_connection(ConnectionState& state) {
  if (state.close || closed) return;
  // One buffer serves every turn of the loop: after `NGTCP2_ERR_WRITE_MORE` it holds a half-built
  // packet, which the next call must continue in the same memory.
  std::array<std::uint8_t, kMaxDatagram> buffer{};
  std::set<std::int64_t> blocked;
  std::uint64_t in_flight = 0;
  // Bytes handed to the library but not yet acknowledged, summed over all streams; the `min` keeps
  // the unsigned subtraction from wrapping.
  for (const auto& [id, s] : state.streams) in_flight += s.sent - std::min<std::uint64_t>(s.acknowledged, s.sent);
  const std::uint64_t window = state.transport.connection_send_window;
  // The bound ends the loop even if the library keeps asking for another turn.
  for (int guard = 0; guard < 4096; ++guard) {
    std::int64_t stream_id = -1;
    StreamState* stream = nullptr;
    for (auto& [id, s] : state.streams) {
      const bool pending = s.sent < s.outgoing.size() || (s.fin_queued && !s.fin_sent);
      // A full send window holds back data but not a bare end of stream, which carries no bytes.
      // Streams are tried in ascending id order, so a lower one is served until it has nothing to
      // send or is blocked.
      if (pending && !s.reset && blocked.count(id) == 0 && (in_flight < window || s.sent == s.outgoing.size())) {
        stream_id = id;
        stream = &s;
        break;
      }
    }
    ngtcp2_vec data{};
    std::size_t count = 0;
    // Asks the library to leave the packet open while it has room, so that data of several streams
    // can share it. A later turn without a stream (id -1) completes the packet.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (stream != nullptr) {
      const std::size_t left = stream->outgoing.size() - stream->sent;
      // With a window of 2097152 and 2097000 bytes in flight, a stream with 1000 bytes left may
      // send 152.
      const std::size_t allowed = static_cast<std::size_t>(std::min<std::uint64_t>(left, window - std::min(window, in_flight)));
      // The library keeps this pointer for retransmission rather than a copy, so the bytes must
      // stay in place until they are acknowledged.
      data.base = stream->outgoing.data() + stream->sent;
      data.len = allowed;
      count = allowed > 0 ? 1 : 0;
      // The end is announced only when all remaining bytes are offered; in the 152 of 1000 case it
      // has to wait.
      if (stream->fin_queued && allowed == left) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize written_data = -1;
    ngtcp2_pkt_info info{};
    const auto size = ngtcp2_conn_writev_stream(state.conn, &state.path.storage.path, &info, buffer.data(), buffer.size(),
                                                &written_data, flags, stream_id, count > 0 ? &data : nullptr, count,
                                                now_ns());
    // The library may take fewer bytes than offered, or none (-1). An end of stream without data
    // reports 0 and must pass this test, or `fin_sent` would stay false and the end be offered
    // again.
    if (stream != nullptr && written_data >= 0) {
      stream->sent += static_cast<std::size_t>(written_data);
      in_flight += static_cast<std::uint64_t>(written_data);
      // The end went out only if the library took every byte offered with it.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 && stream->sent == stream->outgoing.size()) stream->fin_sent = true;
    }
    if (size == NGTCP2_ERR_WRITE_MORE) continue;
    if (size == NGTCP2_ERR_STREAM_DATA_BLOCKED || size == NGTCP2_ERR_STREAM_SHUT_WR ||
        size == NGTCP2_ERR_STREAM_NOT_FOUND) {
      // Sets the stream aside for this pass only, so one without credit does not hold up the
      // others. The next `write_connection` tries it again.
      blocked.insert(stream_id);
      continue;
    }
    if (size < 0) {
      fail_connection(state, static_cast<int>(size));
      return;
    }
    // Nothing is left to send, or congestion control forbids more for now; an acknowledgement or
    // the timer brings the next write.
    if (size == 0) break;
    send_datagram(buffer.data(), static_cast<std::size_t>(size), endpoint_of(state.path.storage.path.remote));
  }
}

void EndpointCore::send_datagram(const std::uint8_t* data, std::size_t size, const asio::ip::udp::endpoint& to) {
  // Send errors are dropped because to QUIC a datagram that failed to leave is like one lost on
  // the way, and its loss recovery deals with both.
  asio::error_code ignored;
  if (!is_stand_in(to)) {
    socket_.send_to(asio::buffer(data, size), to, 0, ignored);
    return;
  }
  const auto peer = relayed_peers_.find(to);
  if (peer == relayed_peers_.end()) return;
  const auto link = relay_links_.find(peer->second.relay);
  // A relay still in the set may have no server address until its look-up succeeds.
  if (link == relay_links_.end() || !link->second.server) return;
  const auto wrapped = relay_wire::forward(relay_wire::Kind::Send, peer->second.peer, std::span(data, size));
  socket_.send_to(asio::buffer(wrapped), *link->second.server, 0, ignored);
}

// Does not wake anyone itself: it sets `touched`, and the caller must run `collect_touched` and
// `notify`. A connection that has already ended keeps its first close.
void EndpointCore::fail_connection(ConnectionState& state, int error) {
  if (state.close) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  // For a TLS failure the peer is sent the alert itself, such as a refused certificate, instead of
  // a general library error.
  if (error == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(state.conn),
                                                                nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, error, nullptr, 0);
  }
  write_close(state, ccerr);
  state.close = CloseInfo{false, false, ccerr.error_code, {}};
  state.touched = true;
}

void EndpointCore::close_connection(ConnectionState& state, std::uint64_t code, const std::string& reason,
                                    bool application) {
  if (state.close) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (application) {
    // The error structure only points at the reason, so the string must live until `write_close`
    // has built the packet.
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  }
  write_close(state, ccerr);
  state.close = CloseInfo{false, application, code, reason};
  state.touched = true;
}

void EndpointCore::write_close(ConnectionState& state, const ngtcp2_connection_close_error& ccerr) {
  if (closed || ngtcp2_conn_is_in_draining_period(state.conn) != 0) return;
  std::array<std::uint8_t, kMaxDatagram> buffer{};
  ngtcp2_pkt_info info{};
  const auto size = ngtcp2_conn_write_connection_close(state.conn, &state.path.storage.path, &info, buffer.data(),
                                                       buffer.size(), &ccerr, now_ns());
  // The packet is kept because `read_datagram` sends it again to a peer that goes on sending. When
  // none could be built the connection still drains, but silently.
  if (size > 0) {
    state.close_packet.assign(buffer.data(), buffer.data() + size);
    send_datagram(buffer.data(), static_cast<std::size_t>(size), endpoint_of(state.path.storage.path.remote));
  }
  state.drain_until_ns = now_ns() + 3 * ngtcp2_conn_get_pto(state.conn);
}

// Exactly one receive may be pending, since `receive_buffer_` and `sender_` are shared by all of
// them; it is renewed only after the batch has been handled. Errors other than an abort do not end
// the chain.
void EndpointCore::receive_next() {
  if (closed) return;
  socket_.async_receive_from(asio::buffer(receive_buffer_), sender_,
                             [self = shared_from_this()](asio::error_code error, std::size_t size) {
                               if (error == asio::error::operation_aborted) return;
                               if (!error) self->on_datagrams(size);
                               self->receive_next();
                             });
}

void EndpointCore::on_datagrams(std::size_t size) {
  std::vector<std::shared_ptr<ConnectionState>> woken;
  std::vector<std::shared_ptr<ConnectionState>> reached;
  bool accepted_one = false;
  {
    const std::lock_guard lock(mutex);
    if (closed) return;
    for (std::size_t count = 0;; ++count) {
      read_datagram(size, reached, accepted_one);
      // Tested before the next read: a datagram taken from the socket after the limit would be
      // lost. Those still waiting complete the next asynchronous receive.
      if (count + 1 >= kReceiveBatch) break;
      asio::error_code error;
      // Must not wait when the socket is empty, so this relies on non-blocking mode; the error it
      // then returns ends the batch. A blocking read would hold the strand and `mutex`.
      size = socket_.receive_from(asio::buffer(receive_buffer_), sender_, 0, error);
      if (error) break;
    }
    for (const auto& state : reached) {
      write_connection(*state);
      collect_touched(state, woken);
    }
    arm_timer();
  }
  notify(woken);
  if (accepted_one) accepts.set(0);
}

void EndpointCore::read_datagram(std::size_t size, std::vector<std::shared_ptr<ConnectionState>>& reached,
                                 bool& accepted_one) {
  const std::uint8_t* data = receive_buffer_.data();
  if (divert_stun(data, size)) return;
  asio::ip::udp::endpoint from = sender_;
  if (!relay_links_.empty() && !take_relayed(data, size, from)) return;
  ngtcp2_version_cid vc{};
  // Packets with a short header do not state the length of their connection id, so `kCidBytes`
  // must equal the length of the ids this endpoint issues.
  if (ngtcp2_pkt_decode_version_cid(&vc, data, size, kCidBytes) != 0) return;
  std::shared_ptr<ConnectionState> state;
  // Looked up by connection id and not by address, so a peer whose address changed still reaches
  // its connection.
  auto found = routes_.find(cid_key(vc.dcid, vc.dcidlen));
  if (found != routes_.end()) {
    state = found->second;
  } else {
    ngtcp2_pkt_hd header{};
    // Connections wait to be taken one at a time: a flood of new ones
    // beyond the queue is not answered.
    if (accepted.size() >= kMaxWaitingConnections || ngtcp2_accept(&header, data, size) != 0) return;
    state = accept_connection(header, from);
    if (!state) return;
    // Queued before its packet is read, so a connection whose first packet turns out bad still
    // reaches the accepting caller, already closed.
    accepted.push_back(state);
    accepted_one = true;
  }
  if (state->close) {
    // Answer a draining peer with the close again.
    if (!state->close_packet.empty() && !state->close->by_peer) {
      send_datagram(state->close_packet.data(), state->close_packet.size(), from);
    }
    return;
  }
  PathStorage path;
  path.set(local_, from);
  ngtcp2_pkt_info info{};
  const int result = ngtcp2_conn_read_pkt(state->conn, &path.storage.path, &info, data, size, now_ns());
  if (result == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(state->conn, &ccerr);
    // The reason bytes belong to the library's connection, so they are copied into a string.
    state->close = CloseInfo{true, ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION,
                             ccerr.error_code, std::string(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen)};
    state->drain_until_ns = now_ns() + 3 * ngtcp2_conn_get_pto(state->conn);
    state->touched = true;
  } else if (result != 0) {
    fail_connection(*state, result);
  }
  // A connection that has just ended joins too: `write_connection` then does nothing, but
  // `collect_touched` still wakes its waiters. The linear search stays short, as a batch has at
  // most 64 datagrams.
  if (std::find(reached.begin(), reached.end(), state) == reached.end()) reached.push_back(std::move(state));
}

void EndpointCore::arm_timer(bool fired) {
  if (closed) return;
  std::uint64_t next = std::numeric_limits<std::uint64_t>::max();
  for (const auto& state : connections_) {
    next = std::min(next, state->close ? state->drain_until_ns : ngtcp2_conn_get_expiry(state->conn));
  }
  // If the timer fired for deadline 500 and 500 is still the earliest, the next wait lasts at
  // least 1 ms; without this the overdue deadline would give a zero wait again and again.
  const std::uint64_t at_least_ns = fired && next == armed_ns_ ? kStuckTimerPauseNs : 0;
  // A wait set for an earlier deadline stays: when it fires early the
  // timer is set again for the deadline then in force.
  if (timer_waiting_ && next >= armed_ns_ && next != std::numeric_limits<std::uint64_t>::max()) return;
  if (next == std::numeric_limits<std::uint64_t>::max()) {
    timer_.cancel();
    timer_waiting_ = false;
    return;
  }
  armed_ns_ = next;
  timer_waiting_ = true;
  const std::uint64_t now = now_ns();
  const std::uint64_t wait_ns = next > now ? next - now : 0;
  // Setting a new expiry cancels the wait in progress, whose handler then returns on its error
  // without touching `timer_waiting_`.
  timer_.expires_after(std::chrono::nanoseconds(std::max(wait_ns, at_least_ns)));
  timer_.async_wait([self = shared_from_this()](asio::error_code error) {
    if (error) return;
    // Must come before `on_timer`, or the `arm_timer` call at its end could take the finished wait
    // for a pending one and set no new one.
    self->timer_waiting_ = false;
    self->on_timer();
  });
}

void EndpointCore::on_timer() {
  std::vector<std::shared_ptr<ConnectionState>> woken;
  {
    const std::lock_guard lock(mutex);
    if (closed) return;
    const std::uint64_t now = now_ns();
    // Collected first and removed after the loop, because erasing from `connections_` while
    // walking it would invalidate the iterator.
    std::vector<std::shared_ptr<ConnectionState>> done;
    for (const auto& state : connections_) {
      if (state->close) {
        if (now >= state->drain_until_ns) done.push_back(state);
        continue;
      }
      if (ngtcp2_conn_get_expiry(state->conn) > now) continue;
      const int result = ngtcp2_conn_handle_expiry(state->conn, now);
      // Both timeouts end the connection without a packet and without draining, so it is removed
      // in this same run. Other errors go through `fail_connection`, and the connection stays
      // until its drain deadline.
      if (result == NGTCP2_ERR_IDLE_CLOSE || result == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        state->close = CloseInfo{false, false, 0, {}};
        state->touched = true;
        done.push_back(state);
      } else if (result != 0) {
        fail_connection(*state, result);
      } else {
        // Handling the expiry only updates the library's state; retransmissions and probes leave
        // with this write.
        write_connection(*state);
      }
      collect_touched(state, woken);
    }
    for (const auto& state : done) {
      // Every id must go, or `routes_` would keep the connection alive and go on delivering
      // packets to it. Callers that still hold the state can read its close information
      // afterwards.
      for (const auto& key : state->cids) routes_.erase(key);
      connections_.erase(state);
    }
    arm_timer(true);
  }
  notify(woken);
}

}  // namespace quadrel::lib::quic
