target_sources(quadrel_nemotron_impl PRIVATE
  src/asr/decoding/decoder.cpp
  src/asr/decoding/ctc_decoder.cpp
  src/asr/decoding/context_biasing.cpp
  src/asr/decoding/transducer_decoder.cpp)

zelvan_test(speech_decoding_tests
  SOURCES
    src/asr/decoding/decoder_test.cpp
    src/asr/decoding/ctc_decoder_test.cpp
    src/asr/decoding/context_biasing_test.cpp
    src/asr/decoding/transducer_decoder_test.cpp
  LIBS quadrel_nemotron_impl)
