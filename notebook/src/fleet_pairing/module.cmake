# Pair grants and the fleet pairing commands that make, publish and apply them.
target_sources(zelvan_notebook_impl PRIVATE
  src/fleet_pairing/pair_grant.cpp
  src/fleet_pairing/fleet_command.cpp)
zelvan_test(fleet_pairing_tests
  SOURCES src/fleet_pairing/fleet_pairing_test.cpp
  LIBS zelvan_notebook_impl)
