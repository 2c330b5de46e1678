target_sources(quadrel_nemotron_impl PRIVATE
  src/asr/batching.cpp
  src/asr/postproc_executor.cpp
  src/asr/resampler.cpp
  src/asr/features/fe.cpp
  src/asr/pnc/wordpiece_tokenizer.cpp
  src/asr/pnc/pnc_model.cpp
  src/asr/transcript_text.cpp
  src/asr/postprocessor.cpp
  src/asr/recognizer.cpp)
target_link_libraries(quadrel_nemotron_impl PUBLIC zelvan_wordpiece zelvan::dsp)

zelvan_test(speech_asr_tests
  SOURCES
    src/asr/batching_test.cpp
    src/asr/postproc_executor_test.cpp
    src/asr/resampler_test.cpp
    src/asr/features/fe_test.cpp
    src/asr/pnc/wordpiece_tokenizer_test.cpp
  LIBS quadrel_nemotron_impl)

zelvan_test(speech_postprocessing_tests
  SOURCES
    src/asr/transcript_text_test.cpp
    src/asr/pnc/pnc_model_test.cpp
    src/asr/recognizer_test.cpp
  LIBS speech_runtime_testing)
