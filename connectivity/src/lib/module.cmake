# The peer side of a transport: the QUIC endpoint over one UDP socket, and
# what the library builds on it.
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2)
pkg_check_modules(NGTCP2_CRYPTO REQUIRED IMPORTED_TARGET libngtcp2_crypto_gnutls)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
target_sources(quadrel_connectivity_impl PRIVATE src/lib/quic_endpoint.cpp src/lib/quic_connection.cpp
  src/lib/quic_endpoint_setup.cpp src/lib/quic_endpoint_packets.cpp src/lib/quic_endpoint_relay.cpp
  src/lib/quic_endpoint_stun.cpp src/lib/peer_session.cpp
  src/lib/peer_transport.cpp src/lib/peer_frames.cpp src/lib/lease_keeper.cpp src/lib/account_introduction.cpp
  src/lib/accept_loop.cpp src/lib/relay_task.cpp src/lib/relay_wire.cpp)
# The packages' descriptions name none of their dependencies: each is
# linked on its own.
target_link_libraries(quadrel_connectivity_impl PUBLIC PkgConfig::NGTCP2_CRYPTO PkgConfig::NGTCP2 PkgConfig::GNUTLS
  PkgConfig::SODIUM)
zelvan_test(connectivity_peer_tests
  SOURCES src/lib/quic_endpoint_test.cpp src/lib/endpoint_stun_test.cpp src/lib/peer_session_test.cpp src/lib/peer_frames_test.cpp src/lib/lease_keeper_test.cpp src/lib/account_introduction_test.cpp
    src/lib/accept_loop_test.cpp src/lib/relay_task_test.cpp src/lib/endpoint_relay_test.cpp src/rendezvous_test.cpp
    src/rendezvous_connect_test.cpp
  LIBS quadrel_connectivity_impl connectivity_testing)
# The polled races of the library's waits: the connection end race, the
# device list wait and the host reply wait.
target_sources(quadrel_connectivity_impl PRIVATE src/lib/branch_race.cpp src/lib/connection_end.cpp)
zelvan_test(connectivity_race_tests
  SOURCES src/lib/branch_race_test.cpp src/lib/watch_test.cpp
  LIBS quadrel_connectivity_impl)
