# The family "peers": this device's endpoint, the user's decisions about
# peer devices and the reconciliation of the account's trust roster.
target_sources(zelvan_notebook_impl PRIVATE src/peers/peer_command.cpp)
zelvan_test(peers_tests SOURCES src/peers/peer_command_test.cpp LIBS zelvan_notebook_impl)
