target_sources(quadrel_nemotron_impl PRIVATE
  src/runtime/ggml/logging.cpp
  src/runtime/ggml/backend.cpp
  src/runtime/ggml/loader.cpp
  src/runtime/ggml/tensor_container.cpp
  src/runtime/ggml/session.cpp
  src/runtime/ggml/module.cpp
  src/runtime/ggml/ops.cpp)

# Tiny GGUF files for the tests of every speech module.
if(ZELVAN_TESTS)
  add_library(speech_gguf_testing STATIC src/runtime/ggml/testing/gguf_writer.cpp)
  target_include_directories(speech_gguf_testing PUBLIC src)
  target_link_libraries(speech_gguf_testing PUBLIC zelvan::ggml_base)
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
  LIBS quadrel_nemotron_impl speech_gguf_testing)
