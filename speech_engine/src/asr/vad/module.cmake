target_sources(quadrel_nemotron_impl PRIVATE src/asr/vad/silero_vad.cpp src/asr/vad/silero_voice_activity.cpp)

zelvan_test(speech_vad_tests
  SOURCES src/asr/vad/silero_vad_test.cpp
  LIBS speech_runtime_testing)
