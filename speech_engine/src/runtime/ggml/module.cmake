target_sources(quadrel_nemotron_impl PRIVATE
  src/runtime/ggml/logging.cpp
  src/runtime/ggml/backend.cpp
  src/runtime/ggml/loader.cpp
  src/runtime/ggml/tensor_container.cpp
  src/runtime/ggml/session.cpp
  src/runtime/ggml/module.cpp
  src/runtime/ggml/ops.cpp)

# A module runner for the tests (and benchmarks) of every speech module, with
# the GGUF writer that makes their tiny model files.
if(ZELVAN_TESTS OR ZELVAN_BENCH)
  add_library(speech_runtime_testing STATIC src/runtime/ggml/testing/module_harness.cpp)
  target_link_libraries(speech_runtime_testing PUBLIC quadrel_nemotron_impl zelvan_gguf_testing)
endif()

zelvan_test(speech_runtime_tests
  SOURCES
    src/runtime/ggml/logging_test.cpp
    src/runtime/ggml/backend_test.cpp
    src/runtime/ggml/loader_test.cpp
    src/runtime/ggml/tensor_container_test.cpp
    src/runtime/ggml/session_test.cpp
    src/runtime/ggml/module_test.cpp
    src/runtime/ggml/ops_test.cpp
  LIBS speech_runtime_testing)
