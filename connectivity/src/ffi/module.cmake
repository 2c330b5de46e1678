# The exported functions, the handle table and runtime, the commands and
# their dispatch.
target_sources(quadrel_connectivity_impl PRIVATE
  src/ffi/command.cpp
  src/ffi/dispatch.cpp
  src/ffi/transports.cpp
  src/ffi/exports.cpp)
zelvan_test(connectivity_ffi_tests
  SOURCES src/ffi/command_test.cpp src/ffi/exports_test.cpp
  LIBS quadrel_connectivity_impl connectivity_testing)
# The first handles of a process, the runtime built on first need, and a
# failure under the table lock that leaves the table unusable for the rest
# of the process: cases that need a fresh process, in a program of their own.
zelvan_test(connectivity_poison_tests
  SOURCES src/ffi/poison_test.cpp
  LIBS quadrel_connectivity_impl)
# Hosts commanding, polling and closing from several threads at once.
zelvan_test(connectivity_concurrency_tests
  SOURCES src/ffi/concurrency_test.cpp
  LIBS quadrel_connectivity_impl)
