# The exported functions, the handle table and runtime, the commands and
# their dispatch.
target_sources(quadrel_connectivity_impl PRIVATE
  src/ffi/command.cpp
  src/ffi/dispatch.cpp
  src/ffi/transports.cpp
  src/ffi/exports.cpp)
zelvan_test(connectivity_ffi_tests
  SOURCES src/ffi/command_test.cpp src/ffi/exports_test.cpp
  LIBS quadrel_connectivity_impl)
# A failure under the table lock leaves the table unusable for the rest of
# the process: its test runs in a program of its own.
zelvan_test(connectivity_poison_tests
  SOURCES src/ffi/poison_test.cpp
  LIBS quadrel_connectivity_impl)
# Hosts commanding, polling and closing from several threads at once.
zelvan_test(connectivity_concurrency_tests
  SOURCES src/ffi/concurrency_test.cpp
  LIBS quadrel_connectivity_impl)
