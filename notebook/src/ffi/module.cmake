target_sources(zelvan_notebook_impl PRIVATE
  src/ffi/response.cpp
  src/ffi/engine.cpp
  src/ffi/exports.cpp
  src/ffi/llm_exports.cpp
  src/ffi/tokenizer_exports.cpp)
zelvan_test(ffi_tests
  SOURCES src/ffi/response_test.cpp src/ffi/exports_test.cpp
  LIBS zelvan_notebook_impl)
# An internal failure poisons the engine for the rest of the process: its
# test runs in a program of its own.
zelvan_test(ffi_poison_tests
  SOURCES src/ffi/poison_test.cpp
  LIBS zelvan_notebook_impl)

# Command sequences against an open notebook, through the exports.
zelvan_fuzz(sequence_fuzz
  SOURCES src/ffi/sequence_fuzz.cpp src/ffi/sequence_fields.cpp src/ffi/sequence_templates_capture.cpp
    src/ffi/sequence_templates_content.cpp src/ffi/sequence_templates_library.cpp
    src/ffi/sequence_templates_sync.cpp
  LIBS zelvan_notebook_impl)

# One command for every action of every family, built by the sequence
# templates; a program of its own, as the templates are the fuzzer's.
zelvan_test(every_action_tests ISOLATED
  SOURCES src/ffi/every_action_test.cpp src/ffi/sequence_fields.cpp src/ffi/sequence_templates_capture.cpp
    src/ffi/sequence_templates_content.cpp src/ffi/sequence_templates_library.cpp
    src/ffi/sequence_templates_sync.cpp
  LIBS zelvan_notebook_impl)
