# Settings and the model catalogue.
#
# ZELVAN_QWEN_SHA256: the digest of the one Qwen notes model file the engine
# accepts (64 lower-case hexadecimal digits). The default is the SHA-256 of the
# text "zelvan: no built-in qwen model": a placeholder that no model file has,
# so a build without the model matches no Qwen file. A build that ships the
# model sets the real digest, e.g. -DZELVAN_QWEN_SHA256=<digest>.
set(ZELVAN_QWEN_SHA256 "00aba97c877691c0f553545ba640185698037da0918064e02b2a861d6188dad7"
    CACHE STRING "SHA-256 (64 lower-case hex digits) of the built-in Qwen notes model file")
if(NOT ZELVAN_QWEN_SHA256 MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "ZELVAN_QWEN_SHA256 must be 64 lower-case hexadecimal digits")
endif()
string(LENGTH "${ZELVAN_QWEN_SHA256}" zelvan_qwen_sha256_length)
if(NOT zelvan_qwen_sha256_length EQUAL 64)
  message(FATAL_ERROR "ZELVAN_QWEN_SHA256 must be 64 lower-case hexadecimal digits")
endif()

# The tokenizer file of the built-in embedding model, which the text
# tokenizer accepts alone: its size in bytes and its SHA-256 (64 lower-case
# hexadecimal digits). The defaults are placeholders that no file matches
# (size 0, and the SHA-256 of "zelvan: no built-in embedding tokenizer"): a
# build that ships the embedding model sets both, e.g.
# -DZELVAN_EMBEDDING_TOKENIZER_SIZE=<bytes> -DZELVAN_EMBEDDING_TOKENIZER_SHA256=<digest>.
set(ZELVAN_EMBEDDING_TOKENIZER_SIZE "0"
    CACHE STRING "Size in bytes of the built-in embedding model's tokenizer file")
set(ZELVAN_EMBEDDING_TOKENIZER_SHA256 "64c9f147f1ccd77a5b3cb82c84b6869d1bb034573be350ea5c0e585d0a80f9cf"
    CACHE STRING "SHA-256 (64 lower-case hex digits) of the built-in embedding model's tokenizer file")
# A test or benchmark build without the real tokenizer pins its test file instead.
if((ZELVAN_TESTS OR ZELVAN_BENCH) AND ZELVAN_EMBEDDING_TOKENIZER_SIZE STREQUAL "0")
  include(${CMAKE_CURRENT_SOURCE_DIR}/src/text_tokenizer/testing/pinned_tokenizer.cmake)
endif()
# The pins in use, for the user interface's copy of them.
set(ZELVAN_EMBEDDING_TOKENIZER_SIZE_IN_USE ${ZELVAN_EMBEDDING_TOKENIZER_SIZE} CACHE INTERNAL "")
set(ZELVAN_EMBEDDING_TOKENIZER_SHA256_IN_USE ${ZELVAN_EMBEDDING_TOKENIZER_SHA256} CACHE INTERNAL "")
set(ZELVAN_TEST_TOKENIZER_FILE "${ZELVAN_TEST_TOKENIZER}" CACHE INTERNAL "")
if(NOT ZELVAN_EMBEDDING_TOKENIZER_SIZE MATCHES "^[0-9]+$")
  message(FATAL_ERROR "ZELVAN_EMBEDDING_TOKENIZER_SIZE must be a byte count")
endif()
string(LENGTH "${ZELVAN_EMBEDDING_TOKENIZER_SHA256}" zelvan_tokenizer_sha256_length)
if(NOT ZELVAN_EMBEDDING_TOKENIZER_SHA256 MATCHES "^[0-9a-f]+$" OR NOT zelvan_tokenizer_sha256_length EQUAL 64)
  message(FATAL_ERROR "ZELVAN_EMBEDDING_TOKENIZER_SHA256 must be 64 lower-case hexadecimal digits")
endif()

target_sources(zelvan_notebook_impl PRIVATE
  src/settings/notes_model.cpp
  src/settings/model_constants.cpp
  src/settings/model_settings.cpp
  src/settings/settings_store.cpp)
set_property(SOURCE src/settings/model_constants.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS "ZELVAN_QWEN_SHA256=\"${ZELVAN_QWEN_SHA256}\"")
set_property(SOURCE src/settings/model_constants.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS "ZELVAN_EMBEDDING_TOKENIZER_SIZE=${ZELVAN_EMBEDDING_TOKENIZER_SIZE}ULL"
                      "ZELVAN_EMBEDDING_TOKENIZER_SHA256=\"${ZELVAN_EMBEDDING_TOKENIZER_SHA256}\"")
zelvan_test(settings_tests
  SOURCES src/settings/model_settings_test.cpp src/settings/settings_store_test.cpp
  LIBS zelvan_notebook_impl)
