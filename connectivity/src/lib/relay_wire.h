// The relay protocol: how an endpoint reaches a peer through the relay
// server named by the connectivity configuration when no direct path
// works. The relay listens for UDP datagrams on the host and port of its
// https URL. Each message is one datagram: the 4 bytes "QRL1", a kind
// byte, then the kind's fields.
//
// An endpoint registers under its endpoint id: it sends "hello" with its
// id and a fresh random transaction, the relay answers "challenge" with
// that transaction and a fresh 32-byte nonce, the endpoint answers
// "register" with its id, the nonce and its Ed25519 signature over the
// registration text, and the relay confirms with "registered": the id, the
// transaction and the nonce. Anyone can send a datagram that names the
// relay's address as its source, but only the relay read the transaction:
// the endpoint takes a challenge only with the transaction of its latest
// hello, and a confirmation only with that transaction and the nonce it
// signed, both from the address the hello went to. The endpoint renews the
// registration by saying hello again, under a new transaction, while it
// keeps the relay.
//
// A registered endpoint sends "send" (the peer's id, then one QUIC
// datagram); the relay hands it to the peer as "deliver" (the sender's id,
// then the datagram). The relay only forwards what both ends encrypt: the
// peers still prove their keys to each other in the TLS handshake, so a
// relay that misroutes or forges a sender reaches no connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quadrel::lib::relay_wire {

inline constexpr std::size_t kIdBytes = 32;
inline constexpr std::size_t kNonceBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;
inline constexpr std::size_t kTransactionBytes = 16;
using Id = std::array<std::uint8_t, kIdBytes>;
using Nonce = std::array<std::uint8_t, kNonceBytes>;
using Transaction = std::array<std::uint8_t, kTransactionBytes>;
using Signature = std::array<std::uint8_t, kSignatureBytes>;

enum class Kind : std::uint8_t { Hello = 1, Challenge = 2, Register = 3, Registered = 4, Send = 5, Deliver = 6 };

// The magic and the kind.
inline constexpr std::size_t kHeadBytes = 5;
// What "send" and "deliver" add to the datagram they carry.
inline constexpr std::size_t kForwardOverhead = kHeadBytes + kIdBytes;

struct Message {
  Kind kind = Kind::Hello;
  Id id{};  // hello, register, registered: the registering endpoint; send: the peer; deliver: the sender
  Transaction transaction{};              // hello, challenge, registered
  Nonce nonce{};                          // challenge, register, registered
  Signature signature{};                  // register
  std::span<const std::uint8_t> payload;  // send, deliver: a view into the datagram read
};

// Reads one datagram; none when it is no relay message or its size does
// not fit its kind.
std::optional<Message> parse(std::span<const std::uint8_t> datagram);

std::vector<std::uint8_t> hello(const Id& id, const Transaction& transaction);
std::vector<std::uint8_t> challenge(const Transaction& transaction, const Nonce& nonce);
std::vector<std::uint8_t> register_message(const Id& id, const Nonce& nonce, const Signature& signature);
std::vector<std::uint8_t> registered(const Id& id, const Transaction& transaction, const Nonce& nonce);
// "send" or "deliver" carrying the datagram.
std::vector<std::uint8_t> forward(Kind kind, const Id& id, std::span<const std::uint8_t> datagram);

// What a registration signs: a fixed context, the id and the nonce.
std::vector<std::uint8_t> registration_text(const Id& id, const Nonce& nonce);

}  // namespace quadrel::lib::relay_wire
