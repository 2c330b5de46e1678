// The inside of the QUIC endpoint (quic_endpoint.h), shared by its sources:
// the state of one connection, and the endpoint's core, which owns the
// socket, the timer and every connection. Its parts are defined by role:
//   quic_endpoint_setup.cpp    the TLS identity, new connections and the
//                              QUIC library's callbacks
//   quic_endpoint_packets.cpp  the strand's work: datagrams in and out,
//                              closes and the timer
//   quic_endpoint_relay.cpp    the relay set
//   quic_endpoint_stun.cpp     the STUN probe through the endpoint's socket
//   quic_connection.cpp        a connection as its callers use it
//   quic_endpoint.cpp          the endpoint as its callers use it
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include "lib/one_shot.h"
#include "lib/quic_endpoint.h"
#include "lib/relay_wire.h"
#include "lib/watch.h"

namespace quadrel::lib::quic {

inline constexpr std::size_t kCidBytes = 16;
inline constexpr std::size_t kMaxDatagram = 1452;
inline constexpr std::size_t kReceiveBuffer = 65536;

// A STUN message header: 20 bytes, the magic cookie at bytes 4 to 7, the
// transaction id at 8 to 19.
inline constexpr std::size_t kStunHeaderBytes = 20;
inline constexpr std::size_t kStunTransactionOffset = 8;
using StunTransaction = std::array<std::uint8_t, kStunHeaderBytes - kStunTransactionOffset>;

inline std::string cid_key(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// Whether the address is one of the stand-ins under which peers behind a
// relay are known to the QUIC library (quic_endpoint_relay.cpp).
bool is_stand_in(const asio::ip::udp::endpoint& address);

// Equal family, address and port, and for IPv6 flow label and scope.
bool same_socket_address(const asio::ip::udp::endpoint& a, const asio::ip::udp::endpoint& b);

// The addresses of one path, as the QUIC library takes them.
struct PathStorage {
  ngtcp2_path_storage storage{};
  void set(const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& remote) {
    ngtcp2_path_storage_init(&storage, local.data(), static_cast<ngtcp2_socklen>(local.size()), remote.data(),
                             static_cast<ngtcp2_socklen>(remote.size()), nullptr);
  }
};

struct StreamState {
  StreamBytes received;  // taken whole by the next read
  bool received_fin = false;
  bool reset = false;
  StreamBytes outgoing;
  std::size_t sent = 0;         // bytes handed to the QUIC library
  std::uint64_t acknowledged = 0;
  bool fin_queued = false;
  bool fin_sent = false;
  bool closed = false;
};

class EndpointCore;

struct ConnectionState : std::enable_shared_from_this<ConnectionState> {
  ~ConnectionState() {
    if (conn != nullptr) ngtcp2_conn_del(conn);
    if (tls != nullptr) gnutls_deinit(tls);
  }

  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  PathStorage path;
  bool server = false;
  TransportSettings transport;  // this connection's own
  std::optional<EndpointId> expected_peer;
  EndpointId peer{};
  bool identity_refused = false;
  bool handshake_done = false;
  std::string protocol;
  std::map<std::int64_t, StreamState> streams;
  std::deque<std::int64_t> incoming_streams;
  std::optional<CloseInfo> close;
  std::vector<std::uint8_t> close_packet;  // resent while draining
  std::uint64_t drain_until_ns = 0;
  std::vector<std::string> cids;
  Watch<std::uint64_t> changes{0};
  bool touched = false;
  bool flush_posted = false;
  EndpointCore* owner = nullptr;
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(asio::any_io_executor executor, EndpointConfig config);
  ~EndpointCore();
  Outcome start();

  // --- the one pending STUN probe, under its own lock; the receive path
  // takes it inside `mutex`, so `mutex` is never taken while it is held ---
  struct StunPending {
    asio::ip::udp::endpoint server;
    StunTransaction transaction{};
    OneShotSender<std::vector<std::uint8_t>> reply;
  };
  std::mutex stun_mutex;
  std::optional<StunPending> stun_pending;

  // The relay set as callers see it; written under `mutex`, beside the
  // links below.
  Watch<std::vector<RelayEntry>> relays;

  void add_relay(std::shared_ptr<const std::string> url);
  void remove_relay(const std::string& url);

  // The stand-in address under which the peer is dialled through the relay;
  // none when the relay is not in the set.
  std::optional<asio::ip::udp::endpoint> relayed_path(const std::string& relay, const EndpointId& peer);

  // Sends one datagram from the strand; the slot receives the socket's
  // error (none on success).
  void schedule_send(asio::ip::udp::endpoint to, std::vector<std::uint8_t> bytes,
                     std::shared_ptr<Watch<std::optional<asio::error_code>>> slot);

  // --- state shared with callers ---
  std::mutex mutex;
  Watch<std::uint64_t> accepts{0};
  std::deque<std::shared_ptr<ConnectionState>> accepted;
  bool closed = false;

  const EndpointId& id() const { return id_; }
  asio::ip::udp::endpoint local() const { return local_; }
  const TransportSettings& settings() const { return config_.transport; }

  std::uint64_t now_ns();

  // Posts a write of the connection's pending packets onto the strand.
  // One write waits at a time: callers that read faster than the strand
  // runs share it.
  void schedule_flush(std::shared_ptr<ConnectionState> state);

  // Closes one connection with an application error (on the strand).
  void schedule_close(std::shared_ptr<ConnectionState> state, std::uint64_t code, std::string reason);
  // Ends one connection without sending anything (on the strand); it
  // stays to swallow the peer's packets for as long as it would drain.
  void schedule_abandon(std::shared_ptr<ConnectionState> state);

  // Runs every connection's due timers and sends what waits at once,
  // instead of at the next timer.
  void schedule_network_change();

  void schedule_dial(EndpointId peer, asio::ip::udp::endpoint address, std::string protocol,
                     std::optional<TransportSettings> transport,
                     std::shared_ptr<Watch<std::optional<std::shared_ptr<ConnectionState>>>> result);
  void schedule_shutdown(std::shared_ptr<Watch<bool>> done);

  // Creates a client connection towards one address (under the lock, on the
  // strand).
  std::shared_ptr<ConnectionState> dial(const EndpointId& peer, const asio::ip::udp::endpoint& address,
                                        const std::string& protocol, const TransportSettings& transport);

  static void notify(const std::vector<std::shared_ptr<ConnectionState>>& woken);
  bool try_open_bidi(ConnectionState& state);

 private:
  bool make_credentials();

  // Both ends prove an Ed25519 key; a dialling end also requires the one it
  // dialled.
  static int verify_peer(gnutls_session_t session);

  bool random_cid(ngtcp2_cid& cid, std::size_t size);
  void base_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params, std::uint64_t handshake_ms,
                     const TransportSettings& t);

  // A relayed datagram travels with the relay's header around it.
  static void fit_path(ngtcp2_settings& settings, const asio::ip::udp::endpoint& remote);

  static ngtcp2_callbacks base_callbacks();
  bool setup_tls(ConnectionState& state, unsigned side, const std::vector<std::string>& protocols);
  static ConnectionState* state_of(void* user_data);
  static void on_rand(std::uint8_t* out, std::size_t size, const ngtcp2_rand_ctx*);
  static int on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t size,
                                  void* user_data);
  static int on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data);
  static int on_handshake_completed(ngtcp2_conn*, void* user_data);
  static int on_stream_open(ngtcp2_conn* conn, std::int64_t stream, void* user_data);
  static int on_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream, std::uint64_t, const std::uint8_t* data,
                            std::size_t size, void* user_data, void*);
  static int on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t stream, std::uint64_t, void* user_data,
                             void*);
  static int on_stream_reset(ngtcp2_conn*, std::int64_t stream, std::uint64_t, std::uint64_t, void* user_data, void*);
  static int on_acked(ngtcp2_conn*, std::int64_t stream, std::uint64_t offset, std::uint64_t size, void* user_data,
                      void*);
  static int on_extend_uni(ngtcp2_conn*, std::uint64_t, void* user_data);

 public:
  void register_route(ConnectionState& state, std::string key);
  void collect_touched(const std::shared_ptr<ConnectionState>& state,
                       std::vector<std::shared_ptr<ConnectionState>>& woken);

  // Writes every packet the connection has to send (under the lock).
  void write_connection(ConnectionState& state);

  // Sends one datagram (under the lock); one for a stand-in address goes
  // to its relay, or nowhere once the relay left the set.
  void send_datagram(const std::uint8_t* data, std::size_t size, const asio::ip::udp::endpoint& to);

  // Ends a connection after a fatal error of the QUIC library.
  void fail_connection(ConnectionState& state, int error);

  void close_connection(ConnectionState& state, std::uint64_t code, const std::string& reason, bool application);
  void write_close(ConnectionState& state, const ngtcp2_connection_close_error& ccerr);
  void receive_next();

  // Reads every datagram already waiting after the first one (at most a
  // batch), then writes each connection they reached once: acknowledgements
  // and credit for a whole burst leave together, and the timer is set once.
  void on_datagrams(std::size_t size);

  // Hands one datagram to its connection, or opens one for it (under the
  // lock); the connection joins `reached` to be written after the batch.
  void read_datagram(std::size_t size, std::vector<std::shared_ptr<ConnectionState>>& reached, bool& accepted_one);

  // Hands a datagram that answers the pending STUN probe to its prober
  // (under `mutex`). The header test comes first, so QUIC traffic never
  // takes the STUN lock.
  bool divert_stun(const std::uint8_t* data, std::size_t size);

  std::shared_ptr<ConnectionState> accept_connection(const ngtcp2_pkt_hd& header, const asio::ip::udp::endpoint& from);

  // --- relays ---

  // One relay of the set: where its server is, and how its registration
  // stands. `serial` tells a link from a later one of the same URL.
  struct RelayLink {
    std::shared_ptr<const std::string> url;
    std::uint64_t serial = 0;
    std::optional<asio::ip::udp::endpoint> server;
    std::int64_t hello_ms = 0;  // the last hello, or the last look-up of the server
    bool hello_sent = false;
    // The transaction of the latest hello, and the nonce signed under it:
    // what the server's challenge and confirmation must echo.
    std::optional<relay_wire::Transaction> transaction;
    std::optional<relay_wire::Nonce> signed_nonce;
    std::int64_t confirmed_ms = 0;
    bool connected = false;
  };
  struct RelayedPeer {
    std::string relay;
    EndpointId peer{};
  };

  RelayLink* link_of(const std::string& url, std::uint64_t serial);
  void show_relay_state(const RelayLink& link);

  // The stand-in address of a peer behind a relay, made on first use; none
  // once the table is full (under the lock).
  std::optional<asio::ip::udp::endpoint> relayed_address(const std::string& relay, const EndpointId& peer);

  // Takes a datagram from a relay server (under the lock): the relay's own
  // messages are answered here and false returned; a delivered datagram
  // becomes the one to read, from its sender's stand-in address. Datagrams
  // from anywhere else pass unchanged. A challenge or a confirmation counts
  // only with the latest hello's transaction, which a datagram that merely
  // claims the server's address cannot know.
  bool take_relayed(const std::uint8_t*& data, std::size_t& size, asio::ip::udp::endpoint& from);

  // Says hello when due and notices a registration that stopped being
  // confirmed (under the lock, on the strand).
  void tend_relay(RelayLink& link, std::int64_t now_ms);

  // The relay server's socket address: the URL's host (an IPv4 literal or
  // a name, looked up) and port, of the socket's family.
  static asio::awaitable<std::optional<asio::ip::udp::endpoint>> find_relay_server(std::string url, bool v4);

  // Keeps one relay's registration while the relay stays in the set and
  // the endpoint open; a server that cannot be found is looked up again
  // every second.
  static asio::awaitable<void> run_relay_link(std::shared_ptr<EndpointCore> self, std::shared_ptr<const std::string> url,
                                              std::uint64_t serial);

  // Sets the timer for the earliest deadline of all connections; a wait
  // already set for that deadline stays. A deadline that a fired timer left
  // where it was (a pinned clock that does not move, a library deadline
  // already past) is retried after a pause instead of at once, so the
  // strand never spins on it.
  void arm_timer(bool fired = false);

  void on_timer();

  asio::strand<asio::any_io_executor> strand_;
  asio::ip::udp::socket socket_;
  asio::steady_timer timer_;
  EndpointConfig config_;
  EndpointId id_{};
  asio::ip::udp::endpoint local_;
  asio::ip::udp::endpoint sender_;
  std::array<std::uint8_t, kReceiveBuffer> receive_buffer_{};
  std::array<std::uint8_t, 32> reset_secret_{};
  gnutls_certificate_credentials_t credentials_ = nullptr;
  std::uint64_t last_ns_ = 0;
  // The deadline the timer waits for, while it waits (on the strand).
  std::uint64_t armed_ns_ = 0;
  bool timer_waiting_ = false;
  std::map<std::string, std::shared_ptr<ConnectionState>> routes_;
  std::set<std::shared_ptr<ConnectionState>> connections_;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> signing_key_{};
  // The relays, and the peers reached through them (under `mutex`).
  std::map<std::string, RelayLink> relay_links_;
  std::uint64_t relay_serial_ = 0;
  std::map<std::pair<std::string, EndpointId>, asio::ip::udp::endpoint> relayed_addresses_;
  std::map<asio::ip::udp::endpoint, RelayedPeer> relayed_peers_;
};

}  // namespace quadrel::lib::quic
