# This device's identity, the side files it lives in, and pairing by code.
target_sources(zelvan_notebook_impl PRIVATE
  src/pairing/side_file.cpp
  src/pairing/device_identity.cpp
  src/pairing/pairing_code.cpp
  src/pairing/pairing_state.cpp
  src/pairing/pairing_command.cpp)
zelvan_test(pairing_tests
  SOURCES src/pairing/device_identity_test.cpp
          src/pairing/side_file_test.cpp
          src/pairing/pairing_code_test.cpp
          src/pairing/pairing_command_test.cpp
  LIBS zelvan_notebook_impl)
