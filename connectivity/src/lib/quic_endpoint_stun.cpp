// The STUN probe through the endpoint's own socket: the probe's sends and
// its wait, and the receive path's test that hands the probe its answer
// before QUIC sees it.
#include <algorithm>
#include <cstring>

#include <asio/experimental/awaitable_operators.hpp>

#include "lib/clock_wait.h"
#include "lib/quic_endpoint_core.h"
#include "platform/clock.h"

namespace quadrel::lib::quic {

namespace {

constexpr std::size_t kStunMaxDatagram = 2048;
// A Binding request without attributes begins with these 8 bytes.
constexpr std::array<std::uint8_t, 8> kStunRequestHead = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
// The probe's sends, from its start.
constexpr std::array<std::int64_t, 3> kStunSendAtMs = {0, 250, 750};
constexpr std::int64_t kNsPerMs = 1000000;

core::Unexpected<StunProbeError> stun_failure(StunProbeErrorKind kind, std::string text) {
  return core::Unexpected<StunProbeError>{StunProbeError{kind, std::move(text)}};
}

}  // namespace

bool EndpointCore::divert_stun(const std::uint8_t* data, std::size_t size) {
  if (size < kStunHeaderBytes || size > kStunMaxDatagram || data[0] >= 64 ||
      std::memcmp(data + 4, kStunRequestHead.data() + 4, 4) != 0) {
    return false;
  }
  const std::lock_guard lock(stun_mutex);
  if (!stun_pending || !same_socket_address(stun_pending->server, sender_) ||
      std::memcmp(data + kStunTransactionOffset, stun_pending->transaction.data(), stun_pending->transaction.size()) !=
          0) {
    return false;
  }
  auto reply = std::move(stun_pending->reply);
  stun_pending.reset();
  reply.send(std::vector<std::uint8_t>(data, data + size));
  return true;
}

asio::awaitable<StunReply> Endpoint::stun_probe(asio::ip::udp::endpoint server, std::vector<std::uint8_t> request,
                                                std::chrono::nanoseconds time_limit) {
  using namespace asio::experimental::awaitable_operators;
  const bool valid = request.size() == kStunHeaderBytes &&
                     std::equal(kStunRequestHead.begin(), kStunRequestHead.end(), request.begin()) &&
                     time_limit > std::chrono::nanoseconds(0) && time_limit <= kMaxStunProbeTime && server.port() != 0 &&
                     !is_closed();
  if (!valid) co_return stun_failure(StunProbeErrorKind::InvalidInput, "invalid STUN probe");
  StunTransaction transaction{};
  std::copy(request.begin() + kStunTransactionOffset, request.end(), transaction.begin());
  auto channel = one_shot<std::vector<std::uint8_t>>();
  OneShotReceiver<std::vector<std::uint8_t>> receiver = std::move(channel.second);
  bool busy = false;
  {
    const std::lock_guard lock(core_->stun_mutex);
    busy = core_->stun_pending.has_value();
    if (!busy) core_->stun_pending.emplace(EndpointCore::StunPending{server, transaction, std::move(channel.first)});
  }
  if (busy) co_return stun_failure(StunProbeErrorKind::WouldBlock, "STUN probe busy");

  const std::int64_t start_ns = core::platform::monotonic_ns();
  const std::int64_t deadline_ns = start_ns + time_limit.count();
  std::size_t sent = 0;
  StunReply result = stun_failure(StunProbeErrorKind::TimedOut, "STUN probe timed out");
  for (;;) {
    if (receiver.ready()) {
      auto reply = receiver.take();
      if (reply) {
        result = std::move(*reply);
      } else if (is_closed()) {
        result = stun_failure(StunProbeErrorKind::Other, "endpoint closed");
      } else {
        result = stun_failure(StunProbeErrorKind::Other, "STUN probe closed");
      }
      break;
    }
    if (is_closed()) {
      result = stun_failure(StunProbeErrorKind::Other, "endpoint closed");
      break;
    }
    const std::int64_t now_ns = core::platform::monotonic_ns();
    if (now_ns >= deadline_ns) break;
    if (sent < kStunSendAtMs.size() && now_ns >= start_ns + kStunSendAtMs[sent] * kNsPerMs) {
      auto slot = std::make_shared<Watch<std::optional<asio::error_code>>>();
      const std::uint64_t seen = slot->version();
      core_->schedule_send(server, request, slot);
      co_await slot->changed(seen);
      const asio::error_code error = slot->value().value_or(asio::error_code{});
      ++sent;
      if (error) {
        std::string text = error.message();
        if (is_closed()) text = "endpoint closed";
        result = stun_failure(StunProbeErrorKind::Other, std::move(text));
        break;
      }
      continue;
    }
    std::int64_t next_ns = deadline_ns;
    if (sent < kStunSendAtMs.size()) next_ns = std::min(next_ns, start_ns + kStunSendAtMs[sent] * kNsPerMs);
    const std::int64_t wait_ms = std::clamp<std::int64_t>((next_ns - now_ns + kNsPerMs - 1) / kNsPerMs, 1, kClockSliceMs);
    static_cast<void>(co_await (receiver.wake() || sleep_one_slice(wait_ms)));
  }
  {
    const std::lock_guard lock(core_->stun_mutex);
    if (core_->stun_pending && core_->stun_pending->transaction == transaction) core_->stun_pending.reset();
  }
  co_return result;
}

}  // namespace quadrel::lib::quic
