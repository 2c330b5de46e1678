target_sources(quadrel_rudozazirer_impl PRIVATE src/wav_input/wav_input.cpp)
zelvan_test(rudozazirer_wav_tests
  SOURCES src/wav_input/wav_input_test.cpp
  LIBS quadrel_rudozazirer_impl rudozazirer_testing)
