target_sources(zelvan_notebook_impl PRIVATE src/peers/peer_roster.cpp
  src/peers/peer_command.cpp)
zelvan_test(peers_tests SOURCES src/peers/peer_roster_test.cpp src/peers/peer_command_test.cpp LIBS zelvan_notebook_impl)
