#include "lib/quic_endpoint.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include <ifaddrs.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include "lib/clock_wait.h"
#include "lib/one_shot.h"
#include "lib/relay_wire.h"
#include "lib/watch.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "text/secure.h"
#include "url/url.h"

namespace quadrel::lib::quic {

namespace {

constexpr std::size_t kCidBytes = 16;
constexpr std::size_t kMaxDatagram = 1452;
constexpr std::size_t kReceiveBuffer = 65536;
constexpr std::size_t kReceiveBatch = 64;
// A deadline that stays where it was after its timer fired is retried
// after this long.
constexpr std::uint64_t kStuckTimerPauseNs = 1000000;
constexpr std::uint64_t kIdleTimeoutMs = 30000;
constexpr std::uint64_t kDialHandshakeMs = 10000;
constexpr std::size_t kMaxWaitingConnections = 64;
// TLS 1.3 only, both certificate types raw public keys, no middlebox
// compatibility records (QUIC carries none).
constexpr const char* kPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:%DISABLE_TLS13_COMPAT_MODE";

void draw_random(std::uint8_t* out, std::size_t size) {
  if (!core::platform::random_bytes(std::span<std::uint8_t>(out, size))) {
    // The QUIC library's own draws (padding, path challenges) cannot fail;
    // without a source they are zeros, which the connection ids below never
    // accept.
    std::memset(out, 0, size);
  }
}

std::string cid_key(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// A STUN message header: 20 bytes, the magic cookie at bytes 4 to 7, the
// transaction id at 8 to 19; a Binding request without attributes begins
// with these 8 bytes.
constexpr std::size_t kStunHeaderBytes = 20;
constexpr std::size_t kStunMaxDatagram = 2048;
constexpr std::size_t kStunTransactionOffset = 8;
constexpr std::array<std::uint8_t, 8> kStunRequestHead = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
// The probe's sends, from its start.
constexpr std::array<std::int64_t, 3> kStunSendAtMs = {0, 250, 750};
constexpr std::int64_t kNsPerMs = 1000000;

// A relay of the relay set says hello every second until the relay server
// confirms the registration, then renews it every 5 s; it counts as
// connected until 15 s pass without a confirmation (a relay server keeps a
// registration longer than that).
constexpr std::int64_t kRelayRetryMs = 1000;
constexpr std::int64_t kRelayRenewMs = 5000;
constexpr std::int64_t kRelayLapseMs = 15000;
// Peers reached through a relay are known to the QUIC library under
// stand-in addresses that no socket sends from: 240.0.0.0/4 on an IPv4
// socket, 100::/64 (discard only) on an IPv6 one.
constexpr std::size_t kMaxRelayedPeers = 4096;

bool is_stand_in(const asio::ip::udp::endpoint& address) {
  if (address.address().is_v4()) return (address.address().to_v4().to_uint() >> 28) == 0xF;
  const auto bytes = address.address().to_v6().to_bytes();
  return bytes[0] == 0x01 && std::all_of(bytes.begin() + 1, bytes.begin() + 8, [](std::uint8_t b) { return b == 0; });
}

asio::ip::udp::endpoint stand_in(bool v4, std::uint32_t index) {
  if (v4) return {asio::ip::address_v4(0xF0000000U | index), 1};
  asio::ip::address_v6::bytes_type bytes{};
  bytes[0] = 0x01;
  for (int i = 0; i < 4; ++i) bytes[15 - i] = static_cast<std::uint8_t>(index >> (8 * i));
  return {asio::ip::address_v6(bytes), 1};
}

using StunTransaction = std::array<std::uint8_t, kStunHeaderBytes - kStunTransactionOffset>;

// Equal family, address and port, and for IPv6 flow label and scope.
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

core::Unexpected<StunProbeError> stun_failure(StunProbeErrorKind kind, std::string text) {
  return core::Unexpected<StunProbeError>{StunProbeError{kind, std::move(text)}};
}

bool reaches_peers(const asio::ip::address& address) {
  if (address.is_loopback() || address.is_unspecified() || address.is_multicast()) return false;
  if (address.is_v6()) return !address.to_v6().is_link_local();
  return (address.to_v4().to_uint() >> 16) != 0xA9FE;  // 169.254.0.0/16
}

asio::ip::udp::endpoint endpoint_of(const ngtcp2_addr& addr) {
  asio::ip::udp::endpoint out;
  std::memcpy(out.data(), addr.addr, std::min<std::size_t>(addr.addrlen, sizeof(sockaddr_in6)));
  out.resize(addr.addrlen);
  return out;
}

}  // namespace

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
  EndpointCore(asio::any_io_executor executor, EndpointConfig config)
      : strand_(asio::make_strand(executor)), socket_(strand_), timer_(strand_), config_(std::move(config)) {}

  ~EndpointCore() {
    if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
    core::text::wipe(reset_secret_.data(), reset_secret_.size());
    core::text::wipe(config_.secret_key.data(), config_.secret_key.size());
    core::text::wipe(signing_key_.data(), signing_key_.size());
  }

  Outcome start() {
    id_ = public_key_of(config_.secret_key);
    // The relay registrations are signed with the endpoint's key.
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
    crypto_sign_seed_keypair(public_key.data(), signing_key_.data(), config_.secret_key.data());
    if (!core::platform::random_bytes(std::span<std::uint8_t>(reset_secret_))) return refuse(FailureKind::Unreachable);
    if (!make_credentials()) return refuse(FailureKind::Unreachable);
    core::text::wipe(config_.secret_key.data(), config_.secret_key.size());
    asio::error_code error;
    socket_.open(config_.local.protocol(), error);
    if (!error) socket_.bind(config_.local, error);
    // Datagrams after the first of a wake-up are read without waiting.
    if (!error) socket_.non_blocking(true, error);
    if (!error) local_ = socket_.local_endpoint(error);
    if (error) return refuse(FailureKind::Unreachable);
    asio::post(strand_, [self = shared_from_this()] { self->receive_next(); });
    return {};
  }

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

