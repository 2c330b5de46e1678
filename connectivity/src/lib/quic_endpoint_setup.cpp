// The endpoint's TLS identity, the connections it creates when dialling and
// when a peer's first packet arrives, and the QUIC library's callbacks,
// which record what happens to a connection in its state.
#include <algorithm>
#include <cstring>

#include <asio/post.hpp>
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "lib/quic_endpoint_core.h"
#include "platform/random.h"
#include "text/secure.h"

namespace quadrel::lib::quic {

namespace {

constexpr std::uint64_t kIdleTimeoutMs = 30000;
constexpr std::uint64_t kDialHandshakeMs = 10000;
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

}  // namespace

EndpointCore::EndpointCore(asio::any_io_executor executor, EndpointConfig config)
    : strand_(asio::make_strand(executor)), socket_(strand_), timer_(strand_), config_(std::move(config)) {}

EndpointCore::~EndpointCore() {
  if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
  core::text::wipe(reset_secret_.data(), reset_secret_.size());
  core::text::wipe(config_.secret_key.data(), config_.secret_key.size());
  core::text::wipe(signing_key_.data(), signing_key_.size());
}

Outcome EndpointCore::start() {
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

std::shared_ptr<ConnectionState> EndpointCore::dial(const EndpointId& peer, const asio::ip::udp::endpoint& address,
                                                    const std::string& protocol,
                                                    const TransportSettings& transport) {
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

bool EndpointCore::make_credentials() {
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

int EndpointCore::verify_peer(gnutls_session_t session) {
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

bool EndpointCore::random_cid(ngtcp2_cid& cid, std::size_t size) {
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
  if (!core::platform::random_bytes(std::span<std::uint8_t>(bytes.data(), size))) return false;
  ngtcp2_cid_init(&cid, bytes.data(), size);
  return true;
}

void EndpointCore::base_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params,
                                 std::uint64_t handshake_ms, const TransportSettings& t) {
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

void EndpointCore::fit_path(ngtcp2_settings& settings, const asio::ip::udp::endpoint& remote) {
  if (!is_stand_in(remote)) return;
  settings.max_tx_udp_payload_size = kMaxDatagram - relay_wire::kForwardOverhead;
  settings.no_pmtud = 1;
}

ngtcp2_callbacks EndpointCore::base_callbacks() {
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

bool EndpointCore::setup_tls(ConnectionState& state, unsigned side, const std::vector<std::string>& protocols) {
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

ConnectionState* EndpointCore::state_of(void* user_data) { return static_cast<ConnectionState*>(user_data); }

void EndpointCore::on_rand(std::uint8_t* out, std::size_t size, const ngtcp2_rand_ctx*) { draw_random(out, size); }

int EndpointCore::on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t size,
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

int EndpointCore::on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  auto* state = state_of(user_data);
  const auto key = cid_key(cid->data, cid->datalen);
  state->owner->routes_.erase(key);
  std::erase(state->cids, key);
  return 0;
}

int EndpointCore::on_handshake_completed(ngtcp2_conn*, void* user_data) {
  auto* state = state_of(user_data);
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(state->tls, &selected) == 0) {
    state->protocol.assign(reinterpret_cast<const char*>(selected.data), selected.size);
  }
  state->handshake_done = true;
  state->touched = true;
  return 0;
}

int EndpointCore::on_stream_open(ngtcp2_conn* conn, std::int64_t stream, void* user_data) {
  auto* state = state_of(user_data);
  if (ngtcp2_conn_is_local_stream(conn, stream) == 0 && ngtcp2_is_bidi_stream(stream) == 0) {
    state->streams[stream];
    state->incoming_streams.push_back(stream);
    state->touched = true;
  }
  return 0;
}

int EndpointCore::on_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream, std::uint64_t,
                                 const std::uint8_t* data, std::size_t size, void* user_data, void*) {
  auto* state = state_of(user_data);
  auto& s = state->streams[stream];
  s.received.insert(s.received.end(), data, data + size);
  if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) s.received_fin = true;
  state->touched = true;
  return 0;
}

int EndpointCore::on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t stream, std::uint64_t, void* user_data,
                                  void*) {
  auto* state = state_of(user_data);
  auto found = state->streams.find(stream);
  if (found != state->streams.end()) found->second.closed = true;
  state->touched = true;
  return 0;
}

int EndpointCore::on_stream_reset(ngtcp2_conn*, std::int64_t stream, std::uint64_t, std::uint64_t, void* user_data,
                                  void*) {
  auto* state = state_of(user_data);
  state->streams[stream].reset = true;
  state->touched = true;
  return 0;
}

int EndpointCore::on_acked(ngtcp2_conn*, std::int64_t stream, std::uint64_t offset, std::uint64_t size, void* user_data,
                           void*) {
  auto* state = state_of(user_data);
  auto found = state->streams.find(stream);
  if (found != state->streams.end()) found->second.acknowledged = std::max(found->second.acknowledged, offset + size);
  // No waiter is woken: a writer waits for the stream's close, which
  // follows the last acknowledgement, and the window it frees is used by
  // the write after every batch of datagrams.
  return 0;
}

int EndpointCore::on_extend_uni(ngtcp2_conn*, std::uint64_t, void* user_data) {
  state_of(user_data)->touched = true;
  return 0;
}

void EndpointCore::register_route(ConnectionState& state, std::string key) {
  state.owner = this;
  routes_[key] = state.shared_from_this();
  state.cids.push_back(std::move(key));
}

std::shared_ptr<ConnectionState> EndpointCore::accept_connection(const ngtcp2_pkt_hd& header,
                                                                 const asio::ip::udp::endpoint& from) {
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
