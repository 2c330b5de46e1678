target_sources(quadrel_nemotron_impl PRIVATE
  src/asr/encoder/rel_pos_attention.cpp
  src/asr/encoder/conformer.cpp
  src/asr/encoder/transformer.cpp
  src/asr/encoder/fastconformer.cpp
  src/asr/encoder/planar_q8.cpp
  src/asr/encoder/cache_aware_encoder.cpp)

zelvan_test(speech_encoder_tests
  SOURCES
    src/asr/encoder/rel_pos_attention_test.cpp
    src/asr/encoder/conformer_test.cpp
    src/asr/encoder/transformer_test.cpp
    src/asr/encoder/fastconformer_test.cpp
    src/asr/encoder/planar_q8_test.cpp
    src/asr/encoder/cache_aware_encoder_test.cpp
  LIBS speech_runtime_testing)
