// A UDP responder on 127.0.0.1 for the tests of STUN probing: it records
// every datagram it receives (with the monotonic time of its arrival) and
// answers each with what the test's reply function makes of it, from its own
// port or from a second socket on another port. Started by the test,
// stopped by its destructor.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <netinet/in.h>

namespace quadrel::testing {

struct ReceivedDatagram {
  std::vector<std::uint8_t> bytes;
  std::int64_t at_ms = 0;  // core::platform::monotonic_ms at arrival
  sockaddr_in from{};
};

class StunResponder {
 public:
  // Makes the answer to one request; none stays silent.
  using Reply = std::function<std::optional<std::vector<std::uint8_t>>(const std::vector<std::uint8_t>&)>;

  explicit StunResponder(Reply reply, bool answer_from_other_port = false);
  ~StunResponder();
  StunResponder(const StunResponder&) = delete;
  StunResponder& operator=(const StunResponder&) = delete;

  std::uint16_t port() const { return port_; }
  // Every datagram so far; the one being answered is already listed.
  std::vector<ReceivedDatagram> received() const;
  // Sends bytes from the responder's own port (an unsolicited datagram).
  void send_to(const std::vector<std::uint8_t>& bytes, const sockaddr_in& to) const;

 private:
  void serve();

  Reply reply_;
  int socket_ = -1;
  int other_socket_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<ReceivedDatagram> received_;
  std::thread thread_;
};

// A Binding success response to `request` (its transaction id) carrying
// the given attributes, each (type, value), padded to four bytes; with
// `fingerprint` a correct FINGERPRINT attribute closes it.
std::vector<std::uint8_t> stun_response(const std::vector<std::uint8_t>& request,
                                        const std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>>& attributes,
                                        bool fingerprint = false, std::uint16_t type = 0x0101);
// The value of an XOR-MAPPED-ADDRESS (type 0x0020) for an IPv4 address
// given as four octets, or of a MAPPED-ADDRESS (type 0x0001) with `xored`
// false.
std::vector<std::uint8_t> ipv4_address_value(std::array<std::uint8_t, 4> octets, std::uint16_t port, bool xored = true);
// The same for an IPv6 address; `transaction` is the request's id.
std::vector<std::uint8_t> ipv6_address_value(std::array<std::uint8_t, 16> octets, std::uint16_t port,
                                             const std::vector<std::uint8_t>& request);

}  // namespace quadrel::testing