  void add_relay(std::shared_ptr<const std::string> url) {
    std::uint64_t serial = 0;
    {
      const std::lock_guard lock(mutex);
      if (closed || relay_links_.count(*url) != 0) return;
      serial = ++relay_serial_;
      RelayLink link;
      link.url = url;
      link.serial = serial;
      relay_links_.emplace(*url, std::move(link));
      relays.update([&](std::vector<RelayEntry>& entries) { entries.push_back(RelayEntry{RelayState::Disconnected, url}); });
    }
    asio::co_spawn(strand_, run_relay_link(shared_from_this(), std::move(url), serial), asio::detached);
  }
  void remove_relay(const std::string& url) {
    const std::lock_guard lock(mutex);
    relay_links_.erase(url);
    relays.update([&](std::vector<RelayEntry>& entries) {
      std::erase_if(entries, [&](const RelayEntry& e) { return *e.url == url; });
    });
  }

  // The stand-in address under which the peer is dialled through the relay;
  // none when the relay is not in the set.
  std::optional<asio::ip::udp::endpoint> relayed_path(const std::string& relay, const EndpointId& peer) {
    const std::lock_guard lock(mutex);
    if (relay_links_.count(relay) == 0) return std::nullopt;
    return relayed_address(relay, peer);
  }

  // Sends one datagram from the strand; the slot receives the socket's
  // error (none on success).
  void schedule_send(asio::ip::udp::endpoint to, std::vector<std::uint8_t> bytes,
                     std::shared_ptr<Watch<std::optional<asio::error_code>>> slot) {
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

  // --- state shared with callers ---
  std::mutex mutex;
  Watch<std::uint64_t> accepts{0};
  std::deque<std::shared_ptr<ConnectionState>> accepted;
  bool closed = false;

  const EndpointId& id() const { return id_; }
  asio::ip::udp::endpoint local() const { return local_; }
  const TransportSettings& settings() const { return config_.transport; }

  std::uint64_t now_ns() {
    const auto ns = std::max<std::int64_t>(core::platform::monotonic_ns(), 0);
    last_ns_ = std::max<std::uint64_t>(last_ns_, static_cast<std::uint64_t>(ns));
    return last_ns_;
  }

  // Posts a write of the connection's pending packets onto the strand.
  // One write waits at a time: callers that read faster than the strand
  // runs share it.
  void schedule_flush(std::shared_ptr<ConnectionState> state) {
    {
      const std::lock_guard lock(mutex);
      if (state->flush_posted) return;
      state->flush_posted = true;
    }
    asio::post(strand_, [self = shared_from_this(), state = std::move(state)] {
      std::vector<std::shared_ptr<ConnectionState>> woken;
      {
        const std::lock_guard lock(self->mutex);
        state->flush_posted = false;
        self->write_connection(*state);
        self->collect_touched(state, woken);
        self->arm_timer();
      }
      notify(woken);
    });
  }

  // Closes one connection with an application error (on the strand).
  void schedule_close(std::shared_ptr<ConnectionState> state, std::uint64_t code, std::string reason) {
    asio::post(strand_, [self = shared_from_this(), state = std::move(state), code, reason = std::move(reason)] {
      {
        const std::lock_guard lock(self->mutex);
        self->close_connection(*state, code, reason, true);
        self->arm_timer();
      }
      state->changes.set(0);
    });
  }

  // Runs every connection's due timers and sends what waits at once,
  // instead of at the next timer.
  void schedule_network_change() {
    asio::post(strand_, [self = shared_from_this()] { self->on_timer(); });
  }

  void schedule_dial(EndpointId peer, asio::ip::udp::endpoint address, std::string protocol,
                     std::optional<TransportSettings> transport,
                     std::shared_ptr<Watch<std::optional<std::shared_ptr<ConnectionState>>>> result) {
    asio::post(strand_, [self = shared_from_this(), peer, address, protocol = std::move(protocol), transport, result] {
      std::shared_ptr<ConnectionState> state;
      {
        const std::lock_guard lock(self->mutex);
        if (!self->closed) state = self->dial(peer, address, protocol, transport.value_or(self->config_.transport));
      }
      result->set(std::move(state));
    });
  }

  void schedule_shutdown(std::shared_ptr<Watch<bool>> done) {
    asio::post(strand_, [self = shared_from_this(), done = std::move(done)] {
      std::vector<std::shared_ptr<ConnectionState>> all;
      {
        const std::lock_guard lock(self->mutex);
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
        self->socket_.close(ignored);
      }
      for (const auto& state : all) state->changes.set(0);
      self->accepts.set(0);
      done->set(true);
    });
  }

  // Creates a client connection towards one address (under the lock, on the
  // strand).
  std::shared_ptr<ConnectionState> dial(const EndpointId& peer, const asio::ip::udp::endpoint& address,
                                        const std::string& protocol, const TransportSettings& transport) {
    auto state = std::make_shared<ConnectionState>();
    state->transport = transport;
    state->expected_peer = peer;
    state->path.set(local_, address);
    ngtcp2_cid dcid;
    ngtcp2_cid scid;
    if (!random_cid(dcid, 18) || !random_cid(scid, kCidBytes)) return nullptr;
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    base_settings(settings, params, kDialHandshakeMs, transport);
    fit_path(settings, address);
    ngtcp2_callbacks callbacks = base_callbacks();
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    if (ngtcp2_conn_client_new(&state->conn, &dcid, &scid, &state->path.storage.path, NGTCP2_PROTO_VER_V1,
                               &callbacks, &settings, &params, nullptr, state.get()) != 0) {
      state->conn = nullptr;
      return nullptr;
    }
    if (!setup_tls(*state, GNUTLS_CLIENT, std::vector<std::string>{protocol})) return nullptr;
    register_route(*state, cid_key(scid.data, scid.datalen));
    connections_.insert(state);
    write_connection(*state);
    arm_timer();
    return state;
  }

  static void notify(const std::vector<std::shared_ptr<ConnectionState>>& woken) {
    for (const auto& state : woken) state->changes.set(0);
  }

  bool try_open_bidi(ConnectionState& state) {
    std::int64_t stream = -1;
    return ngtcp2_conn_open_bidi_stream(state.conn, &stream, nullptr) == 0;
  }

 private:
  bool make_credentials() {
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
    std::copy(id_.begin(), id_.end(), public_key.begin());
    gnutls_privkey_t private_key = nullptr;
    gnutls_pubkey_t pub = nullptr;
    gnutls_pcert_st pcert{};
    bool ok = gnutls_certificate_allocate_credentials(&credentials_) == 0 &&
              gnutls_privkey_init(&private_key) == 0 && gnutls_pubkey_init(&pub) == 0;
    if (ok) {
      const gnutls_datum_t x{public_key.data(), static_cast<unsigned>(public_key.size())};
      const gnutls_datum_t k{config_.secret_key.data(), static_cast<unsigned>(config_.secret_key.size())};
      ok = gnutls_privkey_import_ecc_raw(private_key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k) == 0 &&
           gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_ED25519, &x, nullptr) == 0 &&
           gnutls_pcert_import_rawpk(&pcert, pub, 0) == 0;
      if (ok) {
        pub = nullptr;  // the certificate owns it now
        ok = gnutls_certificate_set_key(credentials_, nullptr, 0, &pcert, 1, private_key) >= 0;
        if (ok) private_key = nullptr;  // the credentials own both now
        else gnutls_pcert_deinit(&pcert);
      }
    }
    if (pub != nullptr) gnutls_pubkey_deinit(pub);
    if (private_key != nullptr) gnutls_privkey_deinit(private_key);
    if (ok) gnutls_certificate_set_verify_function(credentials_, verify_peer);
    return ok;
  }

