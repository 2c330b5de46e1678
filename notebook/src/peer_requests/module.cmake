# The family "direct": another device's requests over the peer transport,
# answered by the direct store, the shared transfer and the cloud drives.
target_sources(zelvan_notebook_impl PRIVATE src/peer_requests/commands.cpp)
zelvan_test(peer_requests_tests SOURCES src/peer_requests/commands_test.cpp LIBS zelvan_notebook_impl)
