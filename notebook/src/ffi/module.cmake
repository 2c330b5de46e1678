target_sources(zelvan_notebook_impl PRIVATE
  src/ffi/engine_error.cpp
  src/ffi/response.cpp
  src/ffi/engine.cpp
  src/ffi/exports.cpp)
zelvan_test(ffi_tests
  SOURCES src/ffi/response_test.cpp src/ffi/exports_test.cpp
  LIBS zelvan_notebook_impl)
# An internal failure poisons the engine for the rest of the process: its
# test runs in a program of its own.
zelvan_test(ffi_poison_tests
  SOURCES src/ffi/poison_test.cpp
  LIBS zelvan_notebook_impl)

if(ZELVAN_FUZZ)
  # Command sequences against an open notebook, through the exports.
  add_executable(sequence_fuzz src/ffi/sequence_fuzz.cpp)
  target_compile_options(sequence_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_libraries(sequence_fuzz PRIVATE zelvan_notebook_impl)
  target_link_options(sequence_fuzz PRIVATE -fsanitize=fuzzer)
endif()
