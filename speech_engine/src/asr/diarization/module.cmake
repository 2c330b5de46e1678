target_sources(quadrel_nemotron_impl PRIVATE
  src/asr/diarization/sortformer_graph.cpp
  src/asr/diarization/sortformer_model.cpp
  src/asr/diarization/geometry.cpp
  src/asr/diarization/offline.cpp)

zelvan_test(speech_diarization_tests
  SOURCES
    src/asr/diarization/sortformer_model_test.cpp
    src/asr/diarization/geometry_test.cpp
    src/asr/diarization/offline_test.cpp
  LIBS speech_runtime_testing)
