/*
 * Answers relay datagrams on a loopback UDP socket from one background thread, started by the
 * constructor and joined by the destructor. Its loop passes what it reads to a handler that acts
 * by message kind: a hello gets a random nonce, a register returning that nonce signed stores the
 * source address, and a send goes on to the target's stored address. The maps sit under one mutex
 * because the test's thread also reads registrations and adds misroutes.
 */
#include "testing/relay_server.h"

#include <cstring>

#include <arpa/inet.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/relay_wire.h"
#include "platform/clock.h"

namespace quadrel::testing {

namespace wire = lib::relay_wire;

namespace {

constexpr std::int64_t kRegistrationMs = 30000;

}  // namespace

RelayServer::RelayServer() {
  socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (socket_ >= 0 && ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    socklen_t size = sizeof(address);
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  thread_ = std::thread([this] { serve(); });
}

RelayServer::~RelayServer() {
  // The loop rereads the flag after each poll of at most 20 ms. Closing the socket waits for the
  // join, as the thread still uses it until then.
  stopping_ = true;
  thread_.join();
  if (socket_ >= 0) ::close(socket_);
}

std::string RelayServer::url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

std::vector<RelayServer::Id> RelayServer::registered() const {
  const std::lock_guard lock(mutex_);
  const std::int64_t now = core::platform::monotonic_ms();
  std::vector<Id> out;
  for (const auto& [id, registration] : registrations_) {
    // Expired entries stay in the map and are skipped here. One made at 1000 ms expires at 31000
    // and is already left out at exactly 31000.
    if (now < registration.expires_ms) out.push_back(id);
  }
  return out;
}

void RelayServer::misroute(const Id& to, const Id& instead) {
  const std::lock_guard lock(mutex_);
  misroutes_[to] = instead;
}

void RelayServer::serve() {
  std::vector<std::uint8_t> buffer(65536);
  while (!stopping_) {
    pollfd waiting{socket_, POLLIN, 0};
    if (::poll(&waiting, 1, 20) <= 0) continue;
    sockaddr_in from{};
    socklen_t size = sizeof(from);
    const ssize_t read = ::recvfrom(socket_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
    // Silence is checked after the read, so datagrams that arrive meanwhile are used up, not
    // answered later.
    if (read <= 0 || silent_) continue;
    handle(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + read), from);
  }
}

void RelayServer::handle(const std::vector<std::uint8_t>& datagram, const sockaddr_in& from) {
  const auto message = wire::parse(datagram);
  if (!message) return;
  const std::lock_guard lock(mutex_);
  const std::int64_t now = core::platform::monotonic_ms();
  switch (message->kind) {
    case wire::Kind::Hello: {
      Challenge challenge{message->transaction, {}};
      randombytes_buf(challenge.nonce.data(), challenge.nonce.size());
      challenges_[message->id] = challenge;
      send(wire::challenge(challenge.transaction, challenge.nonce), from);
      break;
    }
    case wire::Kind::Register: {
      const auto challenged = challenges_.find(message->id);
      if (challenged == challenges_.end() || challenged->second.nonce != message->nonce) return;
      const auto text = wire::registration_text(message->id, message->nonce);
      if (crypto_sign_verify_detached(message->signature.data(), text.data(), text.size(), message->id.data()) != 0) {
        return;
      }
      // Copied first because the erase invalidates the iterator. Once erased, the nonce cannot
      // register a second time.
      const Challenge answered = challenged->second;
      challenges_.erase(challenged);
      registrations_[message->id] = Registration{from, now + kRegistrationMs};
      send(wire::registered(message->id, answered.transaction, answered.nonce), from);
      break;
    }
    case wire::Kind::Send: {
      // Only a registered sender at its registered address is handed on.
      Id sender{};
      bool known = false;
      // A send names its target but not its sender, which is found by source address and port.
      for (const auto& [id, registration] : registrations_) {
        if (now < registration.expires_ms && registration.address.sin_port == from.sin_port &&
            registration.address.sin_addr.s_addr == from.sin_addr.s_addr) {
          sender = id;
          known = true;
        }
      }
      Id to = message->id;
      if (const auto misrouted = misroutes_.find(to); misrouted != misroutes_.end()) to = misrouted->second;
      // After misroute(1, 2), a datagram for 1 goes to 2, and one sent by 2 is delivered as coming
      // from 1.
      for (const auto& [claimed, instead] : misroutes_) {
        if (instead == sender) sender = claimed;
      }
      const auto target = registrations_.find(to);
      if (!known || target == registrations_.end() || now >= target->second.expires_ms) return;
      send(wire::forward(wire::Kind::Deliver, sender, message->payload), target->second.address);
      ++forwarded_;
      break;
    }
    default:
      break;
  }
}

void RelayServer::send(const std::vector<std::uint8_t>& bytes, const sockaddr_in& to) const {
  ::sendto(socket_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

}  // namespace quadrel::testing
