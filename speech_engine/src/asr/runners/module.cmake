target_sources(quadrel_nemotron_impl PRIVATE
  src/asr/runners/runner_model.cpp
  src/asr/runners/asr_runner.cpp
  src/asr/runners/endpoint.cpp
  src/asr/runners/ingress_batch.cpp
  src/asr/runners/utterance.cpp
  src/asr/runners/offline_runner.cpp
  src/asr/runners/buffered_runner.cpp
  src/asr/runners/cache_runner.cpp)

zelvan_test(speech_runner_tests
  SOURCES
    src/asr/runners/endpoint_test.cpp
    src/asr/runners/ingress_batch_test.cpp
    src/asr/runners/utterance_test.cpp
    src/asr/runners/offline_runner_test.cpp
    src/asr/runners/buffered_runner_test.cpp
    src/asr/runners/cache_runner_test.cpp
    src/asr/runners/tiny_model_runner_test.cpp
  LIBS speech_runtime_testing zelvan_core PkgConfig::SENTENCEPIECE)
