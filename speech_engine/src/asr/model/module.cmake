target_sources(quadrel_nemotron_impl PRIVATE
  src/asr/model/model_config.cpp
  src/asr/model/embedded_tokenizer.cpp
  src/asr/model/ctc_head.cpp
  src/asr/model/asr_model.cpp
  src/asr/model/ctc_model.cpp
  src/asr/model/offline_transducer_encoder.cpp
  src/asr/model/prompts.cpp
  src/asr/model/transducer_modules.cpp
  src/asr/model/decoder_scheduler.cpp
  src/asr/model/rnnt_model.cpp)

pkg_check_modules(SENTENCEPIECE REQUIRED IMPORTED_TARGET GLOBAL sentencepiece)
target_link_libraries(quadrel_nemotron_impl PRIVATE PkgConfig::SENTENCEPIECE)

zelvan_test(speech_model_tests
  SOURCES
    src/asr/model/asr_model_test.cpp
    src/asr/model/ctc_model_test.cpp
    src/asr/model/embedded_tokenizer_test.cpp
    src/asr/model/offline_transducer_encoder_test.cpp
    src/asr/model/prompts_test.cpp
    src/asr/model/rnnt_model_test.cpp
    src/asr/model/decoder_scheduler_test.cpp
  LIBS speech_runtime_testing zelvan_core PkgConfig::SENTENCEPIECE)