  // Both ends prove an Ed25519 key; a dialling end also requires the one it
  // dialled.
  static int verify_peer(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* state = static_cast<ConnectionState*>(ref->user_data);
    if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) return -1;
    unsigned count = 0;
    const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &count);
    if (peers == nullptr || count != 1) return -1;
    gnutls_pubkey_t key = nullptr;
    if (gnutls_pubkey_init(&key) != 0) return -1;
    gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
    gnutls_datum_t x{};
    int result = -1;
    if (gnutls_pubkey_import(key, peers, GNUTLS_X509_FMT_DER) == 0 &&
        gnutls_pubkey_get_pk_algorithm(key, nullptr) == GNUTLS_PK_EDDSA_ED25519 &&
        gnutls_pubkey_export_ecc_raw2(key, &curve, &x, nullptr, 0) == 0) {
      if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == kKeyBytes) {
        EndpointId id{};
        std::copy(x.data, x.data + kKeyBytes, id.begin());
        if (state->expected_peer && *state->expected_peer != id) {
          state->identity_refused = true;
        } else {
          state->peer = id;
          result = 0;
        }
      }
      gnutls_free(x.data);
    }
    gnutls_pubkey_deinit(key);
    return result;
  }

  bool random_cid(ngtcp2_cid& cid, std::size_t size) {
    std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
    if (!core::platform::random_bytes(std::span<std::uint8_t>(bytes.data(), size))) return false;
    ngtcp2_cid_init(&cid, bytes.data(), size);
    return true;
  }

  void base_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params, std::uint64_t handshake_ms,
                     const TransportSettings& t) {
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ns();
    settings.handshake_timeout = handshake_ms * NGTCP2_MILLISECONDS;
    settings.max_window = t.connection_receive_window;
    settings.max_stream_window = t.stream_receive_window;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = t.max_bidi_streams;
    params.initial_max_streams_uni = t.max_uni_streams;
    params.initial_max_stream_data_bidi_local = t.stream_receive_window;
    params.initial_max_stream_data_bidi_remote = t.stream_receive_window;
    params.initial_max_stream_data_uni = t.stream_receive_window;
    params.initial_max_data = t.connection_receive_window;
    params.max_idle_timeout = kIdleTimeoutMs * NGTCP2_MILLISECONDS;
  }

  // A relayed datagram travels with the relay's header around it.
  static void fit_path(ngtcp2_settings& settings, const asio::ip::udp::endpoint& remote) {
    if (!is_stand_in(remote)) return;
    settings.max_tx_udp_payload_size = kMaxDatagram - relay_wire::kForwardOverhead;
    settings.no_pmtud = 1;
  }

  static ngtcp2_callbacks base_callbacks() {
    ngtcp2_callbacks callbacks{};
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.rand = on_rand;
    callbacks.get_new_connection_id = on_new_connection_id;
    callbacks.remove_connection_id = on_remove_connection_id;
    callbacks.handshake_completed = on_handshake_completed;
    callbacks.recv_stream_data = on_stream_data;
    callbacks.stream_open = on_stream_open;
    callbacks.stream_close = on_stream_close;
    callbacks.stream_reset = on_stream_reset;
    callbacks.acked_stream_data_offset = on_acked;
    callbacks.extend_max_local_streams_uni = on_extend_uni;
    return callbacks;
  }

  bool setup_tls(ConnectionState& state, unsigned side, const std::vector<std::string>& protocols) {
    const unsigned flags = side | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA;
    if (gnutls_init(&state.tls, flags) != 0) {
      state.tls = nullptr;
      return false;
    }
    const bool configured = side == GNUTLS_SERVER ? ngtcp2_crypto_gnutls_configure_server_session(state.tls) == 0
                                                  : ngtcp2_crypto_gnutls_configure_client_session(state.tls) == 0;
    if (!configured || gnutls_priority_set_direct(state.tls, kPriorities, nullptr) != 0 ||
        gnutls_credentials_set(state.tls, GNUTLS_CRD_CERTIFICATE, credentials_) != 0) {
      return false;
    }
    if (side == GNUTLS_SERVER) gnutls_certificate_server_set_request(state.tls, GNUTLS_CERT_REQUIRE);
    std::vector<gnutls_datum_t> names;
    for (const auto& name : protocols) {
      names.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(name.data())),
                       static_cast<unsigned>(name.size())});
    }
    // Not mandatory: a peer offering none of ours still completes, with no
    // protocol selected.
    if (!names.empty() && gnutls_alpn_set_protocols(state.tls, names.data(), static_cast<unsigned>(names.size()),
                                                    side == GNUTLS_SERVER ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0) != 0) {
      return false;
    }
    state.ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnectionState*>(ref->user_data)->conn; };
    state.ref.user_data = &state;
    gnutls_session_set_ptr(state.tls, &state.ref);
    ngtcp2_conn_set_tls_native_handle(state.conn, state.tls);
    return true;
  }

  static ConnectionState* state_of(void* user_data) { return static_cast<ConnectionState*>(user_data); }

  static void on_rand(std::uint8_t* out, std::size_t size, const ngtcp2_rand_ctx*) { draw_random(out, size); }

  static int on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t size,
                                  void* user_data) {
    auto* state = state_of(user_data);
    auto* self = state->owner;
    std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
    if (!core::platform::random_bytes(std::span<std::uint8_t>(bytes.data(), size))) return NGTCP2_ERR_CALLBACK_FAILURE;
    ngtcp2_cid_init(cid, bytes.data(), size);
    if (ngtcp2_crypto_generate_stateless_reset_token(token, self->reset_secret_.data(), self->reset_secret_.size(),
                                                     cid) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    self->register_route(*state, cid_key(cid->data, cid->datalen));
    return 0;
  }

  static int on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    auto* state = state_of(user_data);
    const auto key = cid_key(cid->data, cid->datalen);
    state->owner->routes_.erase(key);
    std::erase(state->cids, key);
    return 0;
  }

  static int on_handshake_completed(ngtcp2_conn*, void* user_data) {
    auto* state = state_of(user_data);
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(state->tls, &selected) == 0) {
      state->protocol.assign(reinterpret_cast<const char*>(selected.data), selected.size);
    }
    state->handshake_done = true;
    state->touched = true;
    return 0;
  }

  static int on_stream_open(ngtcp2_conn* conn, std::int64_t stream, void* user_data) {
    auto* state = state_of(user_data);
    if (ngtcp2_conn_is_local_stream(conn, stream) == 0 && ngtcp2_is_bidi_stream(stream) == 0) {
      state->streams[stream];
      state->incoming_streams.push_back(stream);
      state->touched = true;
    }
    return 0;
  }

  static int on_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream, std::uint64_t, const std::uint8_t* data,
                            std::size_t size, void* user_data, void*) {
    auto* state = state_of(user_data);
    auto& s = state->streams[stream];
    s.received.insert(s.received.end(), data, data + size);
    if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) s.received_fin = true;
    state->touched = true;
    return 0;
  }

  static int on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t stream, std::uint64_t, void* user_data,
                             void*) {
    auto* state = state_of(user_data);
    auto found = state->streams.find(stream);
    if (found != state->streams.end()) found->second.closed = true;
    state->touched = true;
    return 0;
  }

  static int on_stream_reset(ngtcp2_conn*, std::int64_t stream, std::uint64_t, std::uint64_t, void* user_data, void*) {
    auto* state = state_of(user_data);
    state->streams[stream].reset = true;
    state->touched = true;
    return 0;
  }

  static int on_acked(ngtcp2_conn*, std::int64_t stream, std::uint64_t offset, std::uint64_t size, void* user_data,
                      void*) {
    auto* state = state_of(user_data);
    auto found = state->streams.find(stream);
    if (found != state->streams.end()) found->second.acknowledged = std::max(found->second.acknowledged, offset + size);
    // No waiter is woken: a writer waits for the stream's close, which
    // follows the last acknowledgement, and the window it frees is used by
    // the write after every batch of datagrams.
    return 0;
  }

  static int on_extend_uni(ngtcp2_conn*, std::uint64_t, void* user_data) {
    state_of(user_data)->touched = true;
    return 0;
  }

 public:
  void register_route(ConnectionState& state, std::string key) {
    state.owner = this;
    routes_[key] = state.shared_from_this();
    state.cids.push_back(std::move(key));
  }

  void collect_touched(const std::shared_ptr<ConnectionState>& state,
                       std::vector<std::shared_ptr<ConnectionState>>& woken) {
    if (state->touched) {
      state->touched = false;
      woken.push_back(state);
    }
  }

  // Writes every packet the connection has to send (under the lock).
  void write_connection(ConnectionState& state) {
    if (state.close || closed) return;
    std::array<std::uint8_t, kMaxDatagram> buffer{};
    std::set<std::int64_t> blocked;
    std::uint64_t in_flight = 0;
    for (const auto& [id, s] : state.streams) in_flight += s.sent - std::min<std::uint64_t>(s.acknowledged, s.sent);
    const std::uint64_t window = state.transport.connection_send_window;
    for (int guard = 0; guard < 4096; ++guard) {
      std::int64_t stream_id = -1;
      StreamState* stream = nullptr;
      for (auto& [id, s] : state.streams) {
        const bool pending = s.sent < s.outgoing.size() || (s.fin_queued && !s.fin_sent);
        if (pending && !s.reset && blocked.count(id) == 0 && (in_flight < window || s.sent == s.outgoing.size())) {
          stream_id = id;
          stream = &s;
          break;
        }
      }
      ngtcp2_vec data{};
      std::size_t count = 0;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (stream != nullptr) {
        const std::size_t left = stream->outgoing.size() - stream->sent;
        const std::size_t allowed = static_cast<std::size_t>(std::min<std::uint64_t>(left, window - std::min(window, in_flight)));
        data.base = stream->outgoing.data() + stream->sent;
        data.len = allowed;
        count = allowed > 0 ? 1 : 0;
        if (stream->fin_queued && allowed == left) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize written_data = -1;
      ngtcp2_pkt_info info{};
      const auto size = ngtcp2_conn_writev_stream(state.conn, &state.path.storage.path, &info, buffer.data(), buffer.size(),
                                                  &written_data, flags, stream_id, count > 0 ? &data : nullptr, count,
                                                  now_ns());
      if (stream != nullptr && written_data >= 0) {
        stream->sent += static_cast<std::size_t>(written_data);
        in_flight += static_cast<std::uint64_t>(written_data);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 && stream->sent == stream->outgoing.size()) stream->fin_sent = true;
      }
      if (size == NGTCP2_ERR_WRITE_MORE) continue;
      if (size == NGTCP2_ERR_STREAM_DATA_BLOCKED || size == NGTCP2_ERR_STREAM_SHUT_WR ||
          size == NGTCP2_ERR_STREAM_NOT_FOUND) {
        blocked.insert(stream_id);
        continue;
      }
      if (size < 0) {
        fail_connection(state, static_cast<int>(size));
        return;
      }
      if (size == 0) break;
      send_datagram(buffer.data(), static_cast<std::size_t>(size), endpoint_of(state.path.storage.path.remote));
    }
  }

  // Sends one datagram (under the lock); one for a stand-in address goes
  // to its relay, or nowhere once the relay left the set.
  void send_datagram(const std::uint8_t* data, std::size_t size, const asio::ip::udp::endpoint& to) {
    asio::error_code ignored;
    if (!is_stand_in(to)) {
      socket_.send_to(asio::buffer(data, size), to, 0, ignored);
      return;
    }
    const auto peer = relayed_peers_.find(to);
    if (peer == relayed_peers_.end()) return;
    const auto link = relay_links_.find(peer->second.relay);
    if (link == relay_links_.end() || !link->second.server) return;
    const auto wrapped = relay_wire::forward(relay_wire::Kind::Send, peer->second.peer, std::span(data, size));
    socket_.send_to(asio::buffer(wrapped), *link->second.server, 0, ignored);
  }

  // Ends a connection after a fatal error of the QUIC library.
  void fail_connection(ConnectionState& state, int error) {
    if (state.close) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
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

  void close_connection(ConnectionState& state, std::uint64_t code, const std::string& reason, bool application) {
    if (state.close) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    if (application) {
      ngtcp2_connection_close_error_set_application_error(
          &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    }
    write_close(state, ccerr);
    state.close = CloseInfo{false, application, code, reason};
    state.touched = true;
  }

  void write_close(ConnectionState& state, const ngtcp2_connection_close_error& ccerr) {
    if (closed || ngtcp2_conn_is_in_draining_period(state.conn) != 0) return;
    std::array<std::uint8_t, kMaxDatagram> buffer{};
    ngtcp2_pkt_info info{};
    const auto size = ngtcp2_conn_write_connection_close(state.conn, &state.path.storage.path, &info, buffer.data(),
                                                         buffer.size(), &ccerr, now_ns());
    if (size > 0) {
      state.close_packet.assign(buffer.data(), buffer.data() + size);
      send_datagram(buffer.data(), static_cast<std::size_t>(size), endpoint_of(state.path.storage.path.remote));
    }
    state.drain_until_ns = now_ns() + 3 * ngtcp2_conn_get_pto(state.conn);
  }

  void receive_next() {
    if (closed) return;
    socket_.async_receive_from(asio::buffer(receive_buffer_), sender_,
                               [self = shared_from_this()](asio::error_code error, std::size_t size) {
                                 if (error == asio::error::operation_aborted) return;
                                 if (!error) self->on_datagrams(size);
                                 self->receive_next();
                               });
  }

  // Reads every datagram already waiting after the first one (at most a
  // batch), then writes each connection they reached once: acknowledgements
  // and credit for a whole burst leave together, and the timer is set once.
  void on_datagrams(std::size_t size) {
    std::vector<std::shared_ptr<ConnectionState>> woken;
    std::vector<std::shared_ptr<ConnectionState>> reached;
    bool accepted_one = false;
    {
      const std::lock_guard lock(mutex);
      if (closed) return;
      for (std::size_t count = 0;; ++count) {
        read_datagram(size, reached, accepted_one);
        if (count + 1 >= kReceiveBatch) break;
        asio::error_code error;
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

  // Hands one datagram to its connection, or opens one for it (under the
  // lock); the connection joins `reached` to be written after the batch.
  void read_datagram(std::size_t size, std::vector<std::shared_ptr<ConnectionState>>& reached, bool& accepted_one) {
    const std::uint8_t* data = receive_buffer_.data();
    if (divert_stun(data, size)) return;
    asio::ip::udp::endpoint from = sender_;
    if (!relay_links_.empty() && !take_relayed(data, size, from)) return;
    ngtcp2_version_cid vc{};
    if (ngtcp2_pkt_decode_version_cid(&vc, data, size, kCidBytes) != 0) return;
    std::shared_ptr<ConnectionState> state;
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
      state->close = CloseInfo{true, ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION,
                               ccerr.error_code, std::string(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen)};
      state->drain_until_ns = now_ns() + 3 * ngtcp2_conn_get_pto(state->conn);
      state->touched = true;
    } else if (result != 0) {
      fail_connection(*state, result);
    }
    if (std::find(reached.begin(), reached.end(), state) == reached.end()) reached.push_back(std::move(state));
  }

  // Hands a datagram that answers the pending STUN probe to its prober
  // (under `mutex`). The header test comes first, so QUIC traffic never
  // takes the STUN lock.
  bool divert_stun(const std::uint8_t* data, std::size_t size) {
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

  std::shared_ptr<ConnectionState> accept_connection(const ngtcp2_pkt_hd& header, const asio::ip::udp::endpoint& from) {
    auto state = std::make_shared<ConnectionState>();
    state->server = true;
    state->transport = config_.transport;
    state->path.set(local_, from);
    ngtcp2_cid scid;
    if (!random_cid(scid, kCidBytes)) return nullptr;
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    base_settings(settings, params, kDialHandshakeMs, config_.transport);
    fit_path(settings, from);
    settings.token = header.token;
    params.original_dcid = header.dcid;
    std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token{};
    if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), reset_secret_.data(), reset_secret_.size(), &scid) != 0) {
      return nullptr;
    }
    std::copy(token.begin(), token.end(), params.stateless_reset_token);
    params.stateless_reset_token_present = 1;
    ngtcp2_callbacks callbacks = base_callbacks();
    callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    if (ngtcp2_conn_server_new(&state->conn, &header.scid, &scid, &state->path.storage.path, header.version, &callbacks,
                               &settings, &params, nullptr, state.get()) != 0) {
      state->conn = nullptr;
      return nullptr;
    }
    if (!setup_tls(*state, GNUTLS_SERVER, config_.protocols)) return nullptr;
    register_route(*state, cid_key(scid.data, scid.datalen));
    register_route(*state, cid_key(header.dcid.data, header.dcid.datalen));
    connections_.insert(state);
    return state;
  }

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

  RelayLink* link_of(const std::string& url, std::uint64_t serial) {
    const auto found = relay_links_.find(url);
    return found == relay_links_.end() || found->second.serial != serial ? nullptr : &found->second;
  }

  void show_relay_state(const RelayLink& link) {
    const RelayState state = link.connected ? RelayState::Connected : RelayState::Disconnected;
    relays.update([&](std::vector<RelayEntry>& entries) {
      for (auto& entry : entries) {
        if (*entry.url == *link.url) entry.state = state;
      }
    });
  }

  // The stand-in address of a peer behind a relay, made on first use; none
  // once the table is full (under the lock).
  std::optional<asio::ip::udp::endpoint> relayed_address(const std::string& relay, const EndpointId& peer) {
    auto key = std::make_pair(relay, peer);
    if (const auto found = relayed_addresses_.find(key); found != relayed_addresses_.end()) return found->second;
    if (relayed_addresses_.size() >= kMaxRelayedPeers) return std::nullopt;
    const auto address = stand_in(local_.address().is_v4(), static_cast<std::uint32_t>(relayed_addresses_.size() + 1));
    relayed_addresses_.emplace(std::move(key), address);
    relayed_peers_.emplace(address, RelayedPeer{relay, peer});
    return address;
  }

  // Takes a datagram from a relay server (under the lock): the relay's own
  // messages are answered here and false returned; a delivered datagram
  // becomes the one to read, from its sender's stand-in address. Datagrams
  // from anywhere else pass unchanged. A challenge or a confirmation counts
  // only with the latest hello's transaction, which a datagram that merely
  // claims the server's address cannot know.
  bool take_relayed(const std::uint8_t*& data, std::size_t& size, asio::ip::udp::endpoint& from) {
    RelayLink* link = nullptr;
    for (auto& [url, candidate] : relay_links_) {
      if (candidate.server && same_socket_address(*candidate.server, from)) link = &candidate;
    }
    if (link == nullptr) return true;
    const auto message = relay_wire::parse(std::span(data, size));
    if (!message) return false;
    switch (message->kind) {
      case relay_wire::Kind::Challenge: {
        if (link->transaction != message->transaction) return false;
        link->signed_nonce = message->nonce;
        const auto text = relay_wire::registration_text(id_, message->nonce);
        relay_wire::Signature signature{};
        crypto_sign_detached(signature.data(), nullptr, text.data(), text.size(), signing_key_.data());
        const auto answer = relay_wire::register_message(id_, message->nonce, signature);
        send_datagram(answer.data(), answer.size(), *link->server);
        return false;
      }
      case relay_wire::Kind::Registered:
        if (message->id != id_ || link->transaction != message->transaction || link->signed_nonce != message->nonce) {
          return false;
        }
        link->confirmed_ms = core::platform::monotonic_ms();
        if (!link->connected) {
          link->connected = true;
          show_relay_state(*link);
        }
        return false;
      case relay_wire::Kind::Deliver: {
        const auto address = relayed_address(*link->url, message->id);
        if (!address) return false;
        data = message->payload.data();
        size = message->payload.size();
        from = *address;
        return true;
      }
      default:
        return false;
    }
  }

  // Says hello when due and notices a registration that stopped being
  // confirmed (under the lock, on the strand).
  void tend_relay(RelayLink& link, std::int64_t now_ms) {
    if (link.connected && now_ms - link.confirmed_ms >= kRelayLapseMs) {
      link.connected = false;
      show_relay_state(link);
    }
    const std::int64_t every = link.connected ? kRelayRenewMs : kRelayRetryMs;
    if (link.hello_sent && now_ms - link.hello_ms < every) return;
    relay_wire::Transaction transaction{};
    if (!core::platform::random_bytes(transaction)) return;
    link.transaction = transaction;
    link.signed_nonce.reset();
    const auto message = relay_wire::hello(id_, transaction);
    send_datagram(message.data(), message.size(), *link.server);
    link.hello_ms = now_ms;
    link.hello_sent = true;
  }

  // The relay server's socket address: the URL's host (an IPv4 literal or
  // a name, looked up) and port, of the socket's family.
  static asio::awaitable<std::optional<asio::ip::udp::endpoint>> find_relay_server(std::string url, bool v4) {
    const auto parsed = core::url::parse(url);
    if (!parsed || parsed->scheme != core::url::Scheme::Https) co_return std::nullopt;
    const std::uint16_t port = parsed->effective_port();
    asio::error_code failed;
    const auto literal = asio::ip::make_address(parsed->host, failed);
    if (!failed) {
      if (literal.is_v4() != v4) co_return std::nullopt;
      co_return asio::ip::udp::endpoint(literal, port);
    }
    asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
    const auto found = co_await resolver.async_resolve(v4 ? asio::ip::udp::v4() : asio::ip::udp::v6(), parsed->host,
                                                       std::to_string(port),
                                                       asio::redirect_error(asio::use_awaitable, failed));
    if (failed || found.empty()) co_return std::nullopt;
    co_return found.begin()->endpoint();
  }

  // Keeps one relay's registration while the relay stays in the set and
  // the endpoint open; a server that cannot be found is looked up again
  // every second.
  static asio::awaitable<void> run_relay_link(std::shared_ptr<EndpointCore> self, std::shared_ptr<const std::string> url,
                                              std::uint64_t serial) {
    const bool v4 = self->local_.address().is_v4();
    for (;;) {
      bool look_up = false;
      {
        const std::lock_guard lock(self->mutex);
        RelayLink* link = self->link_of(*url, serial);
        if (self->closed || link == nullptr) co_return;
        const std::int64_t now_ms = core::platform::monotonic_ms();
        if (link->server) {
          self->tend_relay(*link, now_ms);
        } else if (!link->hello_sent || now_ms - link->hello_ms >= kRelayRetryMs) {
          link->hello_ms = now_ms;
          link->hello_sent = true;
          look_up = true;
        }
      }
      if (look_up) {
        const auto server = co_await find_relay_server(*url, v4);
        const std::lock_guard lock(self->mutex);
        RelayLink* link = self->link_of(*url, serial);
        if (link != nullptr && server) {
          link->server = server;
          link->hello_sent = false;
          continue;
        }
      }
      co_await sleep_one_slice();
    }
  }

  // Sets the timer for the earliest deadline of all connections; a wait
  // already set for that deadline stays. A deadline that a fired timer left
  // where it was (a pinned clock that does not move, a library deadline
  // already past) is retried after a pause instead of at once, so the
  // strand never spins on it.
  void arm_timer(bool fired = false) {
    if (closed) return;
    std::uint64_t next = std::numeric_limits<std::uint64_t>::max();
    for (const auto& state : connections_) {
      next = std::min(next, state->close ? state->drain_until_ns : ngtcp2_conn_get_expiry(state->conn));
    }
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
    timer_.expires_after(std::chrono::nanoseconds(std::max(wait_ns, at_least_ns)));
    timer_.async_wait([self = shared_from_this()](asio::error_code error) {
      if (error) return;
      self->timer_waiting_ = false;
      self->on_timer();
    });
  }

  void on_timer() {
    std::vector<std::shared_ptr<ConnectionState>> woken;
    {
      const std::lock_guard lock(mutex);
      if (closed) return;
      const std::uint64_t now = now_ns();
      std::vector<std::shared_ptr<ConnectionState>> done;
      for (const auto& state : connections_) {
        if (state->close) {
          if (now >= state->drain_until_ns) done.push_back(state);
          continue;
        }
        if (ngtcp2_conn_get_expiry(state->conn) > now) continue;
        const int result = ngtcp2_conn_handle_expiry(state->conn, now);
        if (result == NGTCP2_ERR_IDLE_CLOSE || result == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
          state->close = CloseInfo{false, false, 0, {}};
          state->touched = true;
          done.push_back(state);
        } else if (result != 0) {
          fail_connection(*state, result);
        } else {
          write_connection(*state);
        }
        collect_touched(state, woken);
      }
      for (const auto& state : done) {
        for (const auto& key : state->cids) routes_.erase(key);
        connections_.erase(state);
      }
      arm_timer(true);
    }
    notify(woken);
  }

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

EndpointId public_key_of(const SecretKey& secret) {
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> expanded{};
  crypto_sign_seed_keypair(public_key.data(), expanded.data(), secret.data());
  core::text::wipe(expanded.data(), expanded.size());
  EndpointId id{};
  std::copy(public_key.begin(), public_key.end(), id.begin());
  return id;
}

}  // namespace quadrel::lib::quic

namespace quadrel::lib::quic {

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
        state_->streams[stream];
        co_return stream;
      }
      if (result != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return refuse(FailureKind::Closed);
    }
    co_await state_->changes.changed(seen);
  }
}

