# Pairing by code: the code and its proofs, the running pairing's state
# and the family "pairing".
target_sources(zelvan_notebook_impl PRIVATE
  src/pairing/pairing_code.cpp
  src/pairing/pairing_state.cpp
  src/pairing/pairing_command.cpp)
zelvan_test(pairing_tests
  SOURCES src/pairing/pairing_code_test.cpp
          src/pairing/pairing_command_test.cpp
  LIBS zelvan_notebook_impl)
