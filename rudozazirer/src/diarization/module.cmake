target_sources(quadrel_rudozazirer_impl PRIVATE
  src/diarization/segments_text.cpp
  src/diarization/clustering_path.cpp
  src/diarization/speech_engine_functions.cpp
  src/diarization/speech_engine_path.cpp)
zelvan_test(rudozazirer_diarization_tests
  SOURCES src/diarization/clustering_path_test.cpp src/diarization/speech_engine_path_test.cpp
  LIBS quadrel_rudozazirer_impl rudozazirer_testing)