std::uint64_t Connection::uni_streams_left() const {
  const std::lock_guard lock(core_->mutex);
  return state_->close ? 0 : ngtcp2_conn_get_streams_uni_left(state_->conn);
}

asio::awaitable<Outcome> Connection::write_all(std::int64_t stream, StreamBytes bytes) {
  {
    const std::lock_guard lock(core_->mutex);
    auto found = state_->streams.find(stream);
    if (state_->close || found == state_->streams.end() || found->second.fin_queued) co_return refuse(FailureKind::Closed);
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
        state_->streams.erase(found);
        extended = true;
      }
      else if (chunk.bytes.empty() && (s.reset || state_->close)) co_return refuse(FailureKind::Closed);
    }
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

void Connection::close(std::uint64_t code, std::string_view reason) {
  core_->schedule_close(state_, code, std::string(reason));
}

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

Endpoint::Endpoint(std::shared_ptr<EndpointCore> core) : core_(std::move(core)) {}

Endpoint::~Endpoint() {
  if (!is_closed()) core_->schedule_shutdown(std::make_shared<Watch<bool>>(false));
}

core::Expected<std::shared_ptr<Endpoint>, FailureKind> Endpoint::bind(asio::any_io_executor executor,
                                                                      EndpointConfig config) {
  auto core = std::make_shared<EndpointCore>(std::move(executor), config);
  core::text::wipe(config.secret_key.data(), config.secret_key.size());
  if (auto started = core->start(); !started) return refuse(started.error());
  return std::shared_ptr<Endpoint>(new Endpoint(std::move(core)));
}

