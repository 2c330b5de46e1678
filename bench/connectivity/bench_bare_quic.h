// A bare pair of QUIC connections on loopback UDP for the benchmarks'
// floors: ngtcp2 with GnuTLS, the transport's parameters and the same
// TLS 1.3 configuration (raw Ed25519 public keys proven both ways, one
// application protocol), both ends driven on one thread.
#pragma once

#include <arpa/inet.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "lib/peer_transport.h"
#include "lib/quic_endpoint.h"

namespace bare_quic {

namespace quic = quadrel::lib::quic;

// Opens two QUIC connections that talk over loopback sockets and moves one stream at a time
// between them. BarePair::open binds both sockets, makes the keys and starts the client; the
// server's connection is built in readAll from the first datagram that can open one. After that,
// pump drives both ends in turn: flush sends, poll waits, readAll feeds ngtcp2, and expired timers
// run. The ngtcp2 callbacks record progress in BarePeer, and the conditions passed to pump read it
// there. Open must succeed before send is called.
constexpr const char* kPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:%DISABLE_TLS13_COMPAT_MODE";
// Size of the packet buffer in flush, and so the upper limit of one datagram sent by either end.
constexpr std::size_t kMaxDatagram = 1452;

// Monotonic, so a change of the wall clock cannot fire or delay timers. ngtcp2 compares the times
// it is given with one another, so they must come from this one clock. 2 s and 5 ns give
// 2'000'000'005.
inline std::uint64_t nowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(t.tv_nsec);
}

// The unused last parameter gives this the signature of ngtcp2's rand callback, so callbacksFor
// can install it directly; its default lets other callers leave it out.
inline void randomFill(std::uint8_t* out, std::size_t size, const ngtcp2_rand_ctx* = nullptr) { randombytes_buf(out, size); }

// One end of the pair. It must stay at its address once connected: the connection holds it as user
// data, and the TLS session reaches it through `ref`.
struct BarePeer {
  bool server = false;
  std::string_view protocol = quadrel::lib::kDirectProtocol;
  int fd = -1;
  sockaddr_in local{};
  sockaddr_in remote{};
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  gnutls_certificate_credentials_t credentials = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  ngtcp2_path_storage path{};
  // Raw Ed25519 public key the other end must prove; credentialsOf fills it and verifyPeer
  // compares against it.
  std::array<std::uint8_t, 32> expectedPeer{};
  // The one stream this end writes, and what of it the peer acknowledged.
  std::int64_t outStream = -1;
  // Borrowed from the caller of send. ngtcp2 may read these bytes again to retransmit them, so
  // they must stay in place until acknowledged.
  const std::uint8_t* outData = nullptr;
  std::size_t outSize = 0;
  std::size_t outSent = 0;
  bool outFinished = false;
  std::size_t outAcked = 0;
  // The last stream the peer wrote.
  std::vector<std::uint8_t> in;
  // When false, onStreamData only counts the bytes, which spares the copy into `in`.
  bool keepIncoming = false;
  std::size_t inBytes = 0;
  bool inFinished = false;

  // The connection goes first, as its callbacks and native handle refer to the TLS session; the
  // credentials go after the session, which uses them without owning them. The checks let a peer
  // whose setup stopped halfway be destroyed too.
  ~BarePeer() {
    if (conn != nullptr) ngtcp2_conn_del(conn);
    if (tls != nullptr) gnutls_deinit(tls);
    if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
    if (fd >= 0) ::close(fd);
  }
};

// GnuTLS calls this during the handshake: 0 accepts the peer, anything else ends the handshake. A
// raw key has no certificate chain to check, so the peer's identity rests on the key comparison
// alone.
inline int verifyPeer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* peer = static_cast<BarePeer*>(ref->user_data);
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) return -1;
  unsigned count = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &count);
  if (peers == nullptr || count == 0) return -1;
  gnutls_pubkey_t key = nullptr;
  if (gnutls_pubkey_init(&key) != 0) return -1;
  gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
  gnutls_datum_t x{};
  // Starts as a refusal, so a failed import or export, or a different key, leaves it at -1.
  int verdict = -1;
  if (gnutls_pubkey_import(key, peers, GNUTLS_X509_FMT_DER) == 0 &&
      gnutls_pubkey_export_ecc_raw2(key, &curve, &x, nullptr, 0) == 0) {
    if (x.size == 32 && std::memcmp(x.data, peer->expectedPeer.data(), 32) == 0) verdict = 0;
    // The export allocates x.data for the caller, so it is freed whether or not the key matched.
    gnutls_free(x.data);
  }
  gnutls_pubkey_deinit(key);
  return verdict;
}

