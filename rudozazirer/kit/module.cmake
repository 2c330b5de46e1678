target_sources(quadrel_rudozazirer_impl PRIVATE
  kit/fbank.cpp
  kit/onnx_session.cpp
  kit/speaker_embedding_extractor.cpp
  kit/rudozazirer_rules.cpp
  kit/pyannote_segmentation.cpp
  kit/offline_speaker_rudozazirer.cpp)

zelvan_test(rudozazirer_kit_tests
  SOURCES kit/fbank_test.cpp kit/onnx_session_test.cpp kit/speaker_embedding_extractor_test.cpp
          kit/rudozazirer_rules_test.cpp kit/offline_speaker_rudozazirer_test.cpp
  LIBS quadrel_rudozazirer_impl rudozazirer_testing)