const EndpointId& Endpoint::id() const { return core_->id(); }
asio::ip::udp::endpoint Endpoint::local_address() const { return core_->local(); }

bool Endpoint::is_closed() const {
  const std::lock_guard lock(core_->mutex);
  return core_->closed;
}

asio::awaitable<core::Expected<std::shared_ptr<Connection>, FailureKind>> Endpoint::accept() {
  for (;;) {
    const std::uint64_t seen = core_->accepts.version();
    {
      const std::lock_guard lock(core_->mutex);
      if (core_->closed) co_return refuse(FailureKind::Closed);
      if (!core_->accepted.empty()) {
        auto state = std::move(core_->accepted.front());
        core_->accepted.pop_front();
        co_return std::make_shared<Connection>(core_, std::move(state));
      }
    }
    co_await core_->accepts.changed(seen);
  }
}

// The dials of one connect, one per path, racing for the first completed
// handshake. (Outside the anonymous namespace: the dials' frames hold it.)
struct DialRace {
  Watch<std::uint64_t> changes{0};
  std::mutex mutex;  // the fields below
  std::vector<std::shared_ptr<Connection>> dialling;
  std::shared_ptr<Connection> winner;
  std::size_t running = 0;
  bool identity_refused = false;
  bool abandoned = false;  // the connect ended; a later winner is closed
};

