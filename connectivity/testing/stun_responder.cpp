/*
 * Records and answers datagrams on a loopback UDP socket from one background thread, and builds
 * the STUN messages such answers can carry. The thread stores each datagram under the mutex, then
 * asks the reply function for the bytes to return. The builders are free functions without shared
 * state: the address functions make attribute values, and the response function wraps them in a
 * header that echoes the request's transaction id.
 */
#include "testing/stun_responder.h"

#include <array>
#include <cstring>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include "platform/clock.h"

namespace quadrel::testing {

namespace {

// Written into the header of each response; its upper 16 bits also mask the port of an XORed
// address.
constexpr std::uint32_t kCookie = 0x2112A442;
constexpr std::uint32_t kFingerprintXor = 0x5354554E;

int bind_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in the bind lets the system choose a free one. On failure the result is -1 and `port`
  // keeps its old value.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return -1;
  socklen_t size = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  port = ntohs(address.sin_port);
  return fd;
}

// Network byte order, high byte first: 0x8028 becomes 80 28.
void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value >> 16));
  put16(out, static_cast<std::uint16_t>(value));
}

void set_length(std::vector<std::uint8_t>& message) {
  // The length leaves out the 20-byte header, so the message must already hold one. A 32-byte
  // message gets 12.
  const auto length = static_cast<std::uint16_t>(message.size() - 20);
  message[2] = static_cast<std::uint8_t>(length >> 8);
  message[3] = static_cast<std::uint8_t>(length);
}

}  // namespace

StunResponder::StunResponder(Reply reply, bool answer_from_other_port) : reply_(std::move(reply)) {
  socket_ = bind_loopback(port_);
  if (answer_from_other_port) {
    std::uint16_t ignored = 0;
    other_socket_ = bind_loopback(ignored);
  }
  // Started last, since the thread reads the sockets and the reply function without a lock.
  thread_ = std::thread([this] { serve(); });
}

StunResponder::~StunResponder() {
  stopping_ = true;
  // The join comes before the closes, so the thread never polls a closed descriptor.
  thread_.join();
  if (socket_ >= 0) ::close(socket_);
  if (other_socket_ >= 0) ::close(other_socket_);
}

std::vector<ReceivedDatagram> StunResponder::received() const {
  const std::lock_guard lock(mutex_);
  return received_;
}

void StunResponder::send_to(const std::vector<std::uint8_t>& bytes, const sockaddr_in& to) const {
  ::sendto(socket_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

void StunResponder::serve() {
  std::array<std::uint8_t, 65536> buffer{};
  while (!stopping_) {
    pollfd waiting{socket_, POLLIN, 0};
    if (::poll(&waiting, 1, 20) <= 0) continue;
    ReceivedDatagram datagram;
    socklen_t size = sizeof(datagram.from);
    const ssize_t read =
        ::recvfrom(socket_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&datagram.from), &size);
    // An empty datagram reads as 0 and is still recorded; just a failed read is skipped.
    if (read < 0) continue;
    datagram.bytes.assign(buffer.data(), buffer.data() + read);
    datagram.at_ms = core::platform::monotonic_ms();
    {
      // The lock ends before the reply function runs, so that function can call received() without
      // deadlock.
      const std::lock_guard lock(mutex_);
      received_.push_back(datagram);
    }
    const auto answer = reply_ ? reply_(datagram.bytes) : std::nullopt;
    if (!answer) continue;
    const int from = other_socket_ >= 0 ? other_socket_ : socket_;
    ::sendto(from, answer->data(), answer->size(), 0, reinterpret_cast<const sockaddr*>(&datagram.from),
             sizeof(datagram.from));
  }
}

std::vector<std::uint8_t> stun_response(const std::vector<std::uint8_t>& request,
                                        const std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>>& attributes,
                                        bool fingerprint, std::uint16_t type) {
  std::vector<std::uint8_t> out;
  put16(out, type);
  put16(out, 0);
  put32(out, kCookie);
  // Bytes 8 to 19 are the transaction id, so the request must have at least 20 bytes.
  out.insert(out.end(), request.begin() + 8, request.begin() + 20);
  for (const auto& [attribute, value] : attributes) {
    put16(out, attribute);
    // The length is that of the value before padding: 5 bytes are announced as 5 and followed by
    // three zeros.
    put16(out, static_cast<std::uint16_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    while (out.size() % 4 != 0) out.push_back(0);
  }
  if (fingerprint) {
    put16(out, 0x8028);
    put16(out, 4);
    // The checksum covers the header whose length already counts it.
    out.resize(out.size() + 4);
    set_length(out);
    out.resize(out.size() - 4);
    // Leaves out the 4 bytes of the fingerprint's own type and length. With no other attribute,
    // the header announces 8 and the checksum covers just the 20 header bytes.
    const auto crc = static_cast<std::uint32_t>(crc32(0, out.data(), static_cast<uInt>(out.size() - 4)));
    put32(out, crc ^ kFingerprintXor);
  }
  set_length(out);
  return out;
}

std::vector<std::uint8_t> ipv4_address_value(std::array<std::uint8_t, 4> octets, std::uint16_t port, bool xored) {
  std::vector<std::uint8_t> out = {0, 0x01};
  const std::uint32_t address = (std::uint32_t{octets[0]} << 24) | (std::uint32_t{octets[1]} << 16) |
                                (std::uint32_t{octets[2]} << 8) | octets[3];
  put16(out, xored ? static_cast<std::uint16_t>(port ^ (kCookie >> 16)) : port);
  put32(out, xored ? address ^ kCookie : address);
  return out;
}

std::vector<std::uint8_t> ipv6_address_value(std::array<std::uint8_t, 16> octets, std::uint16_t port,
                                             const std::vector<std::uint8_t>& request) {
  std::vector<std::uint8_t> out = {0, 0x02};
  put16(out, static_cast<std::uint16_t>(port ^ (kCookie >> 16)));
  std::array<std::uint8_t, 16> mask{};
  const std::array<std::uint8_t, 4> cookie = {0x21, 0x12, 0xA4, 0x42};
  std::copy(cookie.begin(), cookie.end(), mask.begin());
  // The mask is the cookie followed by the transaction id, so the address can be recovered only
  // with the id of this same request.
  std::copy(request.begin() + 8, request.begin() + 20, mask.begin() + 4);
  for (std::size_t i = 0; i < 16; ++i) out.push_back(static_cast<std::uint8_t>(octets[i] ^ mask[i]));
  return out;
}

}  // namespace quadrel::testing
