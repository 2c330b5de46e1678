# This device's identity and the side files it and other records live in.
target_sources(zelvan_notebook_impl PRIVATE
  src/identity/side_file.cpp
  src/identity/device_identity.cpp)
zelvan_test(identity_tests
  SOURCES src/identity/device_identity_test.cpp
          src/identity/side_file_test.cpp
  LIBS zelvan_notebook_impl)