namespace {

asio::awaitable<void> dial_path(std::shared_ptr<EndpointCore> core, EndpointId peer, asio::ip::udp::endpoint address,
                                std::string protocol, std::optional<TransportSettings> transport,
                                std::shared_ptr<DialRace> race) {
  using Slot = Watch<std::optional<std::shared_ptr<ConnectionState>>>;
  auto slot = std::make_shared<Slot>();
  const std::uint64_t seen = slot->version();
  core->schedule_dial(peer, address, std::move(protocol), transport, slot);
  co_await slot->changed(seen);
  auto state = slot->value();
  std::shared_ptr<Connection> connection;
  Outcome shaken = refuse(FailureKind::Unreachable);
  if (state && *state) {
    connection = std::make_shared<Connection>(core, std::move(*state));
    {
      const std::lock_guard lock(race->mutex);
      race->dialling.push_back(connection);
    }
    shaken = co_await connection->handshake();
  }
  bool won = false;
  {
    const std::lock_guard lock(race->mutex);
    if (shaken && !race->winner && !race->abandoned) {
      race->winner = connection;
      won = true;
    } else if (!shaken && shaken.error() == FailureKind::Identity) {
      race->identity_refused = true;
    }
    --race->running;
  }
  if (connection && !won) connection->close(0, "");
  race->changes.set(0);
}

// Closes every dial but the one taken, also when the connect ends early.
struct RaceCloser {
  std::shared_ptr<DialRace> race;
  std::shared_ptr<Connection> taken;
  ~RaceCloser() {
    std::vector<std::shared_ptr<Connection>> others;
    {
      const std::lock_guard lock(race->mutex);
      race->abandoned = true;
      others = race->dialling;
    }
    for (const auto& connection : others) {
      if (connection != taken) connection->close(0, "");
    }
  }
};

}  // namespace

