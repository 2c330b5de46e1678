target_sources(quadrel_nemotron_impl PRIVATE
  src/asr/diarization/sortformer_graph.cpp
  src/asr/diarization/sortformer_model.cpp
  src/asr/diarization/geometry.cpp
  src/asr/diarization/offline.cpp
  src/asr/diarization/birth_gate.cpp
  src/asr/diarization/speaker_cache.cpp
  src/asr/diarization/diar_stream.cpp
  src/asr/diarization/diarizer.cpp)

zelvan_test(speech_diarization_tests
  SOURCES
    src/asr/diarization/sortformer_model_test.cpp
    src/asr/diarization/geometry_test.cpp
    src/asr/diarization/offline_test.cpp
    src/asr/diarization/birth_gate_test.cpp
    src/asr/diarization/speaker_cache_test.cpp
    src/asr/diarization/diar_stream_test.cpp
    src/asr/diarization/diarizer_test.cpp
  LIBS speech_runtime_testing)
