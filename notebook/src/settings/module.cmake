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

target_sources(zelvan_notebook_impl PRIVATE
  src/settings/notes_model.cpp
  src/settings/model_constants.cpp
  src/settings/model_settings.cpp
  src/settings/settings_store.cpp)
set_property(SOURCE src/settings/model_constants.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS "ZELVAN_QWEN_SHA256=\"${ZELVAN_QWEN_SHA256}\"")
zelvan_test(settings_tests
  SOURCES src/settings/model_settings_test.cpp src/settings/settings_store_test.cpp
  LIBS zelvan_notebook_impl)