// Derives both key pairs from repeated fill bytes, so the two ends know each other's public key
// without exchanging it. With (client, 1, 2) the client signs with the key seeded by 32 bytes of 1
// and expects the one seeded by 32 bytes of 2; the server is given (2, 1).
inline bool credentialsOf(BarePeer& peer, std::uint8_t ownFill, std::uint8_t peerFill) {
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 64> secret{};
  std::array<std::uint8_t, 32> publicKey{};
  // The peer's pair comes first because `seed` is used again: after the second derivation it must
  // hold this end's own seed, which is imported below as the private key.
  seed.fill(peerFill);
  crypto_sign_seed_keypair(peer.expectedPeer.data(), secret.data(), seed.data());
  seed.fill(ownFill);
  crypto_sign_seed_keypair(publicKey.data(), secret.data(), seed.data());
  gnutls_privkey_t privateKey = nullptr;
  gnutls_pubkey_t pub = nullptr;
  gnutls_pcert_st pcert{};
  bool ok = gnutls_certificate_allocate_credentials(&peer.credentials) == 0 && gnutls_privkey_init(&privateKey) == 0 &&
            gnutls_pubkey_init(&pub) == 0;
  const gnutls_datum_t x{publicKey.data(), 32};
  const gnutls_datum_t k{seed.data(), 32};
  ok = ok && gnutls_privkey_import_ecc_raw(privateKey, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k) == 0 &&
       gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_ED25519, &x, nullptr) == 0 &&
       gnutls_pcert_import_rawpk(&pcert, pub, 0) == 0;
  if (ok) {
    pub = nullptr;  // the certificate owns it now
    ok = gnutls_certificate_set_key(peer.credentials, nullptr, 0, &pcert, 1, privateKey) >= 0;
    if (ok) privateKey = nullptr;  // the credentials own both now
    else gnutls_pcert_deinit(&pcert);
  }
  // Still set only if a step failed before ownership passed on. The allocated credentials stay in
  // `peer` for its destructor, on failure as well.
  if (pub != nullptr) gnutls_pubkey_deinit(pub);
  if (privateKey != nullptr) gnutls_privkey_deinit(privateKey);
  if (ok) gnutls_certificate_set_verify_function(peer.credentials, verifyPeer);
  return ok;
}

// The port is left at zero, so the kernel picks a free one, and getsockname writes it back into
// `local`, where open reads the server's address. The socket is non-blocking because readAll reads
// until recvfrom fails; a blocking one would hang there.
inline bool bindSocket(BarePeer& peer) {
  peer.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  peer.local.sin_family = AF_INET;
  peer.local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof peer.local;
  return peer.fd >= 0 && ::bind(peer.fd, reinterpret_cast<sockaddr*>(&peer.local), size) == 0 &&
         ::getsockname(peer.fd, reinterpret_cast<sockaddr*>(&peer.local), &size) == 0;
}

