// The device's QUIC peer endpoint: one UDP socket shared by every peer
// connection, TLS 1.3 in which both ends prove their Ed25519 keys (raw
// public keys), endpoints named by those keys, application protocols
// offered in order and not mandatory, and unidirectional message streams.
// The QUIC library (its pre-1.0 interface) and the TLS library are used only
// inside this adapter.
//
// Every operation may be called from any thread. The socket, the timers and
// the protocol state run on the endpoint's strand; a caller waits on a
// connection's change watch.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "common/expected.h"
#include "failure.h"
#include "lib/watch.h"
#include "text/secure.h"

namespace quadrel::lib::quic {

inline constexpr std::size_t kKeyBytes = 32;
using EndpointId = std::array<std::uint8_t, kKeyBytes>;
using SecretKey = std::array<std::uint8_t, kKeyBytes>;

// The QUIC transport settings this endpoint advertises and keeps.
struct TransportSettings {
  std::uint64_t max_bidi_streams = 0;
  std::uint64_t max_uni_streams = 16;
  std::uint64_t stream_receive_window = 131072;
  std::uint64_t connection_receive_window = 1048576;
  // A local limit: unacknowledged outgoing stream bytes of one connection.
  std::uint64_t connection_send_window = 2097152;
};

struct EndpointConfig {
  SecretKey secret_key{};  // the Ed25519 seed; wiped by the endpoint's copy
  TransportSettings transport;
  std::vector<std::string> protocols;  // offered in this order
  asio::ip::udp::endpoint local{asio::ip::address_v4::any(), 0};
};

// How a connection ended.
struct CloseInfo {
  bool by_peer = false;
  bool application = false;  // an application close, as opposed to a transport one
  std::uint64_t code = 0;
  std::string reason;
};

// Stream contents: messages may carry keys, records and media, so every
// buffer that held them is wiped over its whole capacity when released.
using StreamBytes = core::text::SecureBytes;

struct StreamChunk {
  StreamBytes bytes;
  bool finished = false;
};

// Why a STUN probe through the endpoint's socket failed: the kind, and the
// text that goes with it ("invalid STUN probe", "STUN probe busy", "STUN
// probe timed out", "STUN probe closed", "endpoint closed", or the socket's
// own sending error).
enum class StunProbeErrorKind : std::uint8_t { InvalidInput, WouldBlock, TimedOut, Other };
struct StunProbeError {
  StunProbeErrorKind kind = StunProbeErrorKind::Other;
  std::string text;
};
using StunReply = core::Expected<std::vector<std::uint8_t>, StunProbeError>;

inline constexpr std::chrono::nanoseconds kMaxStunProbeTime = std::chrono::seconds(3);

// One relay of the endpoint's relay set: connected while the relay server
// confirms the endpoint's registration (lib/relay_wire.h), disconnected
// before the first confirmation and once confirmations stop.
enum class RelayState : std::uint8_t { Disconnected, Connected };
struct RelayEntry {
  RelayState state = RelayState::Disconnected;
  std::shared_ptr<const std::string> url;
};

class EndpointCore;
struct ConnectionState;

class Connection {
 public:
  Connection(std::shared_ptr<EndpointCore> core, std::shared_ptr<ConnectionState> state);

  bool incoming() const;
  // The negotiated application protocol, empty when none was agreed.
  std::string protocol() const;
  // The peer's endpoint id, proven in the handshake (zeros before it).
  EndpointId peer_id() const;
  // Waits for the end of the handshake: success, "identity" when the peer's
  // key was not the expected one, "unreachable" for any other failure or a
  // close first.
  asio::awaitable<Outcome> handshake();
  bool handshake_completed() const;

  // The TLS 1.3 keying-material exporter; none before the handshake.
  std::optional<std::vector<std::uint8_t>> export_keying_material(std::string_view label,
                                                                 std::span<const std::uint8_t> context,
                                                                 std::size_t size) const;

