// A relay server on 127.0.0.1 for the tests of relayed connections: it
// speaks the relay protocol of lib/relay_wire.h, registers an endpoint only
// once it signed the server's challenge with its key, keeps a registration
// 30 s on the monotonic clock of the core seam, and forwards datagrams
// between registered endpoints. A test can make it misroute or go silent.
// Started by the test, stopped by its destructor.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>

#include "lib/relay_wire.h"

namespace quadrel::testing {

class RelayServer {
 public:
  using Id = std::array<std::uint8_t, 32>;

  RelayServer();
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>/"
  std::string url() const;
  // The endpoints registered now.
  std::vector<Id> registered() const;
  // Datagrams handed on so far.
  std::size_t forwarded() const { return forwarded_.load(); }
  // Datagrams for `to` go to the endpoint registered as `instead`, and
  // that endpoint's datagrams are delivered as if `to` sent them.
  void misroute(const Id& to, const Id& instead);
  // While silent the server reads and drops everything.
  void set_silent(bool silent) { silent_ = silent; }

 private:
  struct Registration {
    sockaddr_in address{};
    std::int64_t expires_ms = 0;
  };
  void serve();
  void handle(const std::vector<std::uint8_t>& datagram, const sockaddr_in& from);
  void send(const std::vector<std::uint8_t>& bytes, const sockaddr_in& to) const;

  int socket_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> silent_{false};
  std::atomic<std::size_t> forwarded_{0};
  mutable std::mutex mutex_;
  std::map<Id, Registration> registrations_;
  struct Challenge {
    lib::relay_wire::Transaction transaction{};  // of the hello it answered
    lib::relay_wire::Nonce nonce{};
  };
  std::map<Id, Challenge> challenges_;  // the one last sent to each id
  std::map<Id, Id> misroutes_;
  std::thread thread_;
};

}  // namespace quadrel::testing