asio::awaitable<core::Expected<std::shared_ptr<Connection>, FailureKind>> Endpoint::connect(
    EndpointId peer, std::vector<asio::ip::udp::endpoint> addresses, std::string protocol,
    std::optional<TransportSettings> transport, std::optional<std::string> relay) {
  if (relay) {
    if (auto through = core_->relayed_path(*relay, peer)) addresses.push_back(*through);
  }
  auto race = std::make_shared<DialRace>();
  race->running = addresses.size();
  RaceCloser closer{race, nullptr};
  const auto executor = co_await asio::this_coro::executor;
  for (const auto& address : addresses) {
    asio::co_spawn(executor, dial_path(core_, peer, address, protocol, transport, race), asio::detached);
  }
  for (;;) {
    const std::uint64_t seen = race->changes.version();
    {
      const std::lock_guard lock(race->mutex);
      if (race->winner) {
        closer.taken = race->winner;
        co_return race->winner;
      }
      if (race->running == 0) co_return refuse(race->identity_refused ? FailureKind::Identity : FailureKind::Unreachable);
    }
    co_await race->changes.changed(seen);
  }
}

std::vector<asio::ip::udp::endpoint> Endpoint::bound_addresses() const { return {core_->local()}; }

std::vector<asio::ip::udp::endpoint> Endpoint::direct_addresses() const {
  const asio::ip::udp::endpoint local = core_->local();
  if (!local.address().is_unspecified()) return {local};
  std::vector<asio::ip::udp::endpoint> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  const int family = local.data()->sa_family;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != family) continue;
    asio::ip::udp::endpoint address;
    const std::size_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    std::memcpy(address.data(), entry->ifa_addr, size);
    address.resize(size);
    address.port(local.port());
    if (!reaches_peers(address.address())) continue;
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  freeifaddrs(list);
  return out;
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

asio::awaitable<void> Endpoint::add_relay(std::shared_ptr<const std::string> url) {
  if (url && !is_closed()) core_->add_relay(std::move(url));
  co_return;
}

asio::awaitable<void> Endpoint::remove_relay(std::shared_ptr<const std::string> url) {
  if (url) core_->remove_relay(*url);
  co_return;
}

Watch<std::vector<RelayEntry>>& Endpoint::relays() { return core_->relays; }

void Endpoint::notify_network_change() { core_->schedule_network_change(); }

asio::awaitable<void> Endpoint::close() {
  auto done = std::make_shared<Watch<bool>>(false);
  const std::uint64_t seen = done->version();
  core_->schedule_shutdown(done);
  co_await done->changed(seen);
}

}  // namespace quadrel::lib::quic