  // Opens a unidirectional stream, waiting for the peer's credit; "closed"
  // once the connection ended.
  asio::awaitable<core::Expected<std::int64_t, FailureKind>> open_uni();
  // Unidirectional streams this end may still open now.
  std::uint64_t uni_streams_left() const;
  // Queues the bytes and the end of the stream; returns once the peer
  // acknowledged them all, "closed" when the connection or stream ended
  // first.
  asio::awaitable<Outcome> write_all(std::int64_t stream, StreamBytes bytes);
  // The next unidirectional stream the peer opened; "closed" once the
  // connection ended.
  asio::awaitable<core::Expected<std::int64_t, FailureKind>> accept_uni();
  // The bytes that arrived on a stream since the last call (waiting for at
  // least one byte or the stream's end); "closed" for a reset stream or a
  // closed connection.
  asio::awaitable<core::Expected<StreamChunk, FailureKind>> read_chunk(std::int64_t stream);
  // A whole stream of at most `limit` bytes; "protocol" once more arrived.
  asio::awaitable<core::Expected<StreamBytes, FailureKind>> read_to_end(std::int64_t stream, std::size_t limit);

  // Closes with an application error code and a reason the peer reads.
  void close(std::uint64_t code, std::string_view reason);
  // Gives the connection up without a word to the peer: nothing more is
  // sent on it, and what the peer still sends goes unanswered.
  void abandon();
  std::optional<CloseInfo> close_info() const;
  // Waits for the connection's end.
  asio::awaitable<CloseInfo> closed();

  // Tries to open a bidirectional stream: false when the peer gives no
  // credit for one (the tests' probe of the peer's limits).
  bool try_open_bidi();

 private:
  std::shared_ptr<EndpointCore> core_;
  std::shared_ptr<ConnectionState> state_;
};

class Endpoint {
 public:
  // Binds the socket and prepares the TLS identity; "unreachable" on any
  // failure, with nothing left running.
  static core::Expected<std::shared_ptr<Endpoint>, FailureKind> bind(asio::any_io_executor executor,
                                                                     EndpointConfig config);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  const EndpointId& id() const;
  asio::ip::udp::endpoint local_address() const;

  // The next incoming connection, as soon as its first packet arrived (its
  // handshake still running); "closed" once the endpoint is closed.
  asio::awaitable<core::Expected<std::shared_ptr<Connection>, FailureKind>> accept();
  // Dials the peer named by its endpoint id at every address at once, and
  // through the given relay of the relay set when there is one, with one
  // protocol, under the endpoint's transport settings or the given ones;
  // the first completed handshake wins and the other dials are closed.
  // "identity" when a peer proved another key, "unreachable" when no path
  // answered.
  asio::awaitable<core::Expected<std::shared_ptr<Connection>, FailureKind>> connect(
      EndpointId peer, std::vector<asio::ip::udp::endpoint> addresses, std::string protocol,
      std::optional<TransportSettings> transport = std::nullopt, std::optional<std::string> relay = std::nullopt);

  // Every socket address the endpoint's socket is bound to.
  std::vector<asio::ip::udp::endpoint> bound_addresses() const;
  // The addresses under which peers on the same networks reach the socket
  // directly: the bound address, or for a socket bound to every address the
  // interfaces' addresses of its family (no loopback, no link-local) with
  // its port.
  std::vector<asio::ip::udp::endpoint> direct_addresses() const;

  // Sends a STUN Binding request from the endpoint's own socket at 0, 250
  // and 750 ms and returns the first datagram from exactly that server
  // (address, port, and for IPv6 flow label and scope) carrying the
  // request's transaction id; such a datagram never reaches QUIC. One probe
  // runs at a time per endpoint; the time limit is above zero and at most
  // three seconds.
  asio::awaitable<StunReply> stun_probe(asio::ip::udp::endpoint server, std::vector<std::uint8_t> request,
                                        std::chrono::nanoseconds time_limit);

  // The relay set: an added URL joins the list once (compared by its
  // bytes), a removed one leaves it. Nothing is added once closed. An added
  // relay registers this endpoint at the relay server (the URL's host and
  // port, over UDP) and renews the registration while it stays; peers
  // registered there are dialled and answered through it.
  asio::awaitable<void> add_relay(std::shared_ptr<const std::string> url);
  asio::awaitable<void> remove_relay(std::shared_ptr<const std::string> url);
  // The relay set as (state, URL) entries, watched.
  Watch<std::vector<RelayEntry>>& relays();

  // The network changed: every live connection probes its path at once.
  void notify_network_change();
  // Closes every connection (code 0, no reason) and the socket, and returns
  // once that is done; later calls return at once.
  asio::awaitable<void> close();
  bool is_closed() const;

 private:
  explicit Endpoint(std::shared_ptr<EndpointCore> core);
  std::shared_ptr<EndpointCore> core_;
};

// The Ed25519 public key of a 32-byte seed.
EndpointId public_key_of(const SecretKey& secret);

}  // namespace quadrel::lib::quic
