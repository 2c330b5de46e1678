target_sources(quadrel_nemotron_impl PRIVATE src/api/c_api.cpp)
zelvan_test(speech_api_tests
  SOURCES src/api/c_api_test.cpp src/api/asr_records_test.cpp
  LIBS quadrel_nemotron_impl)
target_sources(quadrel_nemotron_impl PRIVATE src/api/diar_api.cpp src/api/asr_api.cpp)
zelvan_test(speech_diar_api_tests
  SOURCES src/api/diar_api_test.cpp
  LIBS speech_runtime_testing)
# Its cases recognize on eight threads each and take up to a minute.
zelvan_test(speech_asr_api_tests ISOLATED
  SOURCES src/api/asr_api_test.cpp
  LIBS speech_runtime_testing zelvan_core PkgConfig::SENTENCEPIECE)
