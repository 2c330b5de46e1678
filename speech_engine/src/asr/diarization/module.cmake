target_sources(quadrel_nemotron_impl PRIVATE
  src/asr/diarization/sortformer_graph.cpp
  src/asr/diarization/sortformer_model.cpp)

zelvan_test(speech_diarization_tests
  SOURCES
    src/asr/diarization/sortformer_model_test.cpp
  LIBS speech_runtime_testing)