// ngtcp2 chooses `size`, which is at most NGTCP2_MAX_CIDLEN, and wants a stateless reset token
// with each new id.
inline int onNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t size, void*) {
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
  randomFill(bytes.data(), size);
  ngtcp2_cid_init(cid, bytes.data(), size);
  randomFill(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

inline int onStreamData(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream, std::uint64_t, const std::uint8_t* data,
                 std::size_t size, void* user, void*) {
  auto* peer = static_cast<BarePeer*>(user);
  if (peer->keepIncoming) peer->in.insert(peer->in.end(), data, data + size);
  peer->inBytes += size;
  // Returns the credit for these bytes at once, for the stream and for the connection. Without it,
  // a transfer larger than the receive window would stop once the window was used up.
  ngtcp2_conn_extend_max_stream_offset(conn, stream, size);
  ngtcp2_conn_extend_max_offset(conn, size);
  if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) {
    peer->inFinished = true;
    // Grants the peer one more stream for the one just finished; otherwise repeated sends would
    // run out of the initial allowance.
    ngtcp2_conn_extend_max_streams_uni(conn, 1);
  }
  return 0;
}

inline int onAcked(ngtcp2_conn*, std::int64_t stream, std::uint64_t, std::uint64_t size, void* user, void*) {
  auto* peer = static_cast<BarePeer*>(user);
  // Counts only the current stream, so an acknowledgement for an earlier one cannot complete the
  // send in progress.
  if (stream == peer->outStream) peer->outAcked += size;
  return 0;
}

// Only the Initial and Retry handling depends on the role. Key derivation and packet protection go
// to ngtcp2's crypto helpers; the callbacks defined here cover random bytes, connection ids and
// stream progress.
inline ngtcp2_callbacks callbacksFor(bool server) {
  ngtcp2_callbacks callbacks{};
  if (server) {
    callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  callbacks.rand = randomFill;
  callbacks.get_new_connection_id = onNewConnectionId;
  callbacks.recv_stream_data = onStreamData;
  callbacks.acked_stream_data_offset = onAcked;
  return callbacks;
}

// The transport's settings: 16 unidirectional streams, windows of 128 KiB
// per stream and 1 MiB per connection, 30 s of idleness.
inline void settingsOf(ngtcp2_settings& settings, ngtcp2_transport_params& params) {
  const quic::TransportSettings transport;
  ngtcp2_settings_default(&settings);
  // Must come from the same clock as the times passed to later calls.
  settings.initial_ts = nowNs();
  settings.handshake_timeout = 10 * NGTCP2_SECONDS;
  // Caps ngtcp2's window tuning at the starting sizes set below, so the windows do not grow beyond
  // the transport's own.
  settings.max_window = transport.connection_receive_window;
  settings.max_stream_window = transport.stream_receive_window;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = transport.max_bidi_streams;
  params.initial_max_streams_uni = transport.max_uni_streams;
  params.initial_max_stream_data_bidi_local = transport.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = transport.stream_receive_window;
  params.initial_max_stream_data_uni = transport.stream_receive_window;
  params.initial_max_data = transport.connection_receive_window;
  params.max_idle_timeout = 30 * NGTCP2_SECONDS;
}

// Needs `credentials` and `conn` in place, so it runs after credentialsOf and after the connection
// is created. On failure the session stays in `peer` and is freed with it.
inline bool tlsOf(BarePeer& peer) {
  const unsigned side = peer.server ? GNUTLS_SERVER : GNUTLS_CLIENT;
  if (gnutls_init(&peer.tls, side | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA) != 0) return false;
  const bool configured = peer.server ? ngtcp2_crypto_gnutls_configure_server_session(peer.tls) == 0
                                      : ngtcp2_crypto_gnutls_configure_client_session(peer.tls) == 0;
  if (!configured || gnutls_priority_set_direct(peer.tls, kPriorities, nullptr) != 0 ||
      gnutls_credentials_set(peer.tls, GNUTLS_CRD_CERTIFICATE, peer.credentials) != 0) {
    return false;
  }
  // A TLS server does not ask for the client's key by default; this makes it do so and fail the
  // handshake if none comes, so both ends are verified.
  if (peer.server) gnutls_certificate_server_set_request(peer.tls, GNUTLS_CERT_REQUIRE);
  const std::string_view protocol = peer.protocol;
  gnutls_datum_t name{reinterpret_cast<unsigned char*>(const_cast<char*>(protocol.data())),
                      static_cast<unsigned>(protocol.size())};
  if (gnutls_alpn_set_protocols(peer.tls, &name, 1, peer.server ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0) != 0) return false;
  peer.ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<BarePeer*>(ref->user_data)->conn; };
  // verifyPeer and ngtcp2's crypto helpers find their way back from the TLS session through this
  // pointer.
  peer.ref.user_data = &peer;
  gnutls_session_set_ptr(peer.tls, &peer.ref);
  ngtcp2_conn_set_tls_native_handle(peer.conn, peer.tls);
  return true;
}

// The storage takes copies of the addresses, so both must be final before this call.
inline void setPath(BarePeer& peer) {
  ngtcp2_path_storage_init(&peer.path, reinterpret_cast<sockaddr*>(&peer.local), sizeof peer.local,
                           reinterpret_cast<sockaddr*>(&peer.remote), sizeof peer.remote, nullptr);
}

// Writes what the connection has to send, stream data included.
inline bool flush(BarePeer& peer) {
  std::array<std::uint8_t, kMaxDatagram> buffer{};
  // Local to one flush, so the next call tries the stream again, by which time the peer may have
  // granted credit.
  bool streamBlocked = false;
  for (;;) {
    const bool withStream = peer.outStream >= 0 && !peer.outFinished && !streamBlocked;
    ngtcp2_vec data{};
    std::uint32_t flags = 0;
    if (withStream) {
      // Resumes behind what ngtcp2 has already taken: with 1000 of 3000 bytes sent, it offers the
      // 2000 from offset 1000. The FIN flag can be set on each call, as ngtcp2 ends the stream
      // only when the last offered byte fits.
      data.base = const_cast<std::uint8_t*>(peer.outData) + peer.outSent;
      data.len = peer.outSize - peer.outSent;
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE | NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize written = -1;
    ngtcp2_pkt_info info{};
    const auto size = ngtcp2_conn_writev_stream(peer.conn, &peer.path.path, &info, buffer.data(), buffer.size(),
                                                &written, flags, withStream ? peer.outStream : -1,
                                                withStream ? &data : nullptr, withStream ? 1 : 0, nowNs());
    // Must precede the error checks: ngtcp2 also reports taken bytes along with
    // NGTCP2_ERR_WRITE_MORE, and missing them would offer the same bytes twice.
    if (withStream && written >= 0) {
      peer.outSent += static_cast<std::size_t>(written);
      if (peer.outSent == peer.outSize) peer.outFinished = true;
    }
    // The packet still has room and is unfinished in `buffer`, so the next call must pass the same
    // buffer. Once the stream is finished or blocked, that call passes no stream and completes the
    // packet.
    if (size == NGTCP2_ERR_WRITE_MORE) continue;
    if (size == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
      streamBlocked = true;
      continue;
    }
    if (size < 0) return false;
    // Zero means nothing can be sent now, either because nothing is pending or because congestion
    // control holds it back.
    if (size == 0) return true;
    ::sendto(peer.fd, buffer.data(), static_cast<std::size_t>(size), 0, reinterpret_cast<sockaddr*>(&peer.remote),
             sizeof peer.remote);
  }
}

inline bool readAll(BarePeer& peer) {
  std::array<std::uint8_t, 65536> buffer{};
  for (;;) {
    sockaddr_in from{};
    socklen_t fromSize = sizeof from;
    const ssize_t size =
        ::recvfrom(peer.fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
    // An empty socket ends the loop here, which is the usual way out.
    if (size < 0) return true;
    if (peer.conn == nullptr) {
      // The server's first packet: the connection it opens.
      ngtcp2_pkt_hd header{};
      // A datagram that cannot start a connection is dropped and reading goes on.
      if (ngtcp2_accept(&header, buffer.data(), static_cast<std::size_t>(size)) != 0) continue;
      peer.remote = from;
      setPath(peer);
      ngtcp2_settings settings;
      ngtcp2_transport_params params;
      settingsOf(settings, params);
      settings.token = header.token;
      params.original_dcid = header.dcid;
      randomFill(params.stateless_reset_token, NGTCP2_STATELESS_RESET_TOKENLEN);
      params.stateless_reset_token_present = 1;
      std::array<std::uint8_t, 16> id{};
      randomFill(id.data(), id.size());
      ngtcp2_cid scid;
      ngtcp2_cid_init(&scid, id.data(), id.size());
      const ngtcp2_callbacks callbacks = callbacksFor(true);
      if (ngtcp2_conn_server_new(&peer.conn, &header.scid, &scid, &peer.path.path, header.version, &callbacks,
                                 &settings, &params, nullptr, &peer) != 0 ||
          !tlsOf(peer)) {
        return false;
      }
    }
    ngtcp2_path_storage path;
    ngtcp2_path_storage_init(&path, reinterpret_cast<sockaddr*>(&peer.local), sizeof peer.local,
                             reinterpret_cast<sockaddr*>(&from), fromSize, nullptr);
    ngtcp2_pkt_info info{};
    // The datagram that created the server's connection is fed in here too, since it carries the
    // start of the handshake.
    if (ngtcp2_conn_read_pkt(peer.conn, &path.path, &info, buffer.data(), static_cast<std::size_t>(size), nowNs()) !=
        0) {
      return false;
    }
  }
}

struct BarePair {
  BarePeer client;
  BarePeer server;

  bool open() {
    server.server = true;
    if (!bindSocket(client) || !bindSocket(server) || !credentialsOf(client, 1, 2) || !credentialsOf(server, 2, 1)) {
      return false;
    }
    client.remote = server.local;
    setPath(client);
    std::array<std::uint8_t, 18> dcidBytes{};
    std::array<std::uint8_t, 16> scidBytes{};
    randomFill(dcidBytes.data(), dcidBytes.size());
    randomFill(scidBytes.data(), scidBytes.size());
    ngtcp2_cid dcid;
    ngtcp2_cid scid;
    ngtcp2_cid_init(&dcid, dcidBytes.data(), dcidBytes.size());
    ngtcp2_cid_init(&scid, scidBytes.data(), scidBytes.size());
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    settingsOf(settings, params);
    const ngtcp2_callbacks callbacks = callbacksFor(false);
    if (ngtcp2_conn_client_new(&client.conn, &dcid, &scid, &client.path.path, NGTCP2_PROTO_VER_V1, &callbacks,
                               &settings, &params, nullptr, &client) != 0 ||
        !tlsOf(client)) {
      return false;
    }
    // The server's connection is null until its first datagram arrives, so that is tested before
    // its handshake state.
    return pump([&] {
      return ngtcp2_conn_get_handshake_completed(client.conn) != 0 && server.conn != nullptr &&
             ngtcp2_conn_get_handshake_completed(server.conn) != 0;
    });
  }

  // Moves packets both ways, and handles timers, until `done`.
  template <class Done>
  bool pump(Done done) {
    // There is no time limit here: a peer that falls silent ends the loop through the handshake or
    // idle timeout, which ngtcp2_conn_handle_expiry reports as an error. What the last read made
    // pending waits for the next pump.
    while (!done()) {
      for (BarePeer* peer : {&client, &server}) {
        if (peer->conn != nullptr && !flush(*peer)) return false;
      }
      std::uint64_t expiry = UINT64_MAX;
      for (BarePeer* peer : {&client, &server}) {
        if (peer->conn != nullptr) expiry = std::min<std::uint64_t>(expiry, ngtcp2_conn_get_expiry(peer->conn));
      }
      const std::uint64_t now = nowNs();
      // Rounded up to whole milliseconds so poll does not wake just before the timer: 2.5 ms gives
      // 3. The cap of 100 also keeps a missing or distant expiry within an int.
      const int timeout =
          expiry <= now ? 0 : static_cast<int>(std::min<std::uint64_t>((expiry - now) / 1'000'000 + 1, 100));
      pollfd fds[2] = {{client.fd, POLLIN, 0}, {server.fd, POLLIN, 0}};
      ::poll(fds, 2, timeout);
      for (BarePeer* peer : {&client, &server}) {
        if (!readAll(*peer)) return false;
      }
      for (BarePeer* peer : {&client, &server}) {
        if (peer->conn != nullptr && ngtcp2_conn_get_expiry(peer->conn) <= nowNs() &&
            ngtcp2_conn_handle_expiry(peer->conn, nowNs()) != 0) {
          return false;
        }
      }
    }
    return true;
  }

  // Opens a stream of `size` bytes from `from`, waiting for stream credit.
  bool send(BarePeer& from, BarePeer& to, const std::uint8_t* data, std::size_t size, bool keep) {
    to.in.clear();
    to.keepIncoming = keep;
    to.inBytes = 0;
    to.inFinished = false;
    from.outData = data;
    from.outSize = size;
    from.outSent = 0;
    from.outAcked = 0;
    from.outFinished = false;
    // Until a new stream is open, flush must have none to write to, or it would put the new data
    // on the previous stream.
    from.outStream = -1;
    // The condition itself opens the stream. It is tried before any packet moves, and again after
    // each round while the peer's stream limit is reached.
    if (!pump([&] { return ngtcp2_conn_open_uni_stream(from.conn, &from.outStream, nullptr) == 0; })) return false;
    // Waiting for the acknowledgements as well means ngtcp2 no longer needs `data` when this
    // returns true. For an empty send, outAcked already equals `size`, so the peer seeing the end
    // decides.
    return pump([&] { return to.inFinished && from.outAcked == size; });
  }
};

}  // namespace bare_quic
